#include <cstdio>
#include <string>

#include "verbs.h"
#include "win/emu/sync.h"
#include "win/holder.h"
#include "win/text.h"

namespace winprefix {

namespace {

int PrintHelp() {
  std::printf(
      "usage: winprefix event query NAME\n"
      "       winprefix event set NAME\n"
      "       winprefix event reset NAME\n\n"
      "Shows or changes a named event of the machine (\"Global\\...\", \"Local\\...\" or a bare\n"
      "name, as the programs of the machine name it). query prints whether the event exists,\n"
      "its kind (manual or auto reset), its state and the security descriptor it was created\n"
      "with; it neither keeps the event alive nor changes it. set and reset open the event for\n"
      "modifying its state and set or reset it; an auto-reset event that is set stays signalled\n"
      "until one wait takes it.\n\n"
      "Exit status: 0 done, 1 no event of that name (or access refused), 2 usage error.\n");
  return 0;
}

int Query(const std::string& name) {
  std::u16string wide = win::Utf8ToUtf16(name);
  win::NamedEventInfo info;
  if (!win::InspectNamedEvent(wide.c_str(), &info)) {
    return FailWithCode(name, win::GetLastError());
  }
  std::printf("name: %s\n", name.c_str());
  if (!info.exists) {
    std::printf("exists: no\n");
    return 1;
  }
  std::printf("exists: yes\n");
  if (!info.isEvent) {
    std::printf("type: another kind of object\n");
    return 1;
  }
  std::printf("type: %s-reset event\n", info.manualReset ? "manual" : "auto");
  std::printf("state: %s\n", info.signalled ? "signalled" : "not signalled");
  std::printf("descriptor: %s\n",
              info.hasDescriptor ? info.descriptorText.c_str() : "(none given)");
  return 0;
}

int Change(const std::string& name, bool set) {
  std::u16string wide = win::Utf8ToUtf16(name);
  win::ScopedHandle event(win::OpenEventW(win::EVENT_MODIFY_STATE, win::FALSE, wide.c_str()));
  if (!event.Valid()) {
    win::DWORD error = win::GetLastError();
    if (error == win::ERROR_FILE_NOT_FOUND) return Fail(name, "no event of that name");
    if (error == win::ERROR_ACCESS_DENIED) return Fail(name, "access refused by its descriptor");
    if (error == win::ERROR_INVALID_HANDLE)
      return Fail(name, "the name belongs to another kind of object");
    return FailWithCode(name, error);
  }
  win::BOOL ok = set ? win::SetEvent(event.Get()) : win::ResetEvent(event.Get());
  win::DWORD error = win::GetLastError();
  if (!ok) return FailWithCode(set ? "set" : "reset", error);
  return 0;
}

}  // namespace

int CmdEvent(const Args& args) {
  if (WantsHelp(args)) return PrintHelp();
  if (args.size() != 2) return UsageError("", "expected query|set|reset NAME");
  const std::string& action = args[0];
  if (action == "query") return Query(args[1]);
  if (action == "set") return Change(args[1], true);
  if (action == "reset") return Change(args[1], false);
  return UsageError(action, "unknown action (query, set or reset)");
}

}  // namespace winprefix
