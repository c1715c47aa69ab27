// rpublish: builds what the update servers serve from release files.
#include <cstdio>
#include <string>

#include "common/number.h"
#include "common/tool.h"
#include "verbs.h"
#include "win/emu/prefix.h"
#include "win/text.h"

namespace rpublish {

bool IntegerOption(const rtool::VerbArgs& args, const char* name, int64_t min, int64_t max,
                   int64_t* value) {
  const auto given = args.All(name);
  if (given.empty()) return true;
  const std::string& text = given.back()[0];
  if (rtool::ParseInteger(text, min, max, value)) return true;
  rtool::UsageError(text, std::string(name) + " takes a whole number from " + std::to_string(min) +
                              " to " + std::to_string(max));
  return false;
}

std::u16string WindowsPathOf(const std::string& hostPath) {
  std::u16string path = win::HostToWindowsPath(hostPath);
  // Deep release folders are common: lift the Windows length limit for them.
  if (path.size() >= 260) path = u"\\\\?\\" + path;
  return path;
}

std::string HostPathOf(const std::u16string& windowsPath) {
  const std::u16string_view longPrefix = u"\\\\?\\";
  std::u16string path = windowsPath;
  if (path.rfind(longPrefix, 0) == 0) path.erase(0, longPrefix.size());
  std::string host;
  win::DWORD error = 0;
  if (win::WindowsToHostPath(path.c_str(), &host, &error)) return host;
  return win::Utf16ToUtf8(windowsPath);
}

void PrintUtf8(const std::u16string& text) {
  std::string bytes = win::Utf16ToUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

namespace {

// Every verb answers --help itself with the text that tells its rules.
const rtool::Verb kVerbs[] = {
    {"crc", "FILE [--hex]", "print the CRC-32 text of a file (an index's item form, or --hex)",
     CmdCrc, true},
    {"md5", "FILE [--name NAME]", "print the named-file MD5 text of a file", CmdMd5, true},
    {"pack", "IN OUT [--level N]", "compress a file into a container", CmdPack, true},
    {"unpack", "IN OUT", "unpack a container as the client does", CmdUnpack, true},
    {"ini", "FILE", "read an index file as the client does and print its sections", CmdIni, true},
    {"release", kReleaseArguments,
     "publish a folder of release files as the server tree of a channel", CmdRelease, true},
    {"answer", kAnswerArguments, "write the tree's version-check answer with a roll-out, as a file",
     CmdAnswer, true},
    {"nginx", "OUT [--listen ADDR]... [--server-name NAME] [--answer-only]",
     "print an nginx server block that serves the tree, answer included", CmdNginx, true},
    {"keygen", "BASE", "make a key pair for signing releases: BASE.key and BASE.pub", CmdKeygen,
     true},
    {"verify", "OUT|URL --key PUB [--at SECONDS]",
     "check a published tree end to end against the public key, as a client would", CmdVerify,
     true},
};

const rtool::GlobalOption kOptions[] = {
    {"--prefix", "DIR", "the machine whose ANSI code page names and index texts are read in",
     [](const std::string& dir) { win::SetPrefixRoot(dir); }},
};

const rtool::Tool kTool = {
    "rpublish",
    "Builds what the update servers serve. Files are host paths. The machine whose ANSI code\n"
    "page names and index texts are read in is DIR, else the prefix named by WIN_PREFIX, else\n"
    "~/.winprefix (code page 936 when it does not exist).",
    kOptions,
    kVerbs,
    "Exit status: 0 done, 1 the work failed, 2 a usage error.",
};

}  // namespace
}  // namespace rpublish

int main(int argc, char** argv) { return rtool::RunTool(rpublish::kTool, argc, argv); }
