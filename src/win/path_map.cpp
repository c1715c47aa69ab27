#include "win/prefix.h"

namespace win {

bool WindowsToHostPath(LPCWSTR, std::string*, DWORD* error) {
  if (error) *error = ERROR_CALL_NOT_IMPLEMENTED;
  return false;
}

std::u16string HostToWindowsPath(const std::string&) { return {}; }

}  // namespace win
