// Internals shared by the file, folder, security and path parts of the layer.
#pragma once

#include <string>

#include "win/base.h"

namespace win::detail {

// A Windows path taken apart: the drive letter (upper case, 'C' or 'Z') and the normalised
// full Windows path ("C:\dir\file", no trailing separator apart from a drive root).
struct ResolvedPath {
  std::u16string winPath;  // the full Windows path, as the caller spelt the new components
  std::string hostPath;    // the host path, existing components in their stored case
};

// Resolves winPath as WindowsToHostPath does; on failure returns false with *error set to the
// Windows code. maxLength is the longest full path accepted (MAX_PATH - 1 for most calls).
bool ResolveWindowsPath(LPCWSTR winPath, ResolvedPath* out, DWORD* error,
                        size_t maxLength = MAX_PATH - 1);

// Same, with the last error set on failure; false then.
bool ResolveOrSetError(LPCWSTR winPath, ResolvedPath* out, size_t maxLength = MAX_PATH - 1);

// The Windows code for a host errno value.
DWORD ErrnoToWin32(int err);

}  // namespace win::detail
