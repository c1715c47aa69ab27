// Processes: the Toolhelp snapshot, OpenProcess and its refusals, executable paths,
// TerminateProcess and waiting, with a helper program started from a folder of the prefix.
#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/temp_prefix.h"
#include "win/process.h"
#include "win/text.h"

namespace {

namespace fs = std::filesystem;
using namespace win;

// A copy of rc_helper_sleeper placed in the prefix and started there. It runs until its input
// closes (when the copy is destroyed, at the latest) and is reaped by the destructor.
class RunningCopy {
 public:
  explicit RunningCopy(const std::string& hostPath, int exitStatus = 0)
      : m_child(Place(hostPath), {std::to_string(exitStatus)}) {
    if (m_child.ReadLine() != "ready") m_child.Kill();
  }
  DWORD Pid() const { return static_cast<DWORD>(m_child.Pid()); }
  void CloseInput() { m_child.CloseInput(); }
  void Reap() { m_child.Wait(); }

 private:
  // Copies the helper to hostPath; returns the path relative to the build's programs.
  static std::string Place(const std::string& hostPath) {
    fs::create_directories(fs::path(hostPath).parent_path());
    fs::copy_file(rctest::BuildPath("bin/rc_helper_sleeper"), hostPath,
                  fs::copy_options::overwrite_existing);
    return fs::relative(hostPath, rctest::BuildPath("bin")).string();
  }

  rctest::ChildProcess m_child;
};

std::u16string ExePath(HANDLE process, DWORD size = 520) {
  std::u16string buf(size, u'\0');
  DWORD n = GetModuleFileNameExW(process, nullptr, buf.data(), size);
  return buf.substr(0, n);
}

bool FindInSnapshot(DWORD pid, PROCESSENTRY32W* found) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  bool hit = false;
  for (BOOL more = Process32FirstW(snap, &e); more && !hit; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == pid) {
      *found = e;
      hit = true;
    }
  }
  CloseHandle(snap);
  return hit;
}

constexpr DWORD kStopAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE;

class ProcessTest : public rctest::PrefixTest {};

TEST_F(ProcessTest, SnapshotShowsACopyStartedInThePrefixAndTerminateEndsIt) {
  RunningCopy copy(m_prefix.DriveC() + "Program Files/pocketdock/Sleeper.exe");
  ASSERT_NE(copy.Pid(), 0u);

  PROCESSENTRY32W entry{};
  ASSERT_TRUE(FindInSnapshot(copy.Pid(), &entry));
  EXPECT_EQ(std::u16string(entry.szExeFile), u"Sleeper.exe");
  EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(::getpid()));
  EXPECT_GE(entry.cntThreads, 1u);

  HANDLE process = OpenProcess(kStopAccess | SYNCHRONIZE, FALSE, copy.Pid());
  ASSERT_NE(process, nullptr) << GetLastError();
  EXPECT_EQ(ExePath(process), u"C:\\Program Files\\pocketdock\\Sleeper.exe");
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);

  ASSERT_TRUE(TerminateProcess(process, 7));
  // Ended but not reaped by its parent yet: that counts as ended.
  EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_FALSE(TerminateProcess(process, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ExePath(process), u"");
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);

  copy.Reap();
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(process));
  EXPECT_EQ(OpenProcess(kStopAccess, FALSE, entry.th32ProcessID), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, AProcessThatEndsByItselfGivesItsExitStatus) {
  RunningCopy copy(m_prefix.DriveC() + "Tools/quits.exe", 3);
  ASSERT_NE(copy.Pid(), 0u);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, copy.Pid());
  ASSERT_NE(process, nullptr);
  copy.CloseInput();
  EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(process);
}

// A process of another user, when the machine has one and we are not root; 0 otherwise.
DWORD OtherUsersProcess() {
  if (::geteuid() == 0) return 0;
  DIR* dir = ::opendir("/proc");
  DWORD found = 0;
  while (dirent* d = dir ? ::readdir(dir) : nullptr) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(d->d_name, &end, 10);
    if (*end || pid == 0) continue;
    std::ifstream status("/proc/" + std::string(d->d_name) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      unsigned long real = 0, effective = 0;
      if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) {
        if (effective != ::geteuid()) found = static_cast<DWORD>(pid);
        break;
      }
    }
    if (found) break;
  }
  if (dir) ::closedir(dir);
  return found;
}

TEST_F(ProcessTest, RefusalsAndRights) {
  // A process id that was in use and is free now.
  pid_t gone = 0;
  char truePath[] = "/bin/true";
  char* argv[] = {truePath, nullptr};
  ASSERT_EQ(posix_spawn(&gone, truePath, nullptr, nullptr, argv, environ), 0);
  ::waitpid(gone, nullptr, 0);

  struct Refusal {
    const char* label;
    DWORD pid;
    DWORD error;
  };
  std::vector<Refusal> refusals = {
      {"id 0", 0, ERROR_INVALID_PARAMETER},
      {"ended and reaped", static_cast<DWORD>(gone), ERROR_INVALID_PARAMETER},
  };
  if (DWORD other = OtherUsersProcess())
    refusals.push_back({"another user's", other, ERROR_ACCESS_DENIED});
  for (const Refusal& r : refusals) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(OpenProcess(kStopAccess, FALSE, r.pid), nullptr) << r.label;
    EXPECT_EQ(GetLastError(), r.error) << r.label;
  }

  // Rights that were not asked for are refused by the calls that need them.
  RunningCopy copy(m_prefix.DriveC() + "Tools/idle.exe");
  ASSERT_NE(copy.Pid(), 0u);
  HANDLE queryOnly = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, copy.Pid());
  ASSERT_NE(queryOnly, nullptr);
  EXPECT_FALSE(TerminateProcess(queryOnly, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(WaitForSingleObject(queryOnly, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ExePath(queryOnly), u"");  // needs PROCESS_VM_READ as well
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(queryOnly);

  HANDLE terminateOnly = OpenProcess(PROCESS_TERMINATE, FALSE, copy.Pid());
  ASSERT_NE(terminateOnly, nullptr);
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeProcess(terminateOnly, &code));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(TerminateProcess(terminateOnly, 0));
  CloseHandle(terminateOnly);
}

TEST_F(ProcessTest, SnapshotAndPathCallRules) {
  EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e - 1;
  EXPECT_FALSE(Process32FirstW(snap, &e));
  EXPECT_EQ(GetLastError(), 24u);  // ERROR_BAD_LENGTH
  e.dwSize = sizeof e;
  size_t count = 0;
  bool sawSelf = false;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    ++count;
    sawSelf = sawSelf || e.th32ProcessID == static_cast<DWORD>(::getpid());
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(sawSelf);
  EXPECT_GT(count, 1u);
  EXPECT_TRUE(Process32FirstW(snap, &e));  // starts over
  CloseHandle(snap);
  EXPECT_FALSE(Process32NextW(snap, &e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  RunningCopy copy(m_prefix.DriveC() + "Program Files/pocketdock/Sleeper.exe");
  HANDLE process = OpenProcess(kStopAccess, FALSE, copy.Pid());
  ASSERT_NE(process, nullptr);
  struct Cut {
    DWORD size;
    const char16_t* text;
  } cuts[] = {{5, u"C:\\P"}, {1, u""}};
  for (const Cut& c : cuts) EXPECT_EQ(ExePath(process, c.size), c.text) << c.size;
  WCHAR buf[4];
  EXPECT_EQ(GetModuleFileNameExW(process, nullptr, buf, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  CloseHandle(process);

  // The calling process through its pseudo handle: the same path GetModuleFileNameW gives.
  EXPECT_EQ(ExePath(GetCurrentProcess()).substr(0, 3), u"Z:\\");
}

}  // namespace
