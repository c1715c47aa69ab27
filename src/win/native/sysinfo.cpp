// The system's version and processor facts.
#include "win/native/sdk.h"

namespace win {

DWORD GetVersion() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return ::GetVersion();
}
BOOL GetVersionExW(OSVERSIONINFOW* info) {
  return ::GetVersionExW(reinterpret_cast<::LPOSVERSIONINFOW>(info));
#pragma GCC diagnostic pop
}
void GetNativeSystemInfo(SYSTEM_INFO* info) {
  ::GetNativeSystemInfo(reinterpret_cast<::LPSYSTEM_INFO>(info));
}
void GetSystemInfo(SYSTEM_INFO* info) { ::GetSystemInfo(reinterpret_cast<::LPSYSTEM_INFO>(info)); }

}  // namespace win
