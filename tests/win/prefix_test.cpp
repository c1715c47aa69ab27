#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <thread>

#include "support/temp_prefix.h"
#include "win/emu/base.h"
#include "win/emu/prefix.h"
#include "win/sysinfo.h"

using namespace win;

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seen = 0;
  std::thread other([&] {
    SetLastError(ERROR_FILE_NOT_FOUND);
    seen = GetLastError();
  });
  other.join();
  EXPECT_EQ(seen, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(Handles, CloseTwiceFails) {
  HANDLE h = NewHandle(std::make_shared<HandleObject>());
  ASSERT_NE(h, nullptr);
  EXPECT_NE(LookupHandle(h), nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(LookupHandle(h), nullptr);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE));  // the current process's pseudo handle
}

struct VersionCase {
  const char* version;
  DWORD bits;
  DWORD major, minor;
  WORD arch;
};

class VersionFacts : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionFacts, AnswerFromThePrefix) {
  const VersionCase& c = GetParam();
  rctest::TempPrefix prefix(rctest::MachineOf(c.version, c.bits));
  DWORD v = GetVersion();
  EXPECT_EQ(v & 0xFF, c.major);
  EXPECT_EQ((v >> 8) & 0xFF, c.minor);
  OSVERSIONINFOW info{};
  EXPECT_FALSE(GetVersionExW(&info));  // size field not set
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, c.major);
  EXPECT_EQ(info.dwMinorVersion, c.minor);
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  EXPECT_EQ(si.wProcessorArchitecture, c.arch);
  GetSystemInfo(&si);
  EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
  // The processors this process may run on (a 32-bit process sees at most 32), one mask bit each.
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(si.dwNumberOfProcessors, static_cast<DWORD>(std::min(CPU_COUNT(&set), 32)));
  EXPECT_EQ(static_cast<DWORD>(__builtin_popcountll(si.dwActiveProcessorMask)),
            si.dwNumberOfProcessors);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, VersionFacts,
    ::testing::Values(VersionCase{"5.1", 32, 5, 1, PROCESSOR_ARCHITECTURE_INTEL},
                      VersionCase{"6.1", 64, 6, 1, PROCESSOR_ARCHITECTURE_AMD64},
                      VersionCase{"10.0", 64, 10, 0, PROCESSOR_ARCHITECTURE_AMD64}),
    [](const auto& info) { return "v" + std::to_string(info.param.major); });

TEST(Prefix, FactsSurviveAReread) {
  rctest::TempPrefix prefix(rctest::MachineOf("6.1", 32, false));
  SetPrefixRoot(prefix.Root());  // drops the cache
  MachineFacts f = Facts();
  EXPECT_EQ(f.majorVersion, 6u);
  EXPECT_EQ(f.nativeBits, 32u);
  EXPECT_FALSE(f.elevated);
  EXPECT_TRUE(PrefixExists());
}
