// rpublish ini: an index file as the client reads it.
#include <cstdio>
#include <string>

#include "formats/ini_file.h"
#include "verbs.h"

namespace rpublish {

int CmdIni(const Args& args) {
  if (rtool::WantsHelp(args)) {
    std::printf(
        "usage: rpublish ini FILE\n\n"
        "Loads FILE as the client loads \"uplive.svr\" and index files (in the machine's ANSI\n"
        "code page, at most 2 MiB) and prints in UTF-8 every section as a line [name] followed by\n"
        "its keys as lines key=value, names lower-cased as the client stores them, sections and\n"
        "keys in the order the client walks them. The text has no comment syntax: a line that is\n"
        "not a header or key=value ends the load. Exit status 1 when the load fails, after\n"
        "printing what was read before the failing line.\n");
    return 0;
  }
  rtool::VerbArgs a;
  if (!a.Parse(args, {})) return rtool::kExitUsage;
  if (a.Words().size() != 1) return rtool::UsageError("", "takes one FILE");
  const std::string& file = a.Words()[0];
  IniFile ini;
  std::u16string path = WindowsPathOf(file);
  int32_t loaded = ini.Load(path.c_str(), IniFile::kAnsi);
  for (const auto& [section, keys] : ini.Sections()) {
    PrintUtf8(u"[" + section + u"]\n");
    for (const auto& [key, value] : keys) PrintUtf8(key + u"=" + value + u"\n");
  }
  if (!loaded) {
    std::fflush(stdout);
    return rtool::Fail(file,
                       "did not load whole (unreadable, over 2 MiB, 2 bytes or fewer, no '[', or "
                       "a line that is neither a header nor key=value)");
  }
  return 0;
}

}  // namespace rpublish
