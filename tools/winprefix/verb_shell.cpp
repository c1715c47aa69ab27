// winprefix journal / ps: what the shell was asked to do, and the processes the machine sees.
#include <cstdio>
#include <string>

#include "verbs.h"
#include "win/emu/shell.h"
#include "win/holder.h"
#include "win/process.h"
#include "win/text.h"

namespace winprefix {

int CmdJournal(const Args& args) {
  if (WantsHelp(args)) {
    std::printf(
        "usage: winprefix journal [--clear]\n\n"
        "Prints the prefix's shell journal, one call per line, oldest first: every ShellExecuteW\n"
        "(verb, file, params, dir, show, result) and SHChangeNotify (event, flags, item1, item2)\n"
        "the machine's programs made, as tab-separated name=value fields.\n"
        "  --clear   empty the journal instead\n");
    return 0;
  }
  rtool::VerbArgs parsed;
  if (!parsed.Parse(args, {{"--clear", 0}})) return rtool::kExitUsage;
  if (!parsed.Words().empty()) return UsageError(parsed.Words()[0], "takes no arguments");
  if (parsed.Has("--clear")) {
    // Clearing prints nothing on success and returns before the journal is opened for reading.
    if (!win::ClearShellJournal()) return Fail(win::ShellJournalPath(), "cannot clear it");
    return 0;
  }
  // The journal is copied in blocks, byte for byte, without parsing its fields, so the output has
  // exactly the stored lines in their stored order.
  std::FILE* in = std::fopen(win::ShellJournalPath().c_str(), "rb");
  if (!in) return 0;  // nothing journalled yet
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, stdout);
  std::fclose(in);
  return 0;
}

int CmdPs(const Args& args) {
  if (WantsHelp(args)) {
    std::printf(
        "usage: winprefix ps\n\n"
        "Lists the processes the machine sees, one a line: the process id, the parent's id and\n"
        "the executable's Windows path (its file name in brackets when the path cannot be read,\n"
        "for example for another user's process).\n");
    return 0;
  }
  if (!rtool::TakesNoArguments(args)) return rtool::kExitUsage;
  win::ScopedHandle snap(win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0));
  if (!snap.Valid()) {
    return FailWithCode("the process list", win::GetLastError());
  }
  std::printf("%8s %8s  %s\n", "PID", "PPID", "PATH");
  win::PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (win::BOOL more = win::Process32FirstW(snap.Get(), &entry); more;
       more = win::Process32NextW(snap.Get(), &entry)) {
    std::string path = "[" + win::Utf16ToUtf8(entry.szExeFile) + "]";
    win::ScopedHandle process(win::OpenProcess(
        win::PROCESS_QUERY_INFORMATION | win::PROCESS_VM_READ, win::FALSE, entry.th32ProcessID));
    if (process.Valid()) {
      win::WCHAR buf[520];
      if (win::GetModuleFileNameExW(process.Get(), nullptr, buf, 520) > 0)
        path = win::Utf16ToUtf8(buf);
    }
    std::printf("%8u %8u  %s\n", entry.th32ProcessID, entry.th32ParentProcessID, path.c_str());
  }
  return 0;
}

}  // namespace winprefix
