// rpublish: builds what the update servers serve from release files.
#include <cstdio>
#include <exception>
#include <string>

#include "verbs.h"
#include "win/prefix.h"
#include "win/text.h"

namespace rpublish {

bool WantsHelp(const Args& args) {
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return true;
  return false;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "rpublish: %s\n", message.c_str());
  return 2;
}

int Failure(const char* verb, const std::string& message) {
  std::fprintf(stderr, "rpublish %s: %s\n", verb, message.c_str());
  return 1;
}

std::u16string WindowsPathOf(const std::string& hostPath) {
  std::u16string path = win::HostToWindowsPath(hostPath);
  // Deep release folders are common: lift the Windows length limit for them.
  if (path.size() >= 260) path = u"\\\\?\\" + path;
  return path;
}

void PrintUtf8(const std::u16string& text) {
  std::string bytes = win::Utf16ToUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

namespace {

struct Verb {
  const char* name;
  int (*run)(const Args&);
  const char* summary;
};

const Verb kVerbs[] = {
    {"crc", CmdCrc, "print the CRC-32 text of a file (an index's item form, or --hex)"},
    {"md5", CmdMd5, "print the named-file MD5 text of a file"},
    {"pack", CmdPack, "compress a file into a container"},
    {"unpack", CmdUnpack, "unpack a container as the client does"},
    {"ini", CmdIni, "read an index file as the client does and print its sections"},
    {"release", CmdRelease, "publish a folder of release files as the server tree of a channel"},
    {"answer", CmdAnswer, "write the tree's version-check answer with a roll-out, as a file"},
    {"nginx", CmdNginx, "print an nginx server block that serves the tree, answer included"},
};

void PrintHelp() {
  std::printf(
      "usage: rpublish [--prefix DIR] VERB [ARGS...]\n\n"
      "Builds what the update servers serve. Files are host paths. The machine whose ANSI code\n"
      "page names and index texts are read in is DIR, else the prefix named by WIN_PREFIX, else\n"
      "~/.winprefix (code page 936 when it does not exist). 'rpublish VERB --help' tells more.\n\n"
      "verbs:\n");
  for (const Verb& v : kVerbs) std::printf("  %-8s %s\n", v.name, v.summary);
  std::printf("\nExit status: 0 done, 1 the work failed, 2 usage error.\n");
}

}  // namespace
}  // namespace rpublish

int main(int argc, char** argv) {
  using namespace rpublish;
  int i = 1;
  while (i < argc) {
    std::string a = argv[i];
    if (a == "--prefix") {
      if (i + 1 >= argc) return UsageError("--prefix needs a folder");
      win::SetPrefixRoot(argv[i + 1]);
      i += 2;
    } else if (a.rfind("--prefix=", 0) == 0) {
      win::SetPrefixRoot(a.substr(9));
      ++i;
    } else if (a == "-h" || a == "--help") {
      PrintHelp();
      return 0;
    } else {
      break;
    }
  }
  if (i >= argc) {
    PrintHelp();
    return 2;
  }
  std::string verb = argv[i];
  Args args(argv + i + 1, argv + argc);
  for (const Verb& v : kVerbs) {
    if (verb != v.name) continue;
    try {
      return v.run(args);
    } catch (const std::exception& e) {
      return Failure(v.name, e.what());
    }
  }
  return UsageError("unknown verb '" + verb + "' (see rpublish --help)");
}
