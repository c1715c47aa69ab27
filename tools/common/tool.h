// What every command-line tool shares: the verb table and its help, the options before the
// verb, --version, and one form for every message a tool prints about a failure:
//
//   TOOL VERB: WHAT: WHY        (TOOL: WHAT: WHY before a verb is known)
//
// where WHAT names the thing (an argument, a path, an operation) and WHY says what went wrong,
// for a Win32 error code in the system's own words ("The system cannot find the file
// specified."). A tool's main is one call:
//
//   int main(int argc, char** argv) { return rtool::RunTool(kTool, argc, argv); }
//
// RunTool reads the options before the verb, answers --help and --version itself, refuses an
// unknown option or verb (exit 2), runs the verb and turns an exception that leaves it into a
// failure (exit 1). The messages go to stderr; one tool runs at a time in a process.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/base.h"

namespace rtool {

using Args = std::vector<std::string>;

// Exit statuses: done, the work failed, the command line was wrong.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Verb {
  const char* name;
  // The arguments after the verb for the help and usage lines ("NAME [--file ITEM DEST]").
  const char* arguments;
  const char* summary;
  // Runs the verb on the arguments after its name; returns the exit status. The tools name it
  // Cmd and the verb (CmdUpdate for "update").
  int (*run)(const Args& args);
  // True when run answers --help itself with a longer text; otherwise RunTool answers
  // "VERB --help" with the usage line and the summary.
  bool ownHelp = false;
};

// An option given before the verb, with one value ("--prefix DIR" or "--prefix=DIR").
struct GlobalOption {
  const char* name;       // "--prefix"
  const char* valueName;  // "DIR"
  const char* summary;
  void (*apply)(const std::string& value);
};

struct Tool {
  const char* name;
  // The help's paragraph after the usage line; may be empty.
  const char* description;
  std::span<const GlobalOption> options;
  std::span<const Verb> verbs;
  // The help's closing line on the exit statuses; may be empty.
  const char* exitStatus;
  // Called after the options and before the verb runs (not for --help); a non-zero answer is
  // the exit status and the verb does not run. May be null.
  int (*beforeVerb)(const Verb& verb, const Args& args) = nullptr;
  // A tool without verbs ("rserver --root DIR --port P"): with verbs empty, RunTool answers
  // --help and --version (anywhere on the line) and hands every other argument, unread, to
  // run, which parses them itself (VerbArgs) and returns the exit status.
  int (*run)(const Args& args) = nullptr;
};

int RunTool(const Tool& tool, int argc, char** argv);

// "NAME a.b.c.d": the tool's name and the version of its own file; "NAME (version unknown)"
// when the file carries none.
std::string VersionLine(const char* name);

// The system's text of a Win32 error code, without the line break ("Access is denied."), its
// insert "%1" replaced by insert when one is given; "error N" for a code the system has no text
// for.
std::string SystemMessage(win::DWORD code, std::string_view insert = {});

// Prints "TOOL VERB: what: why" ("TOOL VERB: why" for an empty what) and returns kExitFailed.
int Fail(std::string_view what, std::string_view why);
// Fail with the system's text of a Win32 error code as why (what fills its insert, as in "X: X
// is not a valid Win32 application.").
int FailWithCode(std::string_view what, win::DWORD code);
// Prints "TOOL VERB: what: why" and the verb's usage line; returns kExitUsage.
int UsageError(std::string_view what, std::string_view why);

// True when args holds -h or --help.
bool WantsHelp(const Args& args);

// A verb's arguments split into words and options. Every argument that starts with '-' is an
// option (except "-" itself and negative numbers such as "-1"); "--" ends the options.
struct VerbOption {
  const char* name;  // "--file"
  int values;        // how many arguments follow it
};
class VerbArgs {
 public:
  // Splits args by the options the verb takes; false, after a usage error ("unknown option",
  // or an option short of its values), otherwise.
  bool Parse(const Args& args, std::initializer_list<VerbOption> options);
  const std::vector<std::string>& Words() const { return m_words; }
  // The values of each occurrence of the option, in order.
  std::vector<std::vector<std::string>> All(std::string_view name) const;
  bool Has(std::string_view name) const { return !All(name).empty(); }

 private:
  std::vector<std::string> m_words;
  std::vector<std::pair<std::string, std::vector<std::string>>> m_options;
};

// True when args is empty; false, after a usage error ("unknown option" or "takes no
// arguments"), otherwise.
bool TakesNoArguments(const Args& args);

}  // namespace rtool
