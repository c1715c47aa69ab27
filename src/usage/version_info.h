// Version facts that the usage records carry: a file's version text, the installed product's
// version text and the product's install folder.
//
// Every function reads the machine afresh, keeps no state and may run on any thread. None
// fails loudly: what cannot be read gives the empty text (or 0.0.0.0, as stated).
#pragma once

#include <string>

#include "win/base.h"

// The product's registry key under HKEY_LOCAL_MACHINE (default view) and its folder value.
inline constexpr char16_t kProductKey[] = u"SOFTWARE\\Velbrook\\pocketdock";
inline constexpr char16_t kInstallPathValue[] = u"Install Path";

// The fixed file version of path's version resource, as its two 32-bit halves. False when the
// file has no version resource or it cannot be read.
bool ReadFixedFileVersion(const std::u16string& path, win::DWORD* versionMS, win::DWORD* versionLS);

// "a.b.c.d" from the fixed file version of path (high and low 16 bits of the most significant
// half, then of the least significant half); empty when the file has no version resource.
std::u16string GetFileVersionText(const std::u16string& path);

// The installed product's version: "a.b.c.d" of "pdrver.dll" in the install folder (0.0.0.0
// when it has no version) when the installed index names no version; otherwise the first three
// parts of that version followed by the last 6 characters of the index version, which is the
// key "v" of section "info" in "rtool_update\rdownload\index.txt.old" under the install folder
// when that holds a non-empty one, else in "rtool_update\rdownload\index.txt".
std::u16string GetProductVersionText();

// "Install Path" under the product key as stored, read into a buffer of 260 characters: true
// with its text up to the first terminator, its type and its size in bytes; false when the key
// or the value cannot be read (or the value is longer).
bool ReadInstallPathValue(std::u16string* text, win::DWORD* type, win::DWORD* size);

// "Install Path" under the product key, read as a string of at most 260 characters, with a
// backslash appended when it ends in neither separator; empty when it cannot be read.
std::u16string GetInstallPath();
