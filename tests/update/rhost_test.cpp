// The host program run as a child process against a machine with the library installed in
// C:\pocketdock, the way a person drives the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/channel_fixture.h"
#include "support/child_process.h"
#include "support/host_files.h"
#include "support/loopback_port.h"
#include "support/tally_journal.h"
#include "support/temp_prefix.h"
#include "support/test_server.h"
#include "support/update_dev.h"
#include "update/served_release.h"
#include "update/update.h"
#include "util/reg_key.h"
#include "win/sync.h"
#include "win/text.h"

namespace {

using ::testing::HasSubstr;

// Inside single quotes the shell leaves spaces and backslashes alone. The text itself must not
// contain a single quote.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

using rctest::ReadHostFile;
using rctest::WriteHostFile;

class RHostTest : public rctest::PrefixTest {
 protected:
  void SetUp() override {
    m_install = m_prefix.DriveC() + "pocketdock";
    ASSERT_TRUE(rctest::InstallLibrary(m_install, u"C:\\pocketdock"));
    ASSERT_TRUE(rctest::CopyBuiltFile("rhost", m_install + "/rhost"));
  }

  // Runs the installed rhost with args; its exit status, and stdout plus stderr in *output.
  int Run(const std::string& args, std::string* output = nullptr) {
    std::string text;
    int status = rctest::RunCommand(
        Quote(m_install + "/rhost") + " --prefix " + Quote(m_prefix.Root()) + " " + args + " 2>&1",
        &text);
    if (output) *output = text;
    return status;
  }

  std::string m_install;  // host path of C:\pocketdock
};

TEST_F(RHostTest, RegistersCountsAndUnregistersComponents) {
  WriteHostFile(m_install + "/a.dll", "a");
  struct Step {
    std::string args;
    int status;
    std::string output;
  };
  const Step steps[] = {
      {"count", 0, "0\n"},
      {"register 7 Dock a.dll 'C:\\pocketdock'", 0, "registered 7\n"},
      {"register 8 Dock missing.dll 'C:\\pocketdock'", 1, "rhost register: 8: refused\n"},
      {"count", 0, "1\n"},
      {"unregister 7", 0, "unregistered 7\n"},
      {"unregister 7", 1, "rhost unregister: 7: refused\n"},
      {"count", 0, "0\n"},
      {"register 7 Dock", 2,
       "rhost register: wrong number of arguments\n"
       "usage: rhost [--prefix DIR] [--library PATH] register ID NAME FILES PATH\n"},
      // An ID that is no number is refused before the library is asked: component 0 stays.
      {"register 0 Dock a.dll 'C:\\pocketdock'", 0, "registered 0\n"},
      {"unregister abc", 2,
       "rhost unregister: abc: not a whole number (an ID is a 32-bit integer)\n"
       "usage: rhost [--prefix DIR] [--library PATH] unregister ID\n"},
      {"unregister 4294967296", 2,
       "rhost unregister: 4294967296: not a whole number (an ID is a 32-bit integer)\n"
       "usage: rhost [--prefix DIR] [--library PATH] unregister ID\n"},
      {"register 1x Dock a.dll 'C:\\pocketdock'", 2,
       "rhost register: 1x: not a whole number (an ID is a 32-bit integer)\n"
       "usage: rhost [--prefix DIR] [--library PATH] register ID NAME FILES PATH\n"},
      {"count", 0, "1\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args);
    std::string output;
    EXPECT_EQ(Run(step.args, &output), step.status);
    EXPECT_EQ(output, step.output);
  }
}

TEST_F(RHostTest, GetAndPostPrintTheAnswerAndAFailedStatusFails) {
  rctest::RTestServer server;
  server.Route("/hello", rctest::Reply::Whole("hello body"));
  server.Route("/gone", rctest::Reply::Whole("nope", 404));
  std::string output;
  EXPECT_EQ(Run("get " + server.Url("/hello"), &output), 0);
  EXPECT_EQ(output, "hello body");
  EXPECT_EQ(Run("post " + server.Url("/hello") + " x=1", &output), 0);
  EXPECT_EQ(output, "hello body");
  const std::string saved = m_prefix.Root() + "/saved.txt";
  EXPECT_EQ(Run("get " + server.Url("/hello") + " --out " + Quote(saved)), 0);
  EXPECT_EQ(ReadHostFile(saved), "hello body");
  EXPECT_EQ(Run("get " + server.Url("/gone"), &output), 1);
  EXPECT_EQ(output, "rhost get: " + server.Url("/gone") + ": failed (404)\n");
}

TEST_F(RHostTest, ALibraryThatCannotBeUsedIsNamed) {
  WriteHostFile(m_prefix.Root() + "/not-a-library.dll", "text");
  const std::string cases[] = {"/no/such/rcomponent.dll", m_prefix.Root() + "/not-a-library.dll",
                               rctest::BuildPath("standin/rtally.dll")};
  for (const std::string& library : cases) {
    SCOPED_TRACE(library);
    std::string output;
    EXPECT_EQ(Run("--library " + Quote(library) + " count", &output), 1);
    EXPECT_THAT(output, HasSubstr("rhost count: "));
    EXPECT_THAT(output, HasSubstr(library.substr(library.find_last_of('/') + 1)));
  }
  std::string output;
  Run("--library " + Quote(rctest::BuildPath("standin/rtally.dll")) + " count", &output);
  EXPECT_THAT(output, HasSubstr(": the library has no DllQueryInterface export"));
  // A missing file is told in the system's words.
  Run("--library /no/such/rcomponent.dll count", &output);
  EXPECT_EQ(
      output,
      "rhost count: Z:\\no\\such\\rcomponent.dll: The specified module could not be found.\n");
}

TEST_F(RHostTest, InstallAndUninstallExitZeroWhenTheOperationSucceeded) {
  WriteHostFile(m_install + "/a.dll", "a");
  ASSERT_EQ(Run("register 7 Dock a.dll 'C:\\pocketdock'"), 0);
  // A second component, so that uninstalling 7 leaves one registered.
  ASSERT_EQ(Run("register 8 Phone a.dll 'C:\\pocketdock'"), 0);
  std::string output;
  EXPECT_EQ(Run("install", &output), 0) << output;
  // The 1 is the operation's own result for success, which rhost prints; its exit status for the
  // same run is 0.
  EXPECT_EQ(output, "install: 1\n");
  // Component 8 stays registered, so the product stays installed.
  EXPECT_EQ(Run("uninstall 7", &output), 0) << output;
  EXPECT_EQ(output, "uninstall: 1\n");
  EXPECT_EQ(Run("count", &output), 0);
  EXPECT_EQ(output, "1\n");
}

TEST_F(RHostTest, UpdateWithTheVersionServiceUnreachableFailsWithTheReason) {
  rctest::SetUpdateServer(rctest::RefusedUrl());
  std::string output;
  EXPECT_EQ(Run("update", &output), 1);
  EXPECT_THAT(output, HasSubstr("rhost update: CheckUpdate: the version request failed (4)\n"));
}

// A readme published as the program-files release (with m_programOptions) and a one-file
// package set, served by rserver with the machine pointed at it.
class RHostReleaseTest : public RHostTest {
 protected:
  void SetUp() override {
    RHostTest::SetUp();
    // The installed readme equals the published one, so the program files count as up to date
    // until a test changes it. dock.apk is not installed, so the package set has work from the
    // start.
    WriteHostFile(m_install + "/readme.txt", "published\n");
    WriteHostFile(m_install + "/phoneupcfg.dat", "[common]\ngroup=1\n");
    // The release holds the readme only: publishing the library itself would cost seconds.
    const std::string apk = m_prefix.Root() + "/apk", release = m_prefix.Root() + "/release";
    rctest::ServedRelease::WriteFolder(release, {{"readme.txt", "published\n"}});
    rctest::ServedRelease::WriteFolder(apk, {{"dock.apk", "package\n"}});
    // The options are read here, during SetUp. A derived fixture has to set m_programOptions in
    // its constructor; a change in the test body would come too late.
    ASSERT_TRUE(m_served.Publish(release, m_programOptions));
    ASSERT_TRUE(m_served.Publish(apk, "--channel index_apk --version 2"));
    // The server starts only after both channels are published into the tree it serves.
    ASSERT_TRUE(m_served.Start());
  }

  // Replaces the program files' first sub-index on the server by a container of another text:
  // its MD5 no longer matches the one the top index names.
  void CorruptProgramSubIndex() {
    const std::filesystem::path folder = m_served.Path("rmobile/bin/1509/0");
    size_t replaced = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() == ".z") continue;
      WriteHostFile(entry.path().string(), rctest::Pack("[info]\nc=0\n"));
      ++replaced;
    }
    ASSERT_EQ(replaced, 1u);
  }

  std::string m_programOptions = "--version 2";
  // Can use m_prefix in its initialiser because base class members are built before those of this
  // class.
  rctest::ServedRelease m_served{m_prefix.Root() + "/served"};
};

TEST_F(RHostReleaseTest, ChannelPutsAChangedFileBackAsPublished) {
  WriteHostFile(m_install + "/readme.txt", "changed locally\n");
  std::string output;
  // Names one channel only, so the package set, which also has work, is not part of this run.
  EXPECT_EQ(Run("channel rmobile", &output), 0) << output;
  EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), "published\n");
}

// The program files published under an index name of their own: the version answer names it
// in the channel's section.
class RHostNamedIndexTest : public RHostReleaseTest {
 protected:
  // Runs after the base's members are initialised and before SetUp publishes, so it replaces the
  // default options in time.
  RHostNamedIndexTest() { m_programOptions = "--version 2 --index-name release_7"; }
};

TEST_F(RHostNamedIndexTest, ChannelAndUpdateFetchTheIndexTheAnswerNames) {
  WriteHostFile(m_install + "/readme.txt", "changed locally\n");
  std::string output;
  EXPECT_EQ(Run("channel rmobile", &output), 0) << output;
  EXPECT_THAT(output, HasSubstr("channel rmobile: index checked, every file that differed from it "
                                "downloaded and replaced\n"));
  EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), "published\n");
  WriteHostFile(m_install + "/readme.txt", "changed again\n");
  EXPECT_EQ(Run("update", &output), 0) << output;
  EXPECT_THAT(output, HasSubstr("updated 2 files"));
  EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), "published\n");
  EXPECT_EQ(ReadHostFile(m_install + "/dock.apk"), "package\n");
}

TEST_F(RHostReleaseTest, AFailedProgramFilesIndexIsNeverReportedAsSuccess) {
  CorruptProgramSubIndex();
  WriteHostFile(m_install + "/readme.txt", "changed locally\n");
  std::string output;
  // The package set has work: it is installed, and the run fails for the program files.
  EXPECT_EQ(Run("update", &output), 1) << output;
  EXPECT_THAT(output,
              HasSubstr("rhost update: UpdateFiles: the program files were not updated (1)"));
  EXPECT_EQ(ReadHostFile(m_install + "/dock.apk"), "package\n");
  EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), "changed locally\n");
  // Nothing else to do: the program files' failure is the check's result.
  EXPECT_EQ(Run("update", &output), 1) << output;
  EXPECT_THAT(output, HasSubstr("rhost update: CheckUpdate: an index download failed (2)"));
  EXPECT_EQ(Run("channel rmobile", &output), 1) << output;
  EXPECT_THAT(output, HasSubstr("rhost channel: CheckUpdate: failed (-1)"));
  EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), "changed locally\n");
}

TEST_F(RHostReleaseTest, UpdateInstallsThePackageSetWithProgressThenHasNothingToDo) {
  std::string output;
  ASSERT_EQ(Run("update --option SkipVrs=1", &output), 0) << output;
  // Not a terminal: a plain line per event, the share counting the bytes downloaded (90 %) and
  // the files replaced (10 %).
  EXPECT_THAT(output, HasSubstr("1 file, 16 bytes to download\n"
                                "[0%] download dock.apk (16 bytes)\n"
                                "[90%] download dock.apk ok\n"
                                "[90%] replace dock.apk\n"
                                "[100%] replace dock.apk ok\n"));
  EXPECT_THAT(output, HasSubstr("updated 1 file (16 bytes)\n"));
  EXPECT_EQ(ReadHostFile(m_install + "/dock.apk"), "package\n");
  EXPECT_EQ(Run("update", &output), 3) << output;
  EXPECT_THAT(output, HasSubstr("nothing to update"));
}

// A download is written beside its target and moved over it only once whole: a failed
// transfer leaves an existing file as it was and exits 1 with the reason.
TEST_F(RHostTest, DownloadReplacesItsTargetOnlyWithAWholeFile) {
  rctest::RTestServer server;
  server.Route("/hello", rctest::Reply::Whole("hello body"));
  server.Route("/gone", rctest::Reply::Whole("error page", 404));
  server.Route("/cut", rctest::Reply::CutOff(std::string(100000, 'x'), 40000));
  struct Case {
    std::string path, target;
    int status;
    std::string output, content;  // content: the target afterwards
  };
  const std::string old = "kept as it was";
  WriteHostFile(m_install + "/got.txt", old);
  const Case cases[] = {
      {"/hello", "C:\\pocketdock\\new\\sub\\got.txt", 0,
       "saved C:\\pocketdock\\new\\sub\\got.txt\n", "hello body"},
      {"/gone", "C:\\pocketdock\\got.txt", 1,
       "rhost download: " + server.Url("/gone") +
           ": failed (404); C:\\pocketdock\\got.txt left as it was\n",
       old},
      {"/cut", "C:\\pocketdock\\got.txt", 1,
       "rhost download: " + server.Url("/cut") +
           ": failed (18); C:\\pocketdock\\got.txt left as it was\n",
       old},
      {"/hello", "C:\\pocketdock\\got.txt", 0, "saved C:\\pocketdock\\got.txt\n", "hello body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.target);
    std::string output;
    EXPECT_EQ(Run("download " + server.Url(c.path) + " " + Quote(c.target), &output), c.status);
    EXPECT_EQ(output, c.output);
    std::string host = c.target.substr(std::string("C:\\pocketdock\\").size());
    std::replace(host.begin(), host.end(), '\\', '/');
    EXPECT_EQ(ReadHostFile(m_install + "/" + host), c.content);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m_install))
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

// Another update holding the machine-wide guard: Init says so.
TEST_F(RHostTest, ABusyMachineIsToldAsAnotherUpdateRunning) {
  const win::HANDLE guard = win::CreateEventW(nullptr, win::TRUE, win::FALSE, kUpdateGuardEvent);
  ASSERT_NE(guard, nullptr);
  rctest::SetUpdateServer(rctest::RefusedUrl());
  std::string output;
  EXPECT_EQ(Run("update", &output), 1);
  EXPECT_EQ(output, "rhost update: Init: another update is running on the machine (1)\n");
  win::CloseHandle(guard);
}

// The program files or the package set left out by the roll-out: the run says so, with the
// fraction, and the same machine takes part once the fraction is widened.
TEST_F(RHostReleaseTest, AChannelTheRollOutLeavesOutIsTold) {
  struct Case {
    std::string answer;  // rpublish answer's options
    int status;
    std::vector<std::string> told;
    std::string readme;  // afterwards
  };
  const Case cases[] = {
      {"--rollout-program 0",
       0,
       {"program files: this machine is not in the roll-out (0 %)\n"},
       "changed locally\n"},
      {"--rollout-program 0 --rollout-package 0",
       3,
       {"program files: this machine is not in the roll-out (0 %)\n"
        "package set: this machine is not in the roll-out (0 %)\n"
        "nothing to update\n"},
       "changed locally\n"},
      {"--rollout-program 1 --rollout-package 1", 0, {"updated 1 file "}, "published\n"},
  };
  WriteHostFile(m_install + "/readme.txt", "changed locally\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_EQ(rctest::RunCommand(Quote(rctest::BuildPath("bin/rpublish")) + " answer " +
                                 Quote(m_served.Path("")) + " " + c.answer + " >/dev/null"),
              0);
    std::string output;
    EXPECT_EQ(Run("update", &output), c.status) << output;
    for (const std::string& told : c.told) EXPECT_THAT(output, HasSubstr(told));
    if (c.status == 0 && c.readme == "published\n") {
      EXPECT_THAT(output, ::testing::Not(HasSubstr("roll-out")));
    }
    EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), c.readme);
  }
}

// The install folder made read-only for everybody (a read-only bind mount when the test runs
// as root, whom file modes do not stop): the failure names the folder.
class RHostReadOnlyTest : public RHostReleaseTest {
 protected:
  void SetUp() override {
    RHostReleaseTest::SetUp();
    if (::geteuid() == 0) {
      ASSERT_EQ(::mount(m_install.c_str(), m_install.c_str(), nullptr, MS_BIND, nullptr), 0);
      m_mounted = true;
      ASSERT_EQ(
          ::mount(nullptr, m_install.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
          0);
    } else {
      ASSERT_EQ(::chmod(m_install.c_str(), 0555), 0);
    }
  }
  void TearDown() override {
    if (m_mounted) ::umount2(m_install.c_str(), MNT_DETACH);
    ::chmod(m_install.c_str(), 0755);
  }
  bool m_mounted = false;
};

TEST_F(RHostReadOnlyTest, AFolderTheUserCannotWriteIsNamed) {
  std::string output;
  EXPECT_EQ(Run("update", &output), 1);
  EXPECT_THAT(output, HasSubstr("rhost update: CheckUpdate: an index download failed (2)\n"
                                "rhost update: C:\\pocketdock\\: this user cannot write the "
                                "folder, where the library keeps its downloads and its log ("));
}

// A release with one large file on a slow server (rserver --rate), to stop rhost while it
// downloads.
class RHostSlowServerTest : public RHostTest {
 protected:
  void SetUp() override {
    RHostTest::SetUp();
    WriteHostFile(m_install + "/readme.txt", "old\n");
    WriteHostFile(m_install + "/phoneupcfg.dat", "[common]\ngroup=1\n");
    std::string big(3u << 20, '\0');
    uint32_t x = 1;
    for (char& c : big) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    const std::string release = m_prefix.Root() + "/release";
    rctest::ServedRelease::WriteFolder(release,
                                       {{"readme.txt", "new\n"}, {"plugins/big.dat", big}});
    ASSERT_TRUE(m_served.Publish(release, "--version 2"));
    const std::string apk = m_prefix.Root() + "/apk";
    rctest::ServedRelease::WriteFolder(apk, {{"dock.apk", "package\n"}});
    ASSERT_TRUE(m_served.Publish(apk, "--channel index_apk --version 2"));
    m_server = std::make_unique<rctest::ChildProcess>(
        "rserver",
        std::vector<std::string>{"--root", m_served.Path(""), "--port", "0", "--rate", "200000"});
    const std::string listening = m_server->ReadLine();
    ASSERT_EQ(listening.rfind("listening on ", 0), 0u) << listening;
    rctest::SetUpdateServer(listening.substr(13));
  }
  void TearDown() override {
    if (m_server && m_server->Pid() > 0) ::kill(m_server->Pid(), SIGTERM);
  }

  // Starts rhost with args, its standard error joined to its output.
  std::unique_ptr<rctest::ChildProcess> Start(const std::string& args) {
    return std::make_unique<rctest::ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec " + Quote(m_install + "/rhost") + " --prefix " +
                                           Quote(m_prefix.Root()) + " " + args + " 2>&1"});
  }

  rctest::ServedRelease m_served{m_prefix.Root() + "/served"};
  std::unique_ptr<rctest::ChildProcess> m_server;
};

// Ctrl-C or SIGTERM in the middle of the download cancels the update through the object: the
// run ends with status 1 and says so, and every installed file is whole, with no staged copy
// left.
TEST_F(RHostSlowServerTest, AStopSignalCancelsTheUpdateAndLeavesTheInstallWhole) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    auto rhost = Start("update");
    std::string output, line;
    do {
      line = rhost->ReadLine();
      output += line + "\n";
    } while (!line.empty() && line.find("download big.dat") == std::string::npos);
    ASSERT_THAT(line, HasSubstr("download big.dat")) << output;
    ::kill(rhost->Pid(), signal);
    for (line = rhost->ReadLine(); !line.empty(); line = rhost->ReadLine()) output += line + "\n";
    EXPECT_EQ(rhost->Wait(), 1) << output;
    EXPECT_THAT(output, HasSubstr("rhost: cancelling\n"));
    EXPECT_THAT(output, HasSubstr("rhost update: DownloadFiles: cancelled (-1)\n"));
    const std::string readme = ReadHostFile(m_install + "/readme.txt");
    EXPECT_TRUE(readme == "old\n" || readme == "new\n") << readme;
    EXPECT_FALSE(std::filesystem::exists(m_install + "/plugins/big.dat"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_install))
      EXPECT_EQ(entry.path().string().find("~new"), std::string::npos) << entry.path();
  }
}

// The same for a download of the transfer object: the target keeps its old bytes and no part
// file stays.
TEST_F(RHostSlowServerTest, AStopSignalCancelsADownloadAndKeepsTheTarget) {
  rctest::RTestServer server;
  server.Route("/big", rctest::Reply::Trickle(std::string(1u << 20, 'b'), 4096, 20));
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    WriteHostFile(m_install + "/got.bin", "old");
    auto rhost = Start("download " + server.Url("/big") + " 'C:\\pocketdock\\got.bin'");
    // Stopped once its part file has bytes.
    const std::string part = m_install + "/got.bin." + std::to_string(rhost->Pid()) + ".part";
    for (int i = 0;
         i < 1000 && !(std::filesystem::exists(part) && std::filesystem::file_size(part) > 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(part));
    ::kill(rhost->Pid(), signal);
    std::string output;
    for (std::string line = rhost->ReadLine(); !line.empty(); line = rhost->ReadLine())
      output += line + "\n";
    EXPECT_EQ(rhost->Wait(), 1) << output;
    EXPECT_THAT(output, HasSubstr("rhost: cancelling\n"));
    EXPECT_THAT(output, HasSubstr(": cancelled ("));
    EXPECT_THAT(output, HasSubstr("C:\\pocketdock\\got.bin left as it was\n"));
    EXPECT_EQ(ReadHostFile(m_install + "/got.bin"), "old");
    EXPECT_FALSE(std::filesystem::exists(part));
  }
}

}  // namespace
