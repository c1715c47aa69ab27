// The verbs of rpublish. Each takes the arguments after its name, prints its own --help, and
// returns the process exit status: 0 done, 1 the work failed (a file that cannot be read or
// written, a container that does not unpack, an index that does not load), 2 a usage error.
// Their messages take the tool's one form (common/tool.h): "rpublish VERB: WHAT: WHY".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/tool.h"

class IniFile;

namespace rpublish {

using rtool::Args;

// The arguments of release and answer, for the usage lines.
inline constexpr const char* kReleaseArguments =
    "SRC OUT [--channel rmobile|index_apk] [--try N] [--level L] [--index-name NAME] "
    "[--version V] [--sign KEY [--expires DAYS]]";
inline constexpr const char* kAnswerArguments =
    "OUT [--rollout-program F] [--rollout-package F] [--switch-program 0|1] "
    "[--switch-package 0|1]";

int CmdCrc(const Args& args);
int CmdMd5(const Args& args);
int CmdPack(const Args& args);
int CmdUnpack(const Args& args);
int CmdIni(const Args& args);
int CmdRelease(const Args& args);
int CmdAnswer(const Args& args);
int CmdNginx(const Args& args);
int CmdKeygen(const Args& args);
int CmdVerify(const Args& args);

// The last value given for the option name, when there is one, into *value: a whole number
// from min to max; false after a usage error ("VALUE: NAME takes a whole number from MIN to
// MAX") otherwise.
bool IntegerOption(const rtool::VerbArgs& args, const char* name, int64_t min, int64_t max,
                   int64_t* value);
// The Windows path through which the system's functions reach a host path.
std::u16string WindowsPathOf(const std::string& hostPath);
// The host path of a Windows path (one that WindowsPathOf gave included), for what the verbs
// print; the Windows path itself when it has none.
std::string HostPathOf(const std::u16string& windowsPath);
// Writes bytes to a Windows path anew, making its folders; false when that failed.
bool WriteWholeFile(const std::u16string& path, const std::string& bytes);
// Reads the version facts of the tree at the Windows path out into *info (nothing when the
// file is absent); false with *error set when it is there but unreadable.
bool LoadVrsInfo(const std::u16string& out, IniFile* info, std::string* error);
// Writes info back as the tree's version facts, then the answer file its roll-out and channels
// give, each replacing the old file in one step; false with *error set when that failed.
bool SaveVrsInfoAndAnswer(const std::u16string& out, const IniFile& info, std::string* error);
// Reads a whole file at a Windows path of at most limit bytes; false with *error set otherwise
// ("cannot be read", or too large).
bool ReadFileBytes(const std::u16string& path, uint64_t limit, std::unique_ptr<uint8_t[]>* bytes,
                   size_t* size, std::string* error);
// Writes UTF-16 text to standard output as UTF-8.
void PrintUtf8(const std::u16string& text);

}  // namespace rpublish
