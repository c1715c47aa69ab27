// winprefix: creates and inspects an emulated Windows machine.
#include <cstdio>
#include <cstring>
#include <string>

#include "verbs.h"
#include "win/prefix.h"

namespace winprefix {

bool WantsHelp(const Args& args) {
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return true;
  return false;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "winprefix: %s\n", message.c_str());
  return 2;
}

namespace {

struct Verb {
  const char* name;
  int (*run)(const Args&);
  const char* summary;
};

const Verb kVerbs[] = {
    {"init", CmdInit, "create a prefix (or update its machine facts)"},
    {"reg", CmdReg, "query, add or delete registry keys and values (reg.exe syntax)"},
    {"path", CmdPath, "print the host path of a Windows path"},
    {"winpath", CmdWinpath, "print the Windows path of a host path"},
    {"movefile", CmdMovefile, "schedule a rename (or, with an empty target, a deletion) at restart"},
    {"pendmoves", CmdPendmoves, "list the renames scheduled for the next restart, in order"},
    {"reboot", CmdReboot, "carry out the scheduled renames as a restart would"},
    {"acl", CmdAcl, "show the access entries of a file or folder"},
    {"event", CmdEvent, "query, set or reset a named event"},
    {"journal", CmdJournal, "show (or clear) what the shell was asked to do"},
    {"ps", CmdPs, "list the processes the machine sees, with their Windows paths"},
};

void PrintHelp() {
  std::printf(
      "usage: winprefix [--prefix DIR] VERB [ARGS...]\n\n"
      "Creates and inspects an emulated Windows machine (a prefix). The prefix is DIR, else the\n"
      "folder named by WIN_PREFIX, else ~/.winprefix. 'winprefix VERB --help' tells more.\n\n"
      "verbs:\n");
  for (const Verb& v : kVerbs) std::printf("  %-10s %s\n", v.name, v.summary);
}

}  // namespace
}  // namespace winprefix

int main(int argc, char** argv) {
  using namespace winprefix;
  int i = 1;
  std::string prefix;
  while (i < argc) {
    std::string a = argv[i];
    if (a == "--prefix") {
      if (i + 1 >= argc) return UsageError("--prefix needs a folder");
      prefix = argv[i + 1];
      i += 2;
    } else if (a.rfind("--prefix=", 0) == 0) {
      prefix = a.substr(9);
      ++i;
    } else if (a == "-h" || a == "--help") {
      PrintHelp();
      return 0;
    } else {
      break;
    }
  }
  if (i >= argc) {
    PrintHelp();
    return 2;
  }
  if (!prefix.empty()) win::SetPrefixRoot(prefix);
  std::string verb = argv[i];
  Args args(argv + i + 1, argv + argc);
  for (const Verb& v : kVerbs) {
    if (verb != v.name) continue;
    if (verb != "init" && !WantsHelp(args) && !win::PrefixExists()) {
      std::fprintf(stderr, "winprefix: no prefix at %s (create one with 'winprefix init')\n",
                   win::PrefixRoot().c_str());
      return 2;
    }
    try {
      return v.run(args);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "winprefix %s: %s\n", v.name, e.what());
      return 1;
    }
  }
  return UsageError("unknown verb '" + verb + "' (see winprefix --help)");
}
