// The tools as programs: each answers --version with its name and the version of its own file,
// refuses an unknown option before or after the verb, and refuses a number that is not one.
#include <gtest/gtest.h>

#include <string>

#include "support/temp_prefix.h"
#include "usage/version_info.h"
#include "win/emu/prefix.h"
#include "win/text.h"

namespace {

struct Case {
  std::string args;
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

TEST_F(ToolCliTest, RpublishAnswersVersionAndRefusesUnknownOptionsAndBadNumbers) {
  const std::string release =
      "usage: rpublish [--prefix DIR] release SRC OUT [--channel rmobile|index_apk] [--try N] "
      "[--level L] [--index-name NAME] [--version V] [--sign KEY [--expires DAYS]]\n";
  const std::string verify =
      "usage: rpublish [--prefix DIR] verify OUT|URL --key PUB [--at SECONDS]\n";
  const std::string answer =
      "usage: rpublish [--prefix DIR] answer OUT [--rollout-program F] [--rollout-package F] "
      "[--switch-program 0|1] [--switch-package 0|1]\n";
  const std::string pack = "usage: rpublish [--prefix DIR] pack IN OUT [--level N]\n";
  const std::string fraction = " takes a decimal number from 0 to 1, such as 0.25\n";
  const Case cases[] = {
      {"--version", 0, "rpublish " RC_PROJECT_VERSION "\n"},
      {"--frob crc x", 2, "rpublish: --frob: unknown option\nsee 'rpublish --help'\n"},
      {"crc --frob x", 2,
       "rpublish crc: --frob: unknown option\nusage: rpublish [--prefix DIR] crc FILE [--hex]\n"},
      {"sign x", 2, "rpublish: sign: unknown verb\nsee 'rpublish --help'\n"},
      {"release src out --try -1", 2,
       "rpublish release: -1: --try takes a whole number from 1 to 2147483647\n" + release},
      {"release src out --try 99999999999999999999", 2,
       "rpublish release: 99999999999999999999: --try takes a whole number from 1 to "
       "2147483647\n" +
           release},
      {"release src out --version abc", 2,
       "rpublish release: abc: --version takes a whole number from 0 to 2147483647\n" + release},
      {"release src out --version ' 2'", 2,
       "rpublish release:  2: --version takes a whole number from 0 to 2147483647\n" + release},
      {"release src out --level 10", 2,
       "rpublish release: 10: --level takes a whole number from 0 to 9\n" + release},
      {"release src", 2, "rpublish release: takes SRC and OUT\n" + release},
      {"release src out --expires 30", 2,
       "rpublish release: --expires goes with --sign: only a signed expiry holds\n" + release},
      {"release src out --sign k --expires 0", 2,
       "rpublish release: 0: --expires takes a whole number from 1 to 3650\n" + release},
      {"keygen", 2, "rpublish keygen: takes BASE\nusage: rpublish [--prefix DIR] keygen BASE\n"},
      {"verify out", 2, "rpublish verify: --key PUB is required\n" + verify},
      {"verify out --key k --at soon", 2,
       "rpublish verify: soon: --at takes a whole number from 0 to 9223372036854775807\n" + verify},
      {"pack in out --level 9x", 2,
       "rpublish pack: 9x: --level takes a whole number from 0 to 9\n" + pack},
      {"answer out --rollout-program 2", 2,
       "rpublish answer: 2: --rollout-program" + fraction + answer},
      {"answer out --rollout-package 1.01", 2,
       "rpublish answer: 1.01: --rollout-package" + fraction + answer},
      {"answer out --rollout-program -0.5", 2,
       "rpublish answer: -0.5: --rollout-program" + fraction + answer},
      {"answer out --rollout-program 1e-1", 2,
       "rpublish answer: 1e-1: --rollout-program" + fraction + answer},
      {"answer out --switch-package 2", 2,
       "rpublish answer: 2: --switch-package takes 0 or 1\n" + answer},
      {"crc /nonexistent/file", 1, "rpublish crc: /nonexistent/file: cannot be read\n"},
  };
  for (const Case& c : cases) Expect("rpublish", c);
}

// rserver has no verbs: its options are the whole command line, all checked before the root
// (missing here, so that an option wrongly taken ends in exit 1, not in a server).
TEST_F(ToolCliTest, RserverAnswersVersionAndRefusesUnknownOptionsAndBadNumbers) {
  const std::string root = "--root /nonexistent/tree ";
  const std::string see = "see 'rserver --help'\n";
  const std::string port = " --port takes 0 (a free port) to 65535\n" + see;
  const std::string threads = " --threads takes 1 to 4096\n" + see;
  const std::string fraction = " takes a decimal number from 0 to 1, such as 0.25\n" + see;
  const Case cases[] = {
      {"--version", 0, "rserver " RC_PROJECT_VERSION "\n"},
      {root + "--frob", 2, "rserver: --frob: unknown option\n" + see},
      {root + "extra", 2, "rserver: extra: unknown argument\n" + see},
      {"--port 8080", 2, "rserver: --root: the tree to serve is needed\n" + see},
      {root + "--port 65536", 2, "rserver: 65536:" + port},
      {root + "--port -1", 2, "rserver: -1:" + port},
      {root + "--port 0x50", 2, "rserver: 0x50:" + port},
      {root + "--port 80abc", 2, "rserver: 80abc:" + port},
      {root + "--threads 0", 2, "rserver: 0:" + threads},
      {root + "--threads many", 2, "rserver: many:" + threads},
      {root + "--rollout-program 2", 2, "rserver: 2: --rollout-program" + fraction},
      {root + "--rollout-package 1.5", 2, "rserver: 1.5: --rollout-package" + fraction},
      {root + "--rollout-package inf", 2, "rserver: inf: --rollout-package" + fraction},
      {root + "--switch-program 01", 2, "rserver: 01: --switch-program takes 0 or 1\n" + see},
      {root, 1, "rserver: /nonexistent/tree: is not a folder\n"},
  };
  for (const Case& c : cases) Expect("rserver", c);
}

// rtally.dll is a library without a command line: its version is the note it carries, which
// every reader of version resources sees.
TEST_F(ToolCliTest, RtallyCarriesTheVersionNote) {
  const std::u16string path = win::HostToWindowsPath(rctest::BuildPath("standin/rtally.dll"));
  EXPECT_EQ(win::Utf16ToUtf8(GetFileVersionText(path)), RC_PROJECT_VERSION);
}

}  // namespace
