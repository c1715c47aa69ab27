// The log writer on a real prefix: lines on disk whole and in order, rotation at 512 KiB, the
// machine-wide enable event switched by another process, the counted start and stop, the path
// rule, and the lines kept while no writer runs.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/log_writer.h"
#include "support/temp_prefix.h"
#include "win/emu/module.h"
#include "win/emu/sync.h"
#include "win/file.h"
#include "win/text.h"

namespace {

namespace fs = std::filesystem;

class LogWriterTest : public rctest::PrefixTest {
 protected:
  void SetUp() override {
    ResetLogWriterForTest();
    fs::create_directories(m_prefix.DriveC() + "app/log");
  }
  void TearDown() override {
    ResetLogWriterForTest();
    win::ClearModulePathOverrides();
    win::FailNextCreateEvents(0);
    win::FailNextCreateThreads(0);
  }

  std::string HostLog() { return m_prefix.DriveC() + "app/log/test.log"; }
  static constexpr const char16_t* kLog = u"C:\\app\\log\\test.log";

  static std::string Read(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Lines(const std::string& hostPath) {
    std::string text = Read(hostPath);
    std::vector<std::string> lines;
    size_t pos = 0, end;
    while ((end = text.find("\r\n", pos)) != std::string::npos) {
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 2;
    }
    EXPECT_EQ(pos, text.size()) << "the file ends inside a line";
    return lines;
  }
  static std::string Message(const std::string& line) {
    static const std::regex stamp(R"(^\d{4}-\d{1,2}-\d{1,2} \d\d:\d\d:\d\d \d{3}  )");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
    return m.empty() ? line : m.suffix().str();
  }
  std::string EventName() {
    return "Global\\BFD88F2D-0990-4de4-AD0F-764F5894389A-" +
           std::to_string(win::GetCurrentProcessId());
  }
  int Winprefix(const std::string& args) {
    return rctest::RunCommand(rctest::BuildPath("bin/winprefix") + " " + args + " >/dev/null 2>&1");
  }
};

TEST_F(LogWriterTest, LinesFromManyThreadsArriveWholeAndInOrder) {
  RLogWriter& log = LogWriter();
  ASSERT_EQ(log.Start(kLog), 1);
  constexpr int kThreads = 8, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int n = 0; n < kLines; ++n) log.Write("RTest::Run thread %d line %d %ws", t, n, u"end");
    });
  for (auto& th : threads) th.join();
  log.Stop();
  EXPECT_FALSE(log.Running());

  std::vector<std::string> lines = Lines(HostLog());
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  static const std::regex body(R"(^RTest::Run thread (\d) line (\d+) end$)");
  for (const std::string& line : lines) {
    std::smatch m;
    std::string message = Message(line);
    ASSERT_TRUE(std::regex_match(message, m, body)) << line;
    int t = std::stoi(m[1]), n = std::stoi(m[2]);
    EXPECT_EQ(n, next[t]++) << "thread " << t << " out of order";
  }
}

// Lines held on worker threads reach the file where they are written out, in their order and
// with the times they were written; a hold that is never written out leaves nothing.
TEST_F(LogWriterTest, HeldLinesArriveWhereTheyAreWrittenOut) {
  RLogWriter& log = LogWriter();
  ASSERT_EQ(log.Start(kLog), 1);
  RLogHeldLines held[3];
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&log, &held, t] {
      RLogHold hold(&held[t]);
      for (int n = 0; n < 3; ++n) log.Write("RTest::Held item %d line %d", t, n);
      {
        RLogHeldLines inner;
        {
          RLogHold nested(&inner);
          log.Write("RTest::Held item %d nested", t);
        }
        log.WriteHeld(&inner);  // into the outer hold, in place
      }
    });
  for (auto& th : threads) th.join();
  log.Write("RTest::Held first");
  log.WriteHeld(&held[2]);
  log.WriteHeld(&held[0]);
  log.Write("RTest::Held last");
  log.Stop();
  EXPECT_TRUE(held[0].lines.empty());
  std::vector<std::string> messages;
  for (const std::string& line : Lines(HostLog())) messages.push_back(Message(line));
  std::vector<std::string> expected = {"RTest::Held first"};
  for (int t : {2, 0}) {
    for (int n = 0; n < 3; ++n)
      expected.push_back("RTest::Held item " + std::to_string(t) + " line " + std::to_string(n));
    expected.push_back("RTest::Held item " + std::to_string(t) + " nested");
  }
  expected.push_back("RTest::Held last");
  EXPECT_EQ(messages, expected);
}

// The writer keeps the file open while it runs: lines reach it as they come, other programs
// may read, append to and rename it meanwhile, and what they append keeps its place.
TEST_F(LogWriterTest, TheOpenFileIsSharedAndLinesReachItWhileTheWriterRuns) {
  ASSERT_EQ(LogWriter().Start(kLog), 1);
  LogWriter().Write("first");
  for (int i = 0; i < 500 && Read(HostLog()).find("first\r\n") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(Read(HostLog()).find("first\r\n"), std::string::npos) << "not written before Stop";

  win::HANDLE other =
      win::CreateFileW(kLog, win::FILE_APPEND_DATA, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                       nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, win::INVALID_HANDLE_VALUE);
  win::DWORD written = 0;
  ASSERT_TRUE(win::WriteFile(other, "outside\r\n", 9, &written, nullptr));
  win::CloseHandle(other);
  LogWriter().Write("second");
  LogWriter().Stop();
  std::vector<std::string> lines = Lines(HostLog());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Message(lines[0]), "first");
  EXPECT_EQ(lines[1], "outside");
  EXPECT_EQ(Message(lines[2]), "second");

  ASSERT_EQ(LogWriter().Start(kLog), 1);
  LogWriter().Write("third");
  for (int i = 0; i < 500 && Read(HostLog()).find("third") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(win::MoveFileW(kLog, u"C:\\app\\log\\moved.log")) << win::GetLastError();
  LogWriter().Stop();
}

TEST_F(LogWriterTest, RotatesAtTheNextStartFrom512KiB) {
  struct Case {
    size_t size;
    bool rotated;
  } const cases[] = {{524287, false}, {524288, true}, {600000, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ResetLogWriterForTest();
    fs::remove(HostLog());
    { std::ofstream(HostLog() + "0") << "older rotation"; }
    if (c.size) std::ofstream(HostLog(), std::ios::binary) << std::string(c.size, 'o');
    // A read-only older copy is replaced all the same.
    win::SetFileAttributesW(u"C:\\app\\log\\test.log0", win::FILE_ATTRIBUTE_READONLY);

    ASSERT_EQ(LogWriter().Start(kLog), 1);
    LogWriter().Write("after start");
    LogWriter().Stop();
    std::string current = Read(HostLog()), older = Read(HostLog() + "0");
    std::string original(c.size, 'o');
    if (c.rotated) {
      EXPECT_EQ(older, original);
      EXPECT_EQ(Message(current), "after start\r\n");
    } else {
      EXPECT_EQ(older, "older rotation");
      ASSERT_EQ(current.compare(0, c.size, original), 0);
      EXPECT_EQ(Message(current.substr(c.size)), "after start\r\n");
    }
    win::SetFileAttributesW(u"C:\\app\\log\\test.log0", win::FILE_ATTRIBUTE_NORMAL);
  }
}

TEST_F(LogWriterTest, AnotherProcessSilencesAndResumesTheLog) {
  ASSERT_EQ(LogWriter().Start(kLog), 1);
  EXPECT_EQ(LogWriter().Write("one"), 1);

  ASSERT_EQ(Winprefix("event reset '" + EventName() + "'"), 0);
  EXPECT_EQ(LogWriter().Write("dropped"), 0);
  ASSERT_EQ(Winprefix("event set '" + EventName() + "'"), 0);
  EXPECT_EQ(LogWriter().Write("two"), 1);
  LogWriter().Stop();

  std::vector<std::string> lines = Lines(HostLog());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[0]), "one");
  EXPECT_EQ(Message(lines[1]), "two");

  // Anyone may set, reset and wait on it; only the owner, SYSTEM and Administrators may do more.
  std::u16string name = win::Utf8ToUtf16(EventName());
  win::NamedEventInfo info;
  ASSERT_TRUE(win::InspectNamedEvent(name.c_str(), &info));
  ASSERT_TRUE(info.exists && info.hasDescriptor);
  EXPECT_EQ(info.descriptorText.find("NO_ACCESS_CONTROL"), std::string::npos)
      << info.descriptorText;
  EXPECT_NE(info.descriptorText.find("(A;;0x100002;;;S-1-1-0)"), std::string::npos)
      << info.descriptorText;
  EXPECT_NE(info.descriptorText.find(";;;S-1-5-18)"), std::string::npos) << info.descriptorText;
  EXPECT_NE(info.descriptorText.find(";;;S-1-5-32-544)"), std::string::npos) << info.descriptorText;
}

TEST_F(LogWriterTest, CountedStartAndStop) {
  win::SetModulePathOverride(nullptr, m_prefix.DriveC() + "app/pocketdock.exe");
  fs::remove_all(m_prefix.DriveC() + "app/log");
  std::string hostLog = m_prefix.DriveC() + "app/log/pocketdock.exe_pocketdock.exe.log";

  LogCountedStart();
  ASSERT_TRUE(LogWriter().Running());
  EXPECT_EQ(LogWriter().Path(), u"C:\\app\\log\\pocketdock.exe_pocketdock.exe.log");
  LogCountedStart();  // a second update object
  LogWriter().Write("first");
  LogCountedStop();
  EXPECT_TRUE(LogWriter().Running());
  LogWriter().Write("second");
  LogCountedStop();
  EXPECT_FALSE(LogWriter().Running());
  ASSERT_EQ(Lines(hostLog).size(), 2u);

  LogCountedStart();  // a new update object after the last one went
  EXPECT_TRUE(LogWriter().Running());
  LogWriter().Write("third");
  LogCountedStop();
  std::vector<std::string> lines = Lines(hostLog);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Message(lines[2]), "third");
}

// The exit's stop with the queue lock held by another thread all along (at the exit of a Windows
// process the system ends every other thread first, the writer thread too, and one ended while
// it held the lock never gives it back): the stop gives up rather than wait for ever; once the
// lock is free again a later stop still ends the thread. The lines queued before stay queued.
TEST_F(LogWriterTest, TheExitsStopDoesNotWaitForALockThatIsNeverGivenBack) {
  RLogWriter writer;
  ASSERT_EQ(writer.Start(kLog), 1);
  win::HANDLE release = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  win::HANDLE held = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  std::thread holder([&] {
    writer.QueueLockForTest().Acquire();
    win::SetEvent(held);
    win::WaitForSingleObject(release, win::INFINITE);
    writer.QueueLockForTest().Release();
  });
  ASSERT_EQ(win::WaitForSingleObject(held, 10000), win::WAIT_OBJECT_0);
  writer.StopAtExit();  // returns: before, it waited on the lock with the holder waiting on it
  EXPECT_TRUE(writer.Running());
  win::SetEvent(release);
  holder.join();
  writer.Stop();
  EXPECT_FALSE(writer.Running());
  win::CloseHandle(release);
  win::CloseHandle(held);
}

// Update objects made and dropped on several threads at once: every counted stop that ends the
// count stops the writer the last start began, never one another start is beginning, and none
// twice. Afterwards the count is back to 0 with no writer left running (a writer thread left
// behind would outlive the writer the test frees next), and the next start and stop still log.
TEST_F(LogWriterTest, CountedStartsAndStopsRacedFromThreads) {
  win::SetModulePathOverride(nullptr, m_prefix.DriveC() + "app/pocketdock.exe");
  std::string hostLog = m_prefix.DriveC() + "app/log/pocketdock.exe_pocketdock.exe.log";
  constexpr int kThreads = 3, kRounds = 400;
  // Every round the threads set off together, so that one's last stop meets another's first
  // start.
  std::barrier round(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&round] {
      for (int n = 0; n < kRounds; ++n) {
        round.arrive_and_wait();
        LogCountedStart();
        LogWriter().Write("round %d", n);
        LogCountedStop();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(LogWriter().Running());

  fs::remove(hostLog);
  LogCountedStart();
  EXPECT_TRUE(LogWriter().Running());
  LogWriter().Write("after the race");
  LogCountedStop();
  EXPECT_FALSE(LogWriter().Running());
  std::vector<std::string> lines = Lines(hostLog);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Message(lines.back()), "after the race");
}

TEST_F(LogWriterTest, PathRule) {
  // The library module is told apart from the host executable: the C library stands in for it.
  win::HMODULE library = win::GetModuleHandleW(u"libc.so.6");
  ASSERT_NE(library, nullptr);
  ASSERT_NE(library, win::GetModuleHandleW(nullptr));
  win::SetModulePathOverride(library,
                             m_prefix.DriveC() + "Program Files/pocketdock/rcomponent.dll");
  win::SetModulePathOverride(nullptr, "/opt/host/pocketdock.exe");
  std::u16string path;
  ASSERT_TRUE(BuildLogPathFor(library, nullptr, &path));
  EXPECT_EQ(path, u"C:\\Program Files\\pocketdock\\log\\rcomponent.dll_pocketdock.exe.log");

  // 259 characters are accepted, 260 leave the log unstarted.
  std::string prefix = m_prefix.DriveC();
  std::u16string fixedPart = u"C:\\\\log\\rcomponent.dll_h.exe.log";  // all but the folder name
  win::SetModulePathOverride(nullptr, "/h.exe");
  for (size_t total : {size_t{259}, size_t{260}}) {
    std::string folder(total - (fixedPart.size()), 'f');
    win::SetModulePathOverride(library, prefix + folder + "/rcomponent.dll");
    std::u16string built;
    EXPECT_EQ(BuildLogPathFor(library, nullptr, &built), total == 259) << total;
    if (total == 259) {
      EXPECT_EQ(built.size(), 259u);
    }
  }

  // Here the library is the test program itself: Z:\<120 h>.exe gives a 260-character path.
  win::SetModulePathOverride(nullptr, "/" + std::string(120, 'h') + ".exe");
  ASSERT_FALSE(BuildLogPath(&path));
  LogCountedStart();
  EXPECT_FALSE(LogWriter().Running());
  LogCountedStop();
}

TEST_F(LogWriterTest, LinesQueuedWhileStoppedAreKeptWithinTheLimit) {
  // The enable event exists from the first start on; lines written while stopped wait.
  ASSERT_EQ(LogWriter().Start(kLog), 1);
  LogWriter().Stop();
  const std::string filler(1000, 'x');
  const int count = static_cast<int>(kLogIdleQueueLimit / 1000) + 1500;
  for (int n = 0; n < count; ++n) LogWriter().Write("kept %d %s", n, filler.c_str());
  ASSERT_EQ(LogWriter().Start(kLog), 1);
  LogWriter().Stop();

  std::vector<std::string> lines = Lines(HostLog());
  ASSERT_FALSE(lines.empty());
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  EXPECT_LE(bytes, kLogIdleQueueLimit);
  EXPECT_GE(bytes, kLogIdleQueueLimit / 4 * 3 - 2000);
  EXPECT_EQ(Message(lines.back()), "kept " + std::to_string(count - 1) + " " + filler);
  EXPECT_NE(Message(lines.front()).rfind("kept 0 ", 0), 0u) << "the oldest lines go first";
}

TEST_F(LogWriterTest, FailuresToStartAndToOpenTheFile) {
  EXPECT_EQ(LogWriter().Write("never started"), 0);
  EXPECT_EQ(LogWriter().Start(nullptr), 0);
  win::FailNextCreateEvents(1);
  EXPECT_EQ(LogWriter().Start(kLog), 0);
  win::FailNextCreateThreads(1);
  EXPECT_EQ(LogWriter().Start(kLog), 0);
  EXPECT_FALSE(LogWriter().Running());

  // A folder that is missing loses that batch only.
  ASSERT_EQ(LogWriter().Start(u"C:\\gone\\x.log"), 1);
  LogWriter().Write("lost");
  LogWriter().Stop();
  fs::create_directories(m_prefix.DriveC() + "gone");
  ASSERT_EQ(LogWriter().Start(u"C:\\gone\\x.log"), 1);
  LogWriter().Write("kept");
  LogWriter().Stop();
  std::vector<std::string> lines = Lines(m_prefix.DriveC() + "gone/x.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), "kept");
}

}  // namespace
