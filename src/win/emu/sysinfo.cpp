#include "win/sysinfo.h"

#include <sched.h>

#include <cstring>

#include "win/emu/prefix.h"

namespace win {

DWORD GetVersion() {
  MachineFacts f = Facts();
  return (f.majorVersion & 0xFF) | ((f.minorVersion & 0xFF) << 8) |
         ((f.buildNumber & 0x7FFF) << 16);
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
// The processors this process may run on, as Windows counts those of the process's group: at
// most 32 for a 32-bit process, and never none.
DWORD ProcessorMask(DWORD* count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  DWORD mask = 0;
  *count = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE && *count < 32; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      mask |= DWORD(1) << *count;
      ++*count;
    }
  }
  if (*count == 0) {
    *count = 1;
    mask = 1;
  }
  return mask;
}

void FillSystemInfo(SYSTEM_INFO* info, WORD arch) {
  std::memset(info, 0, sizeof(*info));
  info->wProcessorArchitecture = arch;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFEFFFF);
  info->dwActiveProcessorMask = ProcessorMask(&info->dwNumberOfProcessors);
  info->dwProcessorType = 586;
  info->dwAllocationGranularity = 65536;
  info->wProcessorLevel = 6;
}
}  // namespace

void GetNativeSystemInfo(SYSTEM_INFO* info) {
  if (!info) return;
  FillSystemInfo(
      info, Facts().nativeBits == 64 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL);
}

void GetSystemInfo(SYSTEM_INFO* info) {
  if (!info) return;
  FillSystemInfo(info, PROCESSOR_ARCHITECTURE_INTEL);
}

}  // namespace win
