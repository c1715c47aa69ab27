// What the tools share: strict number parsing, the one message form with the system's text of
// an error code, the verb table's help, unknown options and verbs, and a verb's own options.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/number.h"
#include "common/tool.h"

namespace {

TEST(ToolNumberTest, IntegersAreTheWholeTextInRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"-1", -1},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648LL},
      {"2147483648", std::nullopt},            // one above the range
      {"-2147483649", std::nullopt},           // one below it
      {"99999999999999999999", std::nullopt},  // beyond 64 bits
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+1", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases) {
    int64_t value = 12345;
    const bool ok = rtool::ParseInteger(c.text, INT32_MIN, INT32_MAX, &value);
    EXPECT_EQ(ok, c.want.has_value()) << "'" << c.text << "'";
    EXPECT_EQ(value, c.want.value_or(12345))
        << "'" << c.text << "' (refused text leaves the value)";
  }
}

TEST(ToolNumberTest, UnsignedNumbersTakeDecimalOrHex) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"0x1f", 31},
      {"0XFF", 255},
      {"4294967295", 4294967295u},
      {"0xffffffff", 4294967295u},
      {"4294967296", std::nullopt},  // above the maximum given
      {"0x100000000", std::nullopt},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0x", std::nullopt},
      {"0xg", std::nullopt},
      {"12x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    uint64_t value = 9;
    EXPECT_EQ(rtool::ParseUnsigned(c.text, 0xFFFFFFFFull, &value), c.want.has_value()) << c.text;
    EXPECT_EQ(value, c.want.value_or(9)) << c.text;
  }
}

TEST(ToolNumberTest, FractionsLieBetweenZeroAndOne) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"0", 0.0},
      {"1", 1.0},
      {"0.25", 0.25},
      {".5", 0.5},
      {"1.", 1.0},
      {"1.000", 1.0},
      {"0.0", 0.0},
      {"2", std::nullopt},
      {"1.01", std::nullopt},
      {"-0.5", std::nullopt},
      {"+0.5", std::nullopt},
      {"1e-1", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"0.5.1", std::nullopt},
      {" 0.5", std::nullopt},
      {"0,5", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const Case& c : cases) {
    double value = 7;
    EXPECT_EQ(rtool::ParseFraction(c.text, &value), c.want.has_value()) << c.text;
    EXPECT_EQ(value, c.want.value_or(7)) << c.text;
  }
}

TEST(ToolMessageTest, ErrorCodesReadInTheSystemsWords) {
  EXPECT_EQ(rtool::SystemMessage(2), "The system cannot find the file specified.");
  EXPECT_EQ(rtool::SystemMessage(5), "Access is denied.");
  EXPECT_EQ(rtool::SystemMessage(193, "x.dll"), "x.dll is not a valid Win32 application.");
  EXPECT_EQ(rtool::SystemMessage(123456), "error 123456");
}

// A small tool whose verbs exercise the message forms; its output is captured per run.
struct RunResult {
  int status;
  std::string out, err;
};

std::vector<std::string> g_seen;  // what the verbs and options received

int VerbFail(const rtool::Args&) { return rtool::FailWithCode("C:\\gone.txt", 2); }
int VerbThrow(const rtool::Args&) { throw std::runtime_error("the disk went away"); }
int VerbWords(const rtool::Args& args) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {{"--pair", 2}, {"--flag", 0}})) return rtool::kExitUsage;
  for (const auto& w : a.Words()) g_seen.push_back("word " + w);
  for (const auto& v : a.All("--pair")) g_seen.push_back("pair " + v[0] + " " + v[1]);
  if (a.Has("--flag")) g_seen.push_back("flag");
  return rtool::kExitOk;
}

const rtool::Verb kVerbs[] = {
    {"fail", "", "fails with a system error", VerbFail},
    {"throw", "", "throws", VerbThrow},
    {"words", "[--pair A B] [--flag] WORD...", "lists what it was given", VerbWords},
};
const rtool::GlobalOption kOptions[] = {
    {"--prefix", "DIR", "the machine",
     [](const std::string& v) { g_seen.push_back("prefix " + v); }},
};
const rtool::Tool kTool = {"demo", "A tool for the test.", kOptions, kVerbs,
                           "Exit status: 0, 1 or 2."};

RunResult RunDemo(std::vector<std::string> args) {
  g_seen.clear();
  args.insert(args.begin(), "demo");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = rtool::RunTool(kTool, static_cast<int>(argv.size()), argv.data());
  RunResult run{status, ::testing::internal::GetCapturedStdout(),
                ::testing::internal::GetCapturedStderr()};
  return run;
}

TEST(ToolRunTest, FailuresTakeTheFormToolVerbWhatWhy) {
  RunResult run = RunDemo({"fail"});
  EXPECT_EQ(run.status, rtool::kExitFailed);
  EXPECT_EQ(run.err, "demo fail: C:\\gone.txt: The system cannot find the file specified.\n");
  run = RunDemo({"throw"});
  EXPECT_EQ(run.status, rtool::kExitFailed);
  EXPECT_EQ(run.err, "demo throw: the disk went away\n");
}

TEST(ToolRunTest, UnknownOptionsAndVerbsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--frob"}, "demo: --frob: unknown option\nsee 'demo --help'\n"},
      {{"--prefix"}, "demo: --prefix: needs a value (DIR)\nsee 'demo --help'\n"},
      {{"jump"}, "demo: jump: unknown verb\nsee 'demo --help'\n"},
      {{"words", "--frob"},
       "demo words: --frob: unknown option\nusage: demo [--prefix DIR] words [--pair A B] [--flag] "
       "WORD...\n"},
      {{"words", "--pair", "a"},
       "demo words: --pair: needs 2 values\nusage: demo [--prefix DIR] words [--pair A B] [--flag] "
       "WORD...\n"},
  };
  for (const Case& c : cases) {
    const RunResult run = RunDemo(c.args);
    EXPECT_EQ(run.status, rtool::kExitUsage) << c.args[0];
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  const RunResult none = RunDemo({});
  EXPECT_EQ(none.status, rtool::kExitUsage);
  EXPECT_NE(none.err.find("usage: demo [--prefix DIR] VERB [ARGS...]"), std::string::npos)
      << none.err;
}

TEST(ToolRunTest, OptionsAndWordsReachTheVerb) {
  RunResult run = RunDemo(
      {"--prefix=/p", "words", "a", "--pair", "b", "c", "-5", "-", "--flag", "--", "--pair"});
  EXPECT_EQ(run.status, rtool::kExitOk) << run.err;
  EXPECT_EQ(g_seen, (std::vector<std::string>{"prefix /p", "word a", "word -5", "word -",
                                              "word --pair", "pair b c", "flag"}));
  run = RunDemo({"--prefix", "/q", "words"});
  EXPECT_EQ(g_seen, (std::vector<std::string>{"prefix /q"}));
}

TEST(ToolRunTest, HelpListsTheVerbsAndEachVerbAnswersHelp) {
  RunResult run = RunDemo({"--help"});
  EXPECT_EQ(run.status, rtool::kExitOk);
  EXPECT_NE(run.out.find("A tool for the test."), std::string::npos) << run.out;
  // The verbs' usage makes one column, as wide as the widest.
  EXPECT_NE(run.out.find("\n  fail                                fails with a system error\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n  words [--pair A B] [--flag] WORD... lists what it was given\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("--version"), std::string::npos);
  run = RunDemo({"words", "--help"});
  EXPECT_EQ(run.status, rtool::kExitOk);
  EXPECT_EQ(run.out,
            "usage: demo [--prefix DIR] words [--pair A B] [--flag] WORD...\n\nlists what it was "
            "given\n");
  EXPECT_TRUE(g_seen.empty()) << "help does not run the verb";
  // This test program carries no version note.
  run = RunDemo({"--version"});
  EXPECT_EQ(run.status, rtool::kExitOk);
  EXPECT_EQ(run.out, "demo (version unknown)\n");
}

// A tool without verbs parses its own options; messages then name the tool alone.
int ServeMain(const rtool::Args& args) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {{"--rollout", 1}})) return rtool::kExitUsage;
  for (const auto& v : a.All("--rollout")) {
    double fraction = 0;
    if (!rtool::ParseFraction(v[0], &fraction))
      return rtool::UsageError(v[0], "not a fraction from 0 to 1");
    g_seen.push_back("rollout " + v[0]);
  }
  return rtool::kExitOk;
}
const rtool::Tool kServeTool = {"serve", "Serves.", {}, {}, "", nullptr, ServeMain};

TEST(ToolRunTest, AToolWithoutVerbsGetsItsArgumentsWhole) {
  auto run = [](std::vector<std::string> args) {
    g_seen.clear();
    args.insert(args.begin(), "serve");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = rtool::RunTool(kServeTool, static_cast<int>(argv.size()), argv.data());
    return RunResult{status, ::testing::internal::GetCapturedStdout(),
                     ::testing::internal::GetCapturedStderr()};
  };
  RunResult r = run({"--rollout", "0.25"});
  EXPECT_EQ(r.status, rtool::kExitOk) << r.err;
  EXPECT_EQ(g_seen, std::vector<std::string>{"rollout 0.25"});
  r = run({"--rollout", "2"});
  EXPECT_EQ(r.status, rtool::kExitUsage);
  EXPECT_EQ(r.err, "serve: 2: not a fraction from 0 to 1\nsee 'serve --help'\n");
  r = run({"--port"});
  EXPECT_EQ(r.err, "serve: --port: unknown option\nsee 'serve --help'\n");
  r = run({"--rollout", "1", "--help"});
  EXPECT_EQ(r.status, rtool::kExitOk);
  EXPECT_EQ(r.out.rfind("usage: serve [OPTIONS...]\n", 0), 0u) << r.out;
  EXPECT_TRUE(g_seen.empty());
}

}  // namespace
