#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_prefix.h"

namespace {

std::string Winprefix() { return rctest::BuildPath("bin/winprefix"); }

TEST(WinprefixTool, MissingPrefixExitsTwo) {
  std::string out;
  int rc = rctest::RunCommand(Winprefix() + " --prefix /nonexistent/rc-prefix reg query HKLM 2>&1",
                              &out);
  EXPECT_EQ(rc, 2);
  EXPECT_NE(out.find("no prefix"), std::string::npos) << out;
}

TEST(WinprefixTool, InitWritesFacts) {
  rctest::TempPrefix prefix;
  std::string root = prefix.Root() + "/second";
  std::string out;
  ASSERT_EQ(
      rctest::RunCommand(Winprefix() + " --prefix " + root +
                             " init --windows 5.1 --bits 32 --acp 1252 --user ann --not-elevated",
                         &out),
      0);
  std::ifstream in(root + "/machine.conf");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("windows=5.1"), std::string::npos) << all;
  EXPECT_NE(all.find("bits=32"), std::string::npos);
  EXPECT_NE(all.find("acp=1252"), std::string::npos);
  EXPECT_NE(all.find("user=ann"), std::string::npos);
  EXPECT_NE(all.find("elevated=0"), std::string::npos);
  EXPECT_NE(all.find("virtualization=0"), std::string::npos);
  EXPECT_EQ(
      rctest::RunCommand(Winprefix() + " --prefix " + root + " init --windows 7.7 2>/dev/null"), 2);
  EXPECT_EQ(rctest::RunCommand(Winprefix() + " --prefix " + root + " init --help >/dev/null"), 0);
}

TEST(WinprefixTool, InitSetsVirtualizationAndTheFreshFoldersLists) {
  rctest::TempPrefix prefix;
  std::string root = prefix.Root() + "/standard";
  std::string out;
  ASSERT_EQ(rctest::RunCommand(
                Winprefix() + " --prefix " + root + " init --not-elevated --virtualized", &out),
            0);
  EXPECT_NE(out.find("user user, virtualized"), std::string::npos) << out;
  std::ifstream in(root + "/machine.conf");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("virtualization=1"), std::string::npos) << all;
  ASSERT_EQ(rctest::RunCommand(Winprefix() + " --prefix " + root + " acl 'C:\\Program Files (x86)'",
                               &out),
            0);
  EXPECT_NE(out.find("O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P("),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("allow 0x001200a9 flags 0x00 S-1-5-32-545 (Users)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("(TrustedInstaller)"), std::string::npos) << out;
}

}  // namespace
