// The files behind named objects: a full disk fails a creation, the files of ended processes
// go, and a holder killed a moment ago holds nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_prefix.h"
#include "win/mapping.h"
#include "win/sync.h"

namespace {

using namespace win;
using rctest::ChildProcess;

class ObjectStoreTest : public rctest::PrefixTest {
 protected:
  std::string ObjectsDir() const { return m_prefix.Root() + "/objects"; }

  // The object files in the store's folder.
  std::vector<std::string> ObjectFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(ObjectsDir(), ec)) {
      std::string name = entry.path().filename().string();
      if (name[0] != '.') names.push_back(name);  // not the guard, nor a test's filler
    }
    return names;
  }

  // A helper process that creates and holds the named event.
  static std::unique_ptr<ChildProcess> Holder(const std::string& name) {
    auto child = std::make_unique<ChildProcess>(
        "rc_helper_kernel_objects", std::vector<std::string>{"event", name, "manual", "1"});
    EXPECT_EQ(child->ReadLine(), "ready 0");
    return child;
  }
};

// The store's folder on a file system of its own with room for only `pages` more pages.
class FullDiskTest : public ObjectStoreTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    std::filesystem::create_directories(ObjectsDir());
    ASSERT_EQ(::mount("tmpfs", ObjectsDir().c_str(), "tmpfs", 0, "size=256k"), 0)
        << "cannot mount a tmpfs at " << ObjectsDir() << ": " << std::strerror(errno);
    m_mounted = true;
  }
  void TearDown() override {
    if (m_mounted) ::umount2(ObjectsDir().c_str(), MNT_DETACH);
  }

  // Fills the file system with page-sized files, then frees `pages` of them.
  void LeaveRoomFor(int pages) {
    std::vector<std::string> fillers;
    std::string page(4096, 'x');
    for (int i = 0;; ++i) {
      std::string path = ObjectsDir() + "/.filler" + std::to_string(i);
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      bool whole = std::fwrite(page.data(), 1, page.size(), f) == page.size();
      whole = std::fclose(f) == 0 && whole;
      if (!whole) {
        std::filesystem::remove(path);
        break;
      }
      fillers.push_back(path);
      ASSERT_LT(i, 1000) << "the file system does not fill";
    }
    ASSERT_GE(fillers.size(), static_cast<size_t>(pages));
    for (int i = 0; i < pages; ++i) std::filesystem::remove(fillers[i]);
  }

  bool m_mounted = false;
};

TEST_F(FullDiskTest, CreationsFailWithDiskFullAndLeaveNothing) {
  LeaveRoomFor(0);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\full"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Global\\full"),
      nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_TRUE(ObjectFiles().empty());
  // Unnamed objects need no room in the store.
  HANDLE unnamed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(unnamed, nullptr);
  CloseHandle(unnamed);
}

TEST_F(FullDiskTest, AMappingWhoseBytesDoNotFitFailsAndTheRoomStaysUsable) {
  LeaveRoomFor(2);
  // The header fits, the bytes do not: a few pages (written as zeros) or many (reserved).
  for (DWORD size : {DWORD{65536}, DWORD{1} << 20}) {
    EXPECT_EQ(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, u"Global\\big"),
        nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL) << size;
    EXPECT_TRUE(ObjectFiles().empty());
  }

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\fits");
  ASSERT_NE(event, nullptr) << GetLastError();
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, u"Global\\small");
  EXPECT_EQ(mapping, nullptr);  // header and a page of bytes: one page too many
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  CloseHandle(event);
  EXPECT_TRUE(ObjectFiles().empty());
}

// Each run of a helper creates an event of its own name and ends without closing it, as the
// host does with its per-process log event; ended normally or killed, no file stays for it.
TEST_F(ObjectStoreTest, ProcessesThatEndWithoutClosingLeaveNoFiles) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "ended normally");
    for (int run = 0; run < 15; ++run) {
      auto child = Holder("Global\\run-" + std::to_string(run) + (killed ? "-killed" : ""));
      if (killed) child->Kill();
      child->CloseInput();
      child->Wait();
      // The next run's creation collects what a killed run left; a normal end leaves nothing.
      EXPECT_LE(ObjectFiles().size(), killed ? 1u : 0u) << "after run " << run;
    }
    auto last = Holder("Global\\last");
    last->CloseInput();
    EXPECT_EQ(last->Wait(), 0);
    EXPECT_TRUE(ObjectFiles().empty());
  }
}

// Collection takes only the dead: objects that live processes hold, in this process or
// another, stay and keep their state.
TEST_F(ObjectStoreTest, CollectionLeavesLiveObjectsAlone) {
  auto other = Holder("Global\\other");
  HANDLE here = CreateEventW(nullptr, TRUE, TRUE, u"Global\\here");
  ASSERT_NE(here, nullptr);
  {
    auto dead = Holder("Global\\dead");
    dead->Kill();
    dead->Wait();
  }
  // A process's first creation sweeps.
  auto sweeper = Holder("Global\\sweeper");
  EXPECT_EQ(ObjectFiles().size(), 3u);
  sweeper->CloseInput();
  sweeper->Wait();
  EXPECT_EQ(ObjectFiles().size(), 2u);
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, u"Global\\other");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // the holder's manual, signalled event
  CloseHandle(h);
  EXPECT_EQ(WaitForSingleObject(here, 0), WAIT_OBJECT_0);
  CloseHandle(here);
}

// Two processes create and close one name over and over, each closing what may be the last
// handle while the other creates the name: they never hold two objects of that name at once,
// a fresh object starts from zeros, and no file stays.
TEST_F(ObjectStoreTest, ClosingTheLastHandleRacesNoCreationIntoASecondObject) {
  HANDLE control = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                      u"Local\\churn-control");
  ASSERT_NE(control, nullptr);
  std::vector<std::unique_ptr<ChildProcess>> churners;
  for (const char* slot : {"0", "1"}) {
    churners.push_back(std::make_unique<ChildProcess>(
        "rc_helper_kernel_objects",
        std::vector<std::string>{"churn", "Global\\churned", "Local\\churn-control", slot, "400"}));
  }
  for (auto& churner : churners) {
    EXPECT_EQ(churner->ReadLine(), "violations 0");
    EXPECT_EQ(churner->Wait(), 0);
  }
  auto* words = static_cast<const uint32_t*>(MapViewOfFile(control, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(words, nullptr);
  EXPECT_GE(words[0], 2u);  // the object was made afresh more than once
  UnmapViewOfFile(words);
  EXPECT_EQ(ObjectFiles().size(), 1u);  // the control mapping's
  CloseHandle(control);
  EXPECT_TRUE(ObjectFiles().empty());
}

// A holder killed with SIGKILL holds nothing from the moment kill() returns, although the
// kernel may keep its lock a while longer; a stopped holder still holds its object.
TEST_F(ObjectStoreTest, AKilledHolderHoldsNothingAtOnce) {
  constexpr const char16_t* kName = u"Global\\{4BB950AE-D4C5-4fd4-9294-402266886DBD}";
  int refused = 0;
  for (int trial = 0; trial < 30; ++trial) {
    auto holder = Holder("Global\\{4BB950AE-D4C5-4fd4-9294-402266886DBD}");
    holder->Kill();
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, kName);
    if (h) {
      ++refused;
      CloseHandle(h);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    holder->Wait();
  }
  EXPECT_EQ(refused, 0) << "of 30 trials";

  auto stopped = Holder("Global\\stopped");
  ASSERT_EQ(::kill(stopped->Pid(), SIGSTOP), 0);
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\stopped");
  EXPECT_NE(h, nullptr) << GetLastError();
  if (h) CloseHandle(h);
  ::kill(stopped->Pid(), SIGCONT);
}

}  // namespace
