// Operating-system version and processor facts, and the machine's own trusted roots.
#pragma once

#include <string>

#include "win/base.h"

namespace win {

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;

// Low byte: major version; next byte: minor version; high word: build number.
DWORD GetVersion();
// FALSE with ERROR_INVALID_PARAMETER when info is null or its size field is not sizeof.
BOOL GetVersionExW(OSVERSIONINFOW* info);
// The native view: x64 on a 64-bit machine, x86 on a 32-bit one.
void GetNativeSystemInfo(SYSTEM_INFO* info);
// The view of this 32-bit component: always x86.
void GetSystemInfo(SYSTEM_INFO* info);

// The file (a narrow path, PEM) of the root certificates this machine trusts for TLS instead of
// the system's store, or an empty string when it keeps none: "trusted_roots.pem" in the Windows
// folder, which only administrators may write.
std::string TrustedRootsFile();

}  // namespace win
