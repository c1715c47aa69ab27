// winprefix: creates and inspects an emulated Windows machine.
#include <string>

#include "verbs.h"
#include "win/emu/prefix.h"

namespace winprefix {
namespace {

const rtool::Verb kVerbs[] = {
    {"init", "[--windows V] [--bits B] [--acp N] [--user NAME] [--not-elevated]",
     "create a prefix (or update its machine facts)", CmdInit, true},
    {"reg", "query|add|delete KEY [SWITCHES]",
     "query, add or delete registry keys and values (reg.exe syntax)", CmdReg, true},
    {"path", "WINPATH", "print the host path of a Windows path", CmdPath, true},
    {"winpath", "HOSTPATH", "print the Windows path of a host path", CmdWinpath, true},
    {"movefile", "[--replace] SRC DST",
     "schedule a rename (or, with an empty target, a deletion) at restart", CmdMovefile, true},
    {"pendmoves", "", "list the renames scheduled for the next restart, in order", CmdPendmoves,
     true},
    {"reboot", "", "carry out the scheduled renames as a restart would", CmdReboot, true},
    {"acl", "WINPATH", "show the access entries of a file or folder", CmdAcl, true},
    {"event", "query|set|reset NAME", "query, set or reset a named event", CmdEvent, true},
    {"journal", "[--clear]", "show (or clear) what the shell was asked to do", CmdJournal, true},
    {"ps", "", "list the processes the machine sees, with their Windows paths", CmdPs, true},
};

const rtool::GlobalOption kOptions[] = {
    {"--prefix", "DIR", "the prefix to use",
     [](const std::string& dir) { win::SetPrefixRoot(dir); }},
};

// Every verb but init needs an existing prefix.
int NeedPrefix(const rtool::Verb& verb, const Args&) {
  if (std::string(verb.name) == "init" || win::PrefixExists()) return rtool::kExitOk;
  rtool::Fail(win::PrefixRoot(), "no prefix there (create one with 'winprefix init')");
  return rtool::kExitUsage;
}

const rtool::Tool kTool = {
    "winprefix",
    "Creates and inspects an emulated Windows machine (a prefix). The prefix is DIR, else the\n"
    "folder named by WIN_PREFIX, else ~/.winprefix.",
    kOptions,
    kVerbs,
    "Exit status: 0 done, 1 a key, value or object that is not there (or the work failed),\n"
    "2 a usage error or a missing prefix.",
    NeedPrefix,
};

}  // namespace
}  // namespace winprefix

int main(int argc, char** argv) { return rtool::RunTool(winprefix::kTool, argc, argv); }
