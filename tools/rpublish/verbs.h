// The verbs of rpublish. Each takes the arguments after its name, prints its own --help, and
// returns the process exit status: 0 done, 1 the work failed (a file that cannot be read or
// written, a container that does not unpack, an index that does not load), 2 a usage error.
#pragma once

#include <string>
#include <vector>

namespace rpublish {

using Args = std::vector<std::string>;

int CmdCrc(const Args& args);
int CmdMd5(const Args& args);
int CmdPack(const Args& args);
int CmdUnpack(const Args& args);
int CmdIni(const Args& args);
int CmdRelease(const Args& args);

// True when args holds -h or --help.
bool WantsHelp(const Args& args);
// Prints "rpublish: " + message to stderr and returns 2.
int UsageError(const std::string& message);
// Prints "rpublish VERB: " + message to stderr and returns 1.
int Failure(const char* verb, const std::string& message);
// The Windows path through which the system's functions reach a host path.
std::u16string WindowsPathOf(const std::string& hostPath);
// Writes UTF-16 text to standard output as UTF-8.
void PrintUtf8(const std::u16string& text);

}  // namespace rpublish
