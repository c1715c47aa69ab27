// The verbs of rpublish. Each takes the arguments after its name, prints its own --help, and
// returns the process exit status: 0 done, 1 the work failed (a file that cannot be read or
// written, a container that does not unpack, an index that does not load), 2 a usage error.
#pragma once

#include <string>
#include <vector>

class IniFile;

namespace rpublish {

using Args = std::vector<std::string>;

int CmdCrc(const Args& args);
int CmdMd5(const Args& args);
int CmdPack(const Args& args);
int CmdUnpack(const Args& args);
int CmdIni(const Args& args);
int CmdRelease(const Args& args);
int CmdAnswer(const Args& args);
int CmdNginx(const Args& args);

// True when args holds -h or --help.
bool WantsHelp(const Args& args);
// Prints "rpublish: " + message to stderr and returns 2.
int UsageError(const std::string& message);
// Prints "rpublish VERB: " + message to stderr and returns 1.
int Failure(const char* verb, const std::string& message);
// The Windows path through which the system's functions reach a host path.
std::u16string WindowsPathOf(const std::string& hostPath);
// Writes bytes to a Windows path anew, making its folders; false when that failed.
bool WriteWholeFile(const std::u16string& path, const std::string& bytes);
// Reads the version facts of the tree at the Windows path out into *info (nothing when the
// file is absent); false with *error set when it is there but unreadable.
bool LoadVrsInfo(const std::u16string& out, IniFile* info, std::string* error);
// Writes info back as the tree's version facts, then the answer file its roll-out and channels
// give, each replacing the old file in one step; false with *error set when that failed.
bool SaveVrsInfoAndAnswer(const std::u16string& out, const IniFile& info, std::string* error);
// Writes UTF-16 text to standard output as UTF-8.
void PrintUtf8(const std::u16string& text);

}  // namespace rpublish
