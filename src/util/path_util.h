// Path-text helpers and the paths of program modules.
//
// Paths are Windows paths in UTF-16. The text helpers look only at the characters: they
// touch no file and work on any thread.
#pragma once

#include <string>

#include "win/base.h"

// Turns every '/' into '\', then collapses every run of backslashes into one (the two leading
// backslashes of a UNC path too).
void NormalizeSeparators(std::u16string& path);
// Appends '\' unless the path is empty or already ends in '\' or '/'.
void EnsureTrailingSeparator(std::u16string& path);
// Appends '\' unless the path ends in '\' or '/'; an empty path becomes "\".
void AppendMissingSeparator(std::u16string& path);
// The text up to and including the last '\'; failing that, up to and including the last '/';
// failing that, the empty string.
std::u16string GetDirectoryPart(const std::u16string& path);
// Cuts the path before its last '\' (which goes too); without one the path becomes empty.
// Slashes are not looked at.
void StripLastComponent(std::u16string& path);

// The full path of a module (null: the host executable), read into a 260-character buffer;
// empty on failure.
std::u16string GetModulePath(win::HMODULE module);
// GetDirectoryPart of GetModulePath: the module's folder with its trailing separator, or empty.
std::u16string GetModuleDirectory(win::HMODULE module);
