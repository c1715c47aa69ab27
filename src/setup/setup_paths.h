// Path texts the setup object's steps share: joining with the shell's rule, special folders,
// the host executable's path and the test for paths it may act on.
#pragma once

#include <string>
#include <vector>

// Appends more to path with the shell's path-append rule. False, leaving path unchanged, when the
// result would not fit a shell path buffer; callers then skip the item.
bool AppendPath(std::u16string& path, const char16_t* more);
// The special folder csidl (never created); empty when the machine has none.
std::u16string SpecialFolder(int csidl);
// The host executable's full path (520-character buffer); empty when it cannot be read whole.
std::u16string HostExecutablePath();
// True for a path that names its drive ("X:\" or "X:/") or a share ("\\server"): one that does
// not depend on the current folder.
bool IsAbsolutePath(const std::u16string& path);
// The folders of the machine that no removal may take, nor any folder above them: every
// special folder of codes 0 to 56 whether or not it exists, both views' Program Files and
// Common Files (a 32-bit process's and the native ones), both system folders, the users'
// profiles folder and every drive root. Each is named once, as Windows spells it.
std::vector<std::u16string> GuardedFolders();
