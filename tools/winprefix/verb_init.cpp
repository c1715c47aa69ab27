#include <cstdio>

#include "common/number.h"
#include "verbs.h"
#include "win/emu/prefix.h"

using win::DWORD;
using win::UINT;

namespace winprefix {

int CmdInit(const Args& args) {
  if (WantsHelp(args)) {
    std::printf(
        "usage: winprefix init [--windows 5.1|6.1|10.0] [--bits 32|64] [--acp N] [--user NAME]\n"
        "                      [--not-elevated] [--virtualized]\n\n"
        "Creates the prefix (or updates the facts of an existing one, keeping its files and\n"
        "registry): the Windows version (default 10.0), the native bits (default 64), the ANSI\n"
        "code page (default 936), the user name (default 'user') and whether that user is\n"
        "elevated (default yes), and whether the host programs run virtualized, as a legacy\n"
        "32-bit program without a manifest does (default no): then, on 6.0 and later, what a\n"
        "user who is not elevated writes to Program Files, the Windows folder or ProgramData\n"
        "without the right to goes to the user's AppData\\Local\\VirtualStore instead.\n");
    return 0;
  }
  win::MachineFacts facts;
  win::DefaultFactsFor("10.0", &facts);
  rtool::VerbArgs parsed;
  if (!parsed.Parse(args, {{"--windows", 1},
                           {"--bits", 1},
                           {"--acp", 1},
                           {"--user", 1},
                           {"--not-elevated", 0},
                           {"--virtualized", 0}}))
    return rtool::kExitUsage;
  if (!parsed.Words().empty()) return UsageError(parsed.Words()[0], "unexpected argument");
  // The last of an option given twice counts.
  auto last = [&](const char* name, const char* fallback) {
    const auto all = parsed.All(name);
    return all.empty() ? std::string(fallback) : all.back()[0];
  };
  const std::string version = last("--windows", "10.0");
  const std::string bitsText = last("--bits", "64");
  const std::string acpText = last("--acp", "936");
  const std::string user = last("--user", "user");
  const bool elevated = !parsed.Has("--not-elevated");
  int64_t acp = 0;
  if (bitsText != "32" && bitsText != "64") return UsageError(bitsText, "--bits takes 32 or 64");
  if (!rtool::ParseInteger(acpText, 1, 65535, &acp))
    return UsageError(acpText, "--acp takes a code page number (1 to 65535)");
  if (user.empty()) return UsageError("--user", "needs a name");
  if (!win::DefaultFactsFor(version, &facts))
    return UsageError(version, "unknown Windows version (5.1, 6.1 or 10.0)");
  const DWORD bits = bitsText == "32" ? 32 : 64;
  facts.nativeBits = bits;
  facts.ansiCodePage = static_cast<UINT>(acp);
  facts.userName = user;
  facts.elevated = elevated;
  facts.virtualization = parsed.Has("--virtualized");
  std::string error;
  std::string root = win::PrefixRoot();
  if (!win::InitPrefix(root, facts, &error)) {
    return Fail(root, error);
  }
  std::printf("prefix %s: Windows %u.%u (build %u), %u-bit, code page %u, user %s%s%s\n",
              root.c_str(), facts.majorVersion, facts.minorVersion, facts.buildNumber,
              facts.nativeBits, facts.ansiCodePage, facts.userName.c_str(),
              facts.elevated ? " (elevated)" : "", facts.virtualization ? ", virtualized" : "");
  return 0;
}

}  // namespace winprefix
