// rpublish crc and md5: the checksum texts an index or a version answer carries for a file.
#include <cstdio>
#include <string>

#include "formats/checksum.h"
#include "verbs.h"
#include "win/text.h"

namespace rpublish {

int CmdCrc(const Args& args) {
  if (WantsHelp(args)) {
    std::printf(
        "usage: rpublish crc FILE [--hex]\n\n"
        "Prints the CRC-32 of FILE's bytes alone on one line: in the item form of the indexes\n"
        "(unsigned decimal, as the \"C\" values of sub-indexes carry it), or with --hex in the\n"
        "container form (eight lower-case hexadecimal digits, as the version answer carries the\n"
        "top index's checksum).\n");
    return 0;
  }
  std::string file;
  bool hex = false;
  for (const auto& a : args) {
    if (a == "--hex") {
      hex = true;
    } else if (!a.empty() && a[0] == '-') {
      return UsageError("crc: unknown option '" + a + "'");
    } else if (file.empty()) {
      file = a;
    } else {
      return UsageError("crc takes one FILE");
    }
  }
  if (file.empty()) return UsageError("crc needs a FILE (see rpublish crc --help)");
  uint32_t crc = 0;
  std::u16string path = WindowsPathOf(file);
  if (!FileCrc32(path.c_str(), &crc)) return Failure("crc", "cannot read " + file);
  PrintUtf8((hex ? ContainerCrcText(crc) : ItemCrcText(crc)) + u"\n");
  return 0;
}

int CmdMd5(const Args& args) {
  if (WantsHelp(args)) {
    std::printf(
        "usage: rpublish md5 FILE [--name NAME]\n\n"
        "Prints the named-file MD5 text of FILE alone on one line: the MD5 of the text made of\n"
        "FILE's MD5 text followed by NAME, lower-cased, in the machine's ANSI code page. This is\n"
        "the \"m\" value an index carries for a sub-index stored under NAME. NAME defaults to\n"
        "FILE's own file name.\n");
    return 0;
  }
  std::string file, name;
  bool haveName = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--name") {
      if (i + 1 >= args.size()) return UsageError("md5: --name needs a NAME");
      name = args[++i];
      haveName = true;
    } else if (!a.empty() && a[0] == '-') {
      return UsageError("md5: unknown option '" + a + "'");
    } else if (file.empty()) {
      file = a;
    } else {
      return UsageError("md5 takes one FILE");
    }
  }
  if (file.empty()) return UsageError("md5 needs a FILE (see rpublish md5 --help)");
  std::u16string path = WindowsPathOf(file);
  std::u16string wideName = haveName ? win::Utf8ToUtf16(name)
                                     : path.substr(path.find_last_of(u'\\') + 1);
  std::u16string text;
  if (!FileMd5Text(path.c_str(), wideName.c_str(), &text))
    return Failure("md5", "cannot read " + file);
  PrintUtf8(text + u"\n");
  return 0;
}

}  // namespace rpublish
