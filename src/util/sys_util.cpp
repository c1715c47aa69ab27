#include "util/sys_util.h"

#include "win/sysinfo.h"

namespace {

win::DWORD MajorVersion() { return win::GetVersion() & 0xFF; }

}  // namespace

bool IsVistaOrLater() { return MajorVersion() > 5; }

bool IsMajorVersion5() { return MajorVersion() == 5; }

int32_t GetNativeBits() {
  win::SYSTEM_INFO info{};
  win::GetNativeSystemInfo(&info);
  return info.wProcessorArchitecture == win::PROCESSOR_ARCHITECTURE_AMD64 ||
                 info.wProcessorArchitecture == win::PROCESSOR_ARCHITECTURE_IA64
             ? 64
             : 32;
}
