// Version resources: the version library's own reader.
#include "win/native/sdk.h"

namespace win {

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle) {
  return ::GetFileVersionInfoSizeW(native::W(fileName), handle);
}
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD size, LPVOID data) {
  return ::GetFileVersionInfoW(native::W(fileName), handle, size, data);
}
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
  return ::VerQueryValueW(block, native::W(subBlock), buffer, length);
}

}  // namespace win
