// The tools as programs: each answers --version with its name and the version of its own file,
// refuses an unknown option before or after the verb, and refuses a number that is not one.
#include <gtest/gtest.h>

#include <string>

#include "support/temp_prefix.h"
#include "usage/version_info.h"
#include "win/prefix.h"
#include "win/text.h"

namespace {

struct Case {
  const char* args;
  int status;
  std::string output;  // stdout and stderr together, exactly
};

class ToolCliTest : public rctest::PrefixTest {
 protected:
  int Run(const std::string& tool, const std::string& args, std::string* output) {
    return rctest::RunCommand("'" + rctest::BuildPath("bin/" + tool) + "' --prefix '" +
                                  m_prefix.Root() + "' " + args + " 2>&1",
                              output);
  }
  void Expect(const std::string& tool, const Case& c) {
    std::string output;
    EXPECT_EQ(Run(tool, c.args, &output), c.status) << tool << " " << c.args << ": " << output;
    EXPECT_EQ(output, c.output) << tool << " " << c.args;
  }
};

TEST_F(ToolCliTest, RhostAnswersVersionAndRefusesUnknownOptions) {
  const Case cases[] = {
      {"--version", 0, "rhost " RC_PROJECT_VERSION "\n"},
      {"--frob count", 2, "rhost: --frob: unknown option\nsee 'rhost --help'\n"},
      {"count --frob", 2,
       "rhost count: --frob: unknown option\nusage: rhost [--prefix DIR] [--library PATH] count\n"},
      {"channel rmobile --file a", 2,
       "rhost channel: --file: needs 2 values\n"
       "usage: rhost [--prefix DIR] [--library PATH] channel NAME [--file ITEM DEST]\n"},
      {"uninstall 1.5", 2,
       "rhost uninstall: 1.5: not a whole number (an ID is a 32-bit integer)\n"
       "usage: rhost [--prefix DIR] [--library PATH] uninstall ID\n"},
      {"frob", 2, "rhost: frob: unknown verb\nsee 'rhost --help'\n"},
  };
  for (const Case& c : cases) Expect("rhost", c);
}

TEST_F(ToolCliTest, WinprefixAnswersVersionAndRefusesUnknownOptionsAndBadNumbers) {
  const std::string init =
      "usage: winprefix [--prefix DIR] init [--windows V] [--bits B] [--acp N] [--user NAME] "
      "[--not-elevated]\n";
  const Case cases[] = {
      {"--version", 0, "winprefix " RC_PROJECT_VERSION "\n"},
      {"--frob ps", 2, "winprefix: --frob: unknown option\nsee 'winprefix --help'\n"},
      {"ps --frob", 2,
       "winprefix ps: --frob: unknown option\nusage: winprefix [--prefix DIR] ps\n"},
      {"init --acp 12x", 2,
       "winprefix init: 12x: --acp takes a code page number (1 to 65535)\n" + init},
      {"init --acp 99999999999999999999", 2,
       "winprefix init: 99999999999999999999: --acp takes a code page number (1 to 65535)\n" +
           init},
      {"init --bits 48", 2, "winprefix init: 48: --bits takes 32 or 64\n" + init},
      {"acl 'C:\\nothing'", 1,
       "winprefix acl: C:\\nothing: The system cannot find the file specified.\n"},
  };
  for (const Case& c : cases) Expect("winprefix", c);
}

// rtally.dll is a library without a command line: its version is the note it carries, which
// every reader of version resources sees.
TEST_F(ToolCliTest, RtallyCarriesTheVersionNote) {
  const std::u16string path = win::HostToWindowsPath(rctest::BuildPath("standin/rtally.dll"));
  EXPECT_EQ(win::Utf16ToUtf8(GetFileVersionText(path)), RC_PROJECT_VERSION);
}

}  // namespace
