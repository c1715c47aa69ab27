// winprefix path, winpath, movefile, pendmoves, reboot, acl.
#include <cstdio>
#include <string>

#include "verbs.h"
#include "win/emu/file.h"
#include "win/emu/prefix.h"
#include "win/emu/security.h"
#include "win/text.h"

namespace winprefix {

namespace {

std::string Narrow(const std::u16string& s) { return win::Utf16ToUtf8(s); }

// Returns true once the usage text is out, so the verbs in this file call it before their own
// argument checks and leave with status 0.
bool Help(const Args& args, const char* text) {
  if (!WantsHelp(args)) return false;
  std::fputs(text, stdout);
  return true;
}

// Known SIDs by name, for people reading an access list.
const char* SidName(const std::string& sid) {
  static const struct {
    const char* sid;
    const char* name;
  } kNames[] = {
      {"S-1-1-0", "Everyone"},
      {"S-1-5-11", "Authenticated Users"},
      {"S-1-5-18", "SYSTEM"},
      {"S-1-5-32-544", "Administrators"},
      {"S-1-5-32-545", "Users"},
      {"S-1-3-0", "CREATOR OWNER"},
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", "TrustedInstaller"},
  };
  for (const auto& n : kNames)
    if (sid == n.sid) return n.name;
  return nullptr;
}

}  // namespace

int CmdPath(const Args& args) {
  if (Help(args,
           "usage: winprefix path WINPATH\n\n"
           "Prints the host path of a Windows path (C: is the prefix's drive_c, Z: the host's /).\n"
           "Existing folders and files are found without regard to case. Exit status 1 with the\n"
           "Windows error code for a path Windows refuses.\n")) {
    return 0;
  }
  if (args.size() != 1) return UsageError("", "takes one Windows path");
  std::u16string win = win::Utf8ToUtf16(args[0]);
  std::string host;
  win::DWORD error = 0;
  // The failure code comes back through the error parameter, not through GetLastError, and goes
  // straight to FailWithCode with the path as typed.
  if (!win::WindowsToHostPath(win.c_str(), &host, &error)) {
    return FailWithCode(args[0], error);
  }
  std::printf("%s\n", host.c_str());
  return 0;
}

int CmdWinpath(const Args& args) {
  if (Help(args,
           "usage: winprefix winpath HOSTPATH\n\n"
           "Prints the Windows path of a host path: C:\\... under the prefix's drive_c, Z:\\...\n"
           "for anything else. A relative path is taken from the current folder.\n")) {
    return 0;
  }
  if (args.size() != 1 || args[0].empty()) return UsageError("", "takes one host path");
  std::printf("%s\n", Narrow(win::HostToWindowsPath(args[0])).c_str());
  return 0;
}

int CmdMovefile(const Args& args) {
  if (Help(args,
           "usage: winprefix movefile [--replace] SRC DST\n\n"
           "Schedules the rename of the Windows path SRC to DST at the next restart, as\n"
           "MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT does; an empty DST (\"\") schedules the\n"
           "deletion of SRC. --replace lets the rename replace an existing DST. Needs an elevated\n"
           "user of the machine.\n")) {
    return 0;
  }
  rtool::VerbArgs parsed;
  if (!parsed.Parse(args, {{"--replace", 0}})) return rtool::kExitUsage;
  const Args& rest = parsed.Words();
  const bool replace = parsed.Has("--replace");
  if (rest.size() != 2) return UsageError("", "takes SRC and DST");
  std::u16string src = win::Utf8ToUtf16(rest[0]), dst = win::Utf8ToUtf16(rest[1]);
  win::DWORD flags =
      win::MOVEFILE_DELAY_UNTIL_REBOOT | (replace ? win::MOVEFILE_REPLACE_EXISTING : 0);
  if (!win::MoveFileExW(src.c_str(), dst.empty() ? nullptr : dst.c_str(), flags)) {
    return FailWithCode(rest[0], win::GetLastError());
  }
  return 0;
}

int CmdPendmoves(const Args& args) {
  if (Help(args,
           "usage: winprefix pendmoves\n\n"
           "Lists the renames scheduled for the next restart, in the order they will run, one a\n"
           "line: \"rename SRC DST\", \"replace SRC DST\" (an existing DST is replaced) or\n"
           "\"delete SRC\".\n")) {
    return 0;
  }
  if (!rtool::TakesNoArguments(args)) return rtool::kExitUsage;
  for (const auto& entry : win::GetPendingRenames()) {
    // An empty target marks a scheduled deletion, the counterpart of movefile's empty DST. It is
    // tested first because the replace flag has no meaning without a target.
    if (entry.target.empty()) {
      std::printf("delete %s\n", Narrow(entry.source).c_str());
    } else {
      std::printf("%s %s %s\n", entry.replace ? "replace" : "rename", Narrow(entry.source).c_str(),
                  Narrow(entry.target).c_str());
    }
  }
  return 0;
}

int CmdReboot(const Args& args) {
  if (Help(args,
           "usage: winprefix reboot\n\n"
           "Carries out the scheduled renames and deletions in order, as a restart does (files in\n"
           "use no longer matter then), and clears the list. Entries that cannot be carried out\n"
           "are reported and skipped; the exit status is then 1.\n")) {
    return 0;
  }
  if (!rtool::TakesNoArguments(args)) return rtool::kExitUsage;
  std::vector<std::string> failures;
  // There are two levels of failure. A false return concerns the list as a whole and carries a
  // Windows error code, while entries that could not be carried out are collected as text in
  // failures.
  if (!win::RunPendingRenames(&failures)) {
    return FailWithCode("the pending-rename list", win::GetLastError());
  }
  for (const auto& f : failures) Fail("", f);
  // The status is taken from the collected entries, so one failed entry is enough for 1 even when
  // the others succeeded.
  return failures.empty() ? 0 : 1;
}

int CmdAcl(const Args& args) {
  if (Help(args,
           "usage: winprefix acl WINPATH\n\n"
           "Shows the owner and access list of a file or folder: first in SDDL form, then one\n"
           "entry a line (allow/deny, rights mask, flags, SID and its name when known).\n")) {
    return 0;
  }
  if (args.size() != 1) return UsageError("", "takes one Windows path");
  std::u16string path = win::Utf8ToUtf16(args[0]);
  win::PSID owner = nullptr;
  win::PACL dacl = nullptr;
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  win::DWORD rc =
      win::GetNamedSecurityInfoW(path.c_str(), win::SE_FILE_OBJECT,
                                 win::OWNER_SECURITY_INFORMATION | win::DACL_SECURITY_INFORMATION,
                                 &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != win::ERROR_SUCCESS) {
    return FailWithCode(args[0], rc);
  }
  std::printf("%s\n", win::DescribeSecurityDescriptor(sd).c_str());
  for (win::DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* p = nullptr;
    if (!win::GetAce(dacl, i, &p)) break;
    auto* ace = static_cast<win::ACCESS_ALLOWED_ACE*>(p);
    win::LPWSTR text = nullptr;
    std::string sid = "?";
    if (win::ConvertSidToStringSidW(&ace->SidStart, &text)) {
      sid = Narrow(text);
      win::LocalFree(text);
    }
    const char* name = SidName(sid);
    std::printf("%s 0x%08x flags 0x%02x %s%s%s%s\n",
                ace->Header.AceType == win::ACCESS_DENIED_ACE_TYPE ? "deny " : "allow", ace->Mask,
                ace->Header.AceFlags, sid.c_str(), name ? " (" : "", name ? name : "",
                name ? ")" : "");
  }
  win::LocalFree(sd);
  return 0;
}

}  // namespace winprefix
