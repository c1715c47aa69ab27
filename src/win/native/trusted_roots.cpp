// The machine's own trusted roots. On Windows there is no prefix: the machine is the one the
// process runs on.
#include "win/native/sdk.h"

namespace win {

// A machine may keep its own trusted roots, as a prefix does: "trusted_roots.pem" (PEM) in the
// system's Windows folder, which only administrators may write. libcurl's Schannel then
// verifies every TLS peer's chain against that file alone; without the file Windows' own store
// decides. libcurl opens the file by its narrow name, so only a Windows folder of ASCII
// characters (any Windows install) can hold it.
std::string TrustedRootsFile() {
  wchar_t folder[MAX_PATH];
  ::UINT n = ::GetSystemWindowsDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::wstring path(folder, n);
  if (path.back() != L'\\') path += L'\\';
  path += L"trusted_roots.pem";
  std::string narrow;
  for (wchar_t c : path) {
    if (c == 0 || c > 0x7f) return {};
    narrow += static_cast<char>(c);
  }
  ::DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return narrow;
}

}  // namespace win
