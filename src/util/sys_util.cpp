#include "util/sys_util.h"

#include "win/sync.h"
#include "win/sysinfo.h"

namespace {

win::DWORD MajorVersion() { return win::GetVersion() & 0xFF; }

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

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

int64_t UtcSecondsNow() {
  win::SYSTEMTIME now{};
  win::GetSystemTime(&now);
  return DaysFromCivil(now.wYear, now.wMonth, now.wDay) * 86400 + now.wHour * 3600 +
         now.wMinute * 60 + now.wSecond;
}
