// The host program run as a child process against a machine with the library installed in
// C:\pocketdock, the way a person drives the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/channel_fixture.h"
#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/tally_journal.h"
#include "support/temp_prefix.h"
#include "support/test_server.h"
#include "update/served_release.h"
#include "util/reg_key.h"
#include "win/text.h"

namespace {

using ::testing::HasSubstr;

// Runs the real rhost binary through the shell and judges it by exit status, printed text and the
// files it leaves behind. Each run is a new process, so whatever one command passes to the next
// lives in the machine prefix: its registry and its files. RHostTest installs the binaries and
// offers Run; RHostReleaseTest adds a published release on a running server, and
// RHostNamedIndexTest changes only the options that release is published with. Exit status 0 means
// success, 1 a failed operation, 2 wrong usage and 3 nothing to update.
constexpr char16_t kUpdateDev[] = u"SOFTWARE\\Velbrook\\pocketdock\\UpdateDev";

// Inside single quotes the shell leaves spaces and backslashes alone. The text itself must not
// contain a single quote.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
// Replaces the whole content of an existing file. The folder must already exist, as none is
// created here.
void WriteHostFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class RHostTest : public rctest::PrefixTest {
 protected:
  void SetUp() override {
    // Host path of the folder that the library knows as C:\pocketdock. It is set first because
    // every copy below and every Run builds on it.
    m_install = m_prefix.DriveC() + "pocketdock";
    ASSERT_TRUE(rctest::CopyBuiltFile("rcomponent.dll", m_install + "/rcomponent.dll"));
    ASSERT_TRUE(rctest::CopyBuiltFile("rtally.dll", m_install + "/rtally.dll"));
    ASSERT_TRUE(rctest::CopyBuiltFile("rhost", m_install + "/rhost"));
    // Records the same folder in its machine form, so that the library finds its installation
    // where the files were just copied.
    ASSERT_TRUE(rctest::SetInstallPath(u"C:\\pocketdock"));
  }

  // Runs the installed rhost with args; its exit status, and stdout plus stderr in *output.
  int Run(const std::string& args, std::string* output = nullptr) {
    std::string text;
    // The prefix and the program path are quoted here, but args reaches the shell as written, so
    // callers quote their own paths. Joining stderr to stdout lets a test match error messages and
    // normal output in one string.
    int status = rctest::RunCommand(Quote(m_install + "/rhost") + " --prefix " +
                                        Quote(m_prefix.Root()) + " " + args + " 2>&1",
                                    &text);
    if (output) *output = text;
    return status;
  }

  // Points the machine at one server for everything: both version URLs get url + "/v/", while the
  // update host gets url itself. The url must therefore come without a trailing slash.
  static void SetUpdateDev(const std::string& url) {
    RRegKey key;
    // RRegKey reports success as 1, not 0.
    ASSERT_EQ(key.Open(win::HKEY_LOCAL_MACHINE, kUpdateDev, false), 1);
    for (const char16_t* name : {u"VersionUrl0", u"VersionUrl1"})
      ASSERT_EQ(key.WriteString(name, win::Utf8ToUtf16(url + "/v/").c_str()), 1);
    ASSERT_EQ(key.WriteString(u"UpdateHost", win::Utf8ToUtf16(url).c_str()), 1);
  }

  std::string m_install;  // host path of C:\pocketdock
};

TEST_F(RHostTest, RegistersCountsAndUnregistersComponents) {
  // Component 7 names this file and can be registered; component 8 names a file that does not
  // exist and is refused.
  WriteHostFile(m_install + "/a.dll", "a");
  struct Step {
    std::string args;
    int status;
    std::string output;
  };
  // The order matters, as every step works on the registrations left by the ones before: the count
  // is 1 after 7 was accepted and 8 refused, and unregistering 7 succeeds once and is refused the
  // second time.
  const Step steps[] = {
      {"count", 0, "0\n"},
      {"register 7 Dock a.dll 'C:\\pocketdock'", 0, "registered 7\n"},
      {"register 8 Dock missing.dll 'C:\\pocketdock'", 1, "rhost: register refused\n"},
      {"count", 0, "1\n"},
      {"unregister 7", 0, "unregistered 7\n"},
      {"unregister 7", 1, "rhost: unregister refused\n"},
      {"count", 0, "0\n"},
      {"register 7 Dock", 2, "usage: rhost register ID NAME FILES PATH\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args);
    std::string output;
    EXPECT_EQ(Run(step.args, &output), step.status);
    // Compares the whole output, so an extra line or a stray warning on stderr fails the step as
    // well.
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
  // The --out option takes a host path, whereas the download command below takes a machine path,
  // whose result is read back through m_install.
  const std::string saved = m_prefix.Root() + "/saved.txt";
  EXPECT_EQ(Run("get " + server.Url("/hello") + " --out " + Quote(saved)), 0);
  EXPECT_EQ(ReadHostFile(saved), "hello body");
  EXPECT_EQ(Run("download " + server.Url("/hello") + " 'C:\\pocketdock\\got.txt'"), 0);
  EXPECT_EQ(ReadHostFile(m_install + "/got.txt"), "hello body");
  // The server does send a body with the 404, yet the command must exit with 1 and name the
  // status.
  EXPECT_EQ(Run("get " + server.Url("/gone"), &output), 1);
  EXPECT_THAT(output, HasSubstr("get failed (404)"));
}

TEST_F(RHostTest, ALibraryThatCannotBeUsedIsNamed) {
  WriteHostFile(m_prefix.Root() + "/not-a-library.dll", "text");
  // Three ways to fail: the file is missing, the file is no library, and a genuine library lacks
  // the entry point that rhost needs.
  const std::string cases[] = {"/no/such/rcomponent.dll", m_prefix.Root() + "/not-a-library.dll",
                               rctest::BuildPath("standin/rtally.dll")};
  for (const std::string& library : cases) {
    SCOPED_TRACE(library);
    std::string output;
    EXPECT_EQ(Run("--library " + Quote(library) + " count", &output), 1);
    EXPECT_THAT(output, HasSubstr("rhost: "));
    // Only the file name after the last slash has to appear, for example "not-a-library.dll", so
    // the message may print the path in whatever form it likes.
    EXPECT_THAT(output, HasSubstr(library.substr(library.find_last_of('/') + 1)));
  }
  std::string output;
  Run("--library " + Quote(rctest::BuildPath("standin/rtally.dll")) + " count", &output);
  EXPECT_THAT(output, HasSubstr("has no DllQueryInterface export"));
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
  // Nobody listens on this port, so the request for the version fails at the connection.
  SetUpdateDev("http://127.0.0.1:" + std::to_string(rctest::FreeLoopbackPort()));
  std::string output;
  EXPECT_EQ(Run("update", &output), 1);
  EXPECT_THAT(output, HasSubstr("CheckUpdate failed (4): the version request failed"));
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
      // Files ending in .z are the packed release files; what remains in the folder is the
      // sub-index.
      if (entry.path().extension() == ".z") continue;
      // The replacement is a well-formed container, so it is the hash that gives it away and not a
      // failure to unpack.
      WriteHostFile(entry.path().string(), rctest::PackForServer("[info]\nc=0\n"));
      ++replaced;
    }
    // Guards the tests that rely on the damage: had nothing been replaced, the release would still
    // be intact and they would test the wrong thing.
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
  EXPECT_THAT(output, HasSubstr("channel rmobile up to date"));
  EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), "published\n");
  // The channel run has just restored the readme. Changing it again gives the update run two files
  // to install, the readme and dock.apk, which is the count expected below.
  WriteHostFile(m_install + "/readme.txt", "changed again\n");
  EXPECT_EQ(Run("update", &output), 0) << output;
  EXPECT_THAT(output, HasSubstr("updated 2 files"));
  EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), "published\n");
  EXPECT_EQ(ReadHostFile(m_install + "/dock.apk"), "package\n");
}

TEST_F(RHostReleaseTest, AFailedProgramFilesIndexIsNeverReportedAsSuccess) {
  // The top index stays valid and still names the old MD5, so the failure appears one level down,
  // at the sub-index.
  CorruptProgramSubIndex();
  WriteHostFile(m_install + "/readme.txt", "changed locally\n");
  std::string output;
  // The package set has work: it is installed, and the run fails for the program files.
  EXPECT_EQ(Run("update", &output), 1) << output;
  EXPECT_THAT(output, HasSubstr("UpdateFiles failed (1): the program files were not updated"));
  EXPECT_EQ(ReadHostFile(m_install + "/dock.apk"), "package\n");
  EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), "changed locally\n");
  // Nothing else to do: the program files' failure is the check's result.
  EXPECT_EQ(Run("update", &output), 1) << output;
  EXPECT_THAT(output, HasSubstr("CheckUpdate failed (2): an index download failed"));
  EXPECT_EQ(Run("channel rmobile", &output), 1) << output;
  EXPECT_THAT(output, HasSubstr("CheckUpdate failed (-1)"));
  // Still the local text after three failed runs: a release that cannot be verified leaves the
  // installed file untouched.
  EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), "changed locally\n");
}

TEST_F(RHostReleaseTest, UpdateInstallsThePackageSetWithProgressThenHasNothingToDo) {
  std::string output;
  ASSERT_EQ(Run("update --option SkipVrs=1", &output), 0) << output;
  // With a single file in the set the progress goes from 0% at its download to 100% once it is
  // replaced.
  EXPECT_THAT(output, HasSubstr("[0%] download dock.apk\n"));
  EXPECT_THAT(output, HasSubstr("[100%] replace dock.apk ok\n"));
  EXPECT_EQ(ReadHostFile(m_install + "/dock.apk"), "package\n");
  // Status 3 sets "nothing to update" apart from both success and failure, so a calling script can
  // tell them apart.
  EXPECT_EQ(Run("update", &output), 3) << output;
  EXPECT_THAT(output, HasSubstr("nothing to update"));
}

}  // namespace
