#include "win/sysinfo.h"

#include <cstring>

#include "win/prefix.h"

namespace win {

DWORD GetVersion() {
  MachineFacts f = Facts();
  return (f.majorVersion & 0xFF) | ((f.minorVersion & 0xFF) << 8) | ((f.buildNumber & 0x7FFF) << 16);
}

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MachineFacts f = Facts();
  info->dwMajorVersion = f.majorVersion;
  info->dwMinorVersion = f.minorVersion;
  info->dwBuildNumber = f.buildNumber;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  if (f.majorVersion == 5 && f.minorVersion == 1) {
    const char16_t sp[] = u"Service Pack 3";
    std::memcpy(info->szCSDVersion, sp, sizeof(sp));
  }
  return TRUE;
}

namespace {
void FillSystemInfo(SYSTEM_INFO* info, WORD arch) {
  std::memset(info, 0, sizeof(*info));
  info->wProcessorArchitecture = arch;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFEFFFF);
  info->dwActiveProcessorMask = 1;
  info->dwNumberOfProcessors = 1;
  info->dwProcessorType = 586;
  info->dwAllocationGranularity = 65536;
  info->wProcessorLevel = 6;
}
}  // namespace

void GetNativeSystemInfo(SYSTEM_INFO* info) {
  if (!info) return;
  FillSystemInfo(info, Facts().nativeBits == 64 ? PROCESSOR_ARCHITECTURE_AMD64
                                                : PROCESSOR_ARCHITECTURE_INTEL);
}

void GetSystemInfo(SYSTEM_INFO* info) {
  if (!info) return;
  FillSystemInfo(info, PROCESSOR_ARCHITECTURE_INTEL);
}

}  // namespace win
