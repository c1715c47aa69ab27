// Signed releases end to end: the publisher's key made by rpublish keygen, a release with the
// library itself signed by rpublish release --sign and served by rserver, and the installed
// rcomponent.dll, driven by rhost, with the key in the machine's ReleaseKeys. The library updates
// itself from the signed tree and refuses every tampered one (the update object, the channel
// object, one file of it); rpublish verify names what was tampered with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/host_files.h"
#include "support/release_keys.h"
#include "support/tally_journal.h"
#include "support/temp_prefix.h"
#include "update/served_release.h"

namespace {

using rctest::ReadHostFile;
using rctest::WriteHostFile;
using ::testing::HasSubstr;

std::string Quote(const std::string& text) { return "'" + text + "'"; }

class SignedReleaseTest : public rctest::PrefixTest {
 protected:
  void SetUp() override {
    m_install = m_prefix.DriveC() + "pocketdock";
    ASSERT_TRUE(rctest::InstallLibrary(m_install, u"C:\\pocketdock"));
    ASSERT_TRUE(rctest::CopyBuiltFile("rhost", m_install + "/rhost"));
    WriteHostFile(m_install + "/readme.txt", "installed\n");
    WriteHostFile(m_install + "/phoneupcfg.dat", "[common]\ngroup=1\n");
    m_key = m_prefix.Root() + "/keys/publisher";
    std::filesystem::create_directories(m_prefix.Root() + "/keys");
    ASSERT_EQ(Tool("keygen " + Quote(m_key), &m_keyLine), 0) << m_keyLine;
    while (!m_keyLine.empty() && m_keyLine.back() == '\n') m_keyLine.pop_back();
    rctest::TrustKeys(m_keyLine);

    // The release: the readme, a plugin and the library itself, one byte longer than the
    // installed copy; the package set. Level 1 keeps the library's container quick to make.
    m_library = ReadHostFile(m_install + "/rcomponent.dll") + "2";
    m_release = m_prefix.Root() + "/release";
    rctest::ServedRelease::WriteFolder(m_release, {{"readme.txt", "published\n"},
                                                   {"plugins/a.dat", std::string(4000, 'p')},
                                                   {"rcomponent.dll", m_library}});
    rctest::ServedRelease::WriteFolder(m_prefix.Root() + "/apk", {{"dock.apk", "package\n"}});
    Publish(m_release, "--version 2");
    ASSERT_TRUE(
        m_served.Publish(m_prefix.Root() + "/apk",
                         "--channel index_apk --version 2 --sign " + Quote(m_key + ".key")));
    ASSERT_TRUE(m_served.Start());
  }

  void Publish(const std::string& src, const std::string& options, bool sign = true) {
    ASSERT_TRUE(m_served.Publish(
        src, options + " --level 1" + (sign ? " --sign " + Quote(m_key + ".key") : "")));
  }
  // Runs rpublish with args; its exit status, stdout and stderr in *output.
  int Tool(const std::string& args, std::string* output) {
    return rctest::RunCommand(Quote(rctest::BuildPath("bin/rpublish")) + " " + args + " 2>&1",
                              output);
  }
  int Verify(const std::string& tree, std::string* output) {
    return Tool("verify " + Quote(tree) + " --key " + Quote(m_key + ".pub"), output);
  }
  // Runs the installed rhost with args.
  int Host(const std::string& args, std::string* output) {
    return rctest::RunCommand(
        Quote(m_install + "/rhost") + " --prefix " + Quote(m_prefix.Root()) + " " + args + " 2>&1",
        output);
  }
  // The one container of the program files' tree whose name holds part, host path.
  std::string ServedItem(const std::string& part) {
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(m_served.Path("rmobile/bin/1509"))) {
      if (entry.path().filename().string().find(part) != std::string::npos)
        return entry.path().string();
    }
    ADD_FAILURE() << "no item named " << part;
    return "";
  }
  std::string ProgramIndex() { return m_served.Path("rmobile/bin/1509/index.dat"); }

  std::string m_install, m_key, m_keyLine, m_library, m_release;
  rctest::ServedRelease m_served{m_prefix.Root() + "/served"};
};

TEST_F(SignedReleaseTest, TheLibraryUpdatesItselfFromTheSignedTree) {
  std::string output;
  EXPECT_EQ(Verify(m_served.Path(""), &output), 0) << output;
  EXPECT_THAT(output, HasSubstr("verified rmobile: signed top index, 2 sub-indexes, 3 items"));
  EXPECT_EQ(Verify(m_served.Url(), &output), 0) << output;
  ASSERT_EQ(Host("update", &output), 0) << output;
  EXPECT_TRUE(ReadHostFile(m_install + "/rcomponent.dll") == m_library);
  EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), "published\n");
  EXPECT_EQ(ReadHostFile(m_install + "/dock.apk"), "package\n");
  // The updated library, with the key, finds nothing more to do.
  EXPECT_EQ(Host("update", &output), 3) << output;
}

TEST_F(SignedReleaseTest, ATamperedTreeIsRefusedByEveryObjectAndByVerify) {
  const std::string installedLibrary = ReadHostFile(m_install + "/rcomponent.dll");
  struct Case {
    const char* label;
    std::function<void()> tamper;
    const char* verifyNames;  // in rpublish verify's message
  };
  const Case cases[] = {
      {"published again unsigned", [&] { Publish(m_release, "--version 2", false); },
       "index.dat.sig: "},
      {"the library replaced by one of the same size and CRC",
       [&] {
         const std::string path = ServedItem("rcomponent");
         WriteHostFile(
             path,
             rctest::Pack(rctest::ForgeCrc(std::string(m_library.size(), 'x'), m_library), 1));
       },
       "has SHA-256 "},
      {"one byte of the top index flipped",
       [&] {
         std::string top = ReadHostFile(ProgramIndex());
         top[top.size() / 2] ^= 1;
         WriteHostFile(ProgramIndex(), top);
       },
       "is not signed by this key"},
      {"signature removed", [&] { std::filesystem::remove(ProgramIndex() + ".sig"); },
       "index.dat.sig: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case is the machine's first look at the tree: what an earlier case fetched and
    // verified (a top index the answer's CRC would let it keep) is gone.
    std::filesystem::remove_all(m_install + "/rtool_update");
    Publish(m_release, "--version 2");
    c.tamper();
    std::string output;
    EXPECT_EQ(Verify(m_served.Path(""), &output), 1) << output;
    EXPECT_THAT(output, HasSubstr(c.verifyNames));
    EXPECT_EQ(Host("update", &output), 1) << output;
    EXPECT_EQ(Host("channel rmobile", &output), 1) << output;
    EXPECT_EQ(
        Host("channel rmobile --file rcomponent.dll 'C:\\pocketdock\\rcomponent.dll'", &output), 1)
        << output;
    EXPECT_TRUE(ReadHostFile(m_install + "/rcomponent.dll") == installedLibrary);
    EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), "installed\n");
  }
}

// The update object checks both channels: a package set published unsigned fails the check
// with an index result (the package stage decides CheckUpdate's), and nothing is installed.
TEST_F(SignedReleaseTest, AnUnsignedPackageSetFailsTheUpdatesCheck) {
  ASSERT_TRUE(m_served.Publish(m_prefix.Root() + "/apk", "--channel index_apk --version 3"));
  std::string output;
  EXPECT_EQ(Host("update", &output), 1) << output;
  EXPECT_THAT(output, HasSubstr("rhost update: CheckUpdate: an index download failed (2)"));
  EXPECT_FALSE(std::filesystem::exists(m_install + "/dock.apk"));
  EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), "installed\n");
}

TEST_F(SignedReleaseTest, AClientWithoutAKeyTakesTheSignedTreeAsAnyOther) {
  rctest::TrustKeys("");
  std::string output;
  ASSERT_EQ(Host("update", &output), 0) << output;
  EXPECT_TRUE(ReadHostFile(m_install + "/rcomponent.dll") == m_library);
  EXPECT_EQ(ReadHostFile(m_install + "/readme.txt"), "published\n");
}

}  // namespace
