// rpublish crc and md5: the checksum texts an index or a version answer carries for a file.
#include <cstdio>
#include <string>

#include "formats/checksum.h"
#include "verbs.h"
#include "win/text.h"

namespace rpublish {

int CmdCrc(const Args& args) {
  if (rtool::WantsHelp(args)) {
    std::printf(
        "usage: rpublish crc FILE [--hex]\n\n"
        "Prints the CRC-32 of FILE's bytes alone on one line: in the item form of the indexes\n"
        "(unsigned decimal, as the \"C\" values of sub-indexes carry it), or with --hex in the\n"
        "container form (eight lower-case hexadecimal digits, as the version answer carries the\n"
        "top index's checksum).\n");
    return 0;
  }
  rtool::VerbArgs a;
  if (!a.Parse(args, {{"--hex", 0}})) return rtool::kExitUsage;
  if (a.Words().size() != 1) return rtool::UsageError("", "takes one FILE");
  const std::string& file = a.Words()[0];
  const bool hex = a.Has("--hex");
  uint32_t crc = 0;
  std::u16string path = WindowsPathOf(file);
  if (!FileCrc32(path.c_str(), &crc)) return rtool::Fail(file, "cannot be read");
  PrintUtf8((hex ? ContainerCrcText(crc) : ItemCrcText(crc)) + u"\n");
  return 0;
}

int CmdMd5(const Args& args) {
  if (rtool::WantsHelp(args)) {
    std::printf(
        "usage: rpublish md5 FILE [--name NAME]\n\n"
        "Prints the named-file MD5 text of FILE alone on one line: the MD5 of the text made of\n"
        "FILE's MD5 text followed by NAME, lower-cased, in the machine's ANSI code page. This is\n"
        "the \"m\" value an index carries for a sub-index stored under NAME. NAME defaults to\n"
        "FILE's own file name.\n");
    return 0;
  }
  rtool::VerbArgs a;
  if (!a.Parse(args, {{"--name", 1}})) return rtool::kExitUsage;
  if (a.Words().size() != 1) return rtool::UsageError("", "takes one FILE");
  const std::string& file = a.Words()[0];
  const auto names = a.All("--name");
  const bool haveName = !names.empty();
  const std::string name = haveName ? names.back()[0] : std::string();
  std::u16string path = WindowsPathOf(file);
  std::u16string wideName =
      haveName ? win::Utf8ToUtf16(name) : path.substr(path.find_last_of(u'\\') + 1);
  std::u16string text;
  if (!FileMd5Text(path.c_str(), wideName.c_str(), &text))
    return rtool::Fail(file, "cannot be read");
  PrintUtf8(text + u"\n");
  return 0;
}

}  // namespace rpublish
