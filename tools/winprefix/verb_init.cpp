#include <cstdio>
#include <cstdlib>

#include "verbs.h"
#include "win/prefix.h"

using win::DWORD;
using win::UINT;

namespace winprefix {

int CmdInit(const Args& args) {
  if (WantsHelp(args)) {
    std::printf(
        "usage: winprefix init [--windows 5.1|6.1|10.0] [--bits 32|64] [--acp N] [--user NAME]\n"
        "                      [--not-elevated]\n\n"
        "Creates the prefix (or updates the facts of an existing one, keeping its files and\n"
        "registry): the Windows version (default 10.0), the native bits (default 64), the ANSI\n"
        "code page (default 936), the user name (default 'user') and whether that user is\n"
        "elevated (default yes).\n");
    return 0;
  }
  win::MachineFacts facts;
  win::DefaultFactsFor("10.0", &facts);
  std::string version = "10.0";
  DWORD bits = 64;
  UINT acp = 936;
  std::string user = "user";
  bool elevated = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--windows") {
      if (!value(&version)) return UsageError("--windows needs a version");
    } else if (a == "--bits") {
      if (!value(&v) || (v != "32" && v != "64")) return UsageError("--bits takes 32 or 64");
      bits = static_cast<DWORD>(std::atoi(v.c_str()));
    } else if (a == "--acp") {
      if (!value(&v) || std::atoi(v.c_str()) <= 0) return UsageError("--acp takes a code page number");
      acp = static_cast<UINT>(std::atoi(v.c_str()));
    } else if (a == "--user") {
      if (!value(&user) || user.empty()) return UsageError("--user needs a name");
    } else if (a == "--not-elevated") {
      elevated = false;
    } else {
      return UsageError("init: unknown argument '" + a + "'");
    }
  }
  if (!win::DefaultFactsFor(version, &facts))
    return UsageError("init: unknown Windows version '" + version + "' (5.1, 6.1 or 10.0)");
  facts.nativeBits = bits;
  facts.ansiCodePage = acp;
  facts.userName = user;
  facts.elevated = elevated;
  std::string error;
  std::string root = win::PrefixRoot();
  if (!win::InitPrefix(root, facts, &error)) {
    std::fprintf(stderr, "winprefix init: %s\n", error.c_str());
    return 1;
  }
  std::printf("prefix %s: Windows %u.%u (build %u), %u-bit, code page %u, user %s%s\n", root.c_str(),
              facts.majorVersion, facts.minorVersion, facts.buildNumber, facts.nativeBits,
              facts.ansiCodePage, facts.userName.c_str(), facts.elevated ? " (elevated)" : "");
  return 0;
}

}  // namespace winprefix
