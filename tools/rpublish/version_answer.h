// The version-check answer of a published tree, shared by rpublish (which writes it as the static
// file that any HTTP server hands out for the version check's POST) and rserver (which builds
// the same bytes for every request).
//
// The answer text is an INI document: section "common" with the roll-out switches and
// fractions (s, r for the program files, p, fr for the package set) and, per published channel,
// the index name and container CRC that "vrsinfo.ini" records (v, c). The answer frames the zlib
// stream of that text: 02 and the 16-bit length (bytes the client does not check), the CRC-32 of
// everything from offset 8, the zero flag, ten zero bytes, the stream.
#pragma once

#include <cstdint>
#include <string>

#include "common/tool.h"
#include "formats/ini_file.h"

namespace rpublish {

// Beside the channels' folders at the top of a published tree.
inline constexpr const char16_t* kVrsInfoName = u"vrsinfo.ini";   // per channel: v, c, try, version
inline constexpr const char16_t* kAnswerName = u"vrsanswer.dat";  // the framed answer

// Who takes part in an update: a fraction of the machines per channel ("1": all of them), and a
// switch that makes the fraction count (-1: 1 when the fraction is not "1", else 0).
struct Rollout {
  std::string program = "1";
  std::string package = "1";
  int switchProgram = -1;
  int switchPackage = -1;

  // The switches with their defaults applied.
  int ProgramSwitch() const;
  int PackageSwitch() const;
};

// The roll-out options, each with one value, for a verb's VerbArgs::Parse.
#define RPUBLISH_ROLLOUT_OPTIONS                                                 \
  {"--rollout-program", 1}, {"--rollout-package", 1}, {"--switch-program", 1}, { \
    "--switch-package", 1                                                        \
  }
// Applies the roll-out options that args holds, the last of each counting; false after a usage
// error ("VALUE: NAME takes ...") when a value is not a fraction from 0 to 1 (such as 0.25) or
// a switch (0 or 1), with *rollout then partly changed.
bool ApplyRolloutOptions(const rtool::VerbArgs& args, Rollout* rollout);
// The options' lines for a --help text.
const char* RolloutHelp();

// The roll-out that "vrsinfo.ini" keeps in its "common" section (defaults for values absent or
// out of range), and the same written back.
Rollout StoredRollout(const IniFile& info);
void StoreRollout(const Rollout& rollout, IniFile* info);

// The answer text for a roll-out and the channels of info (none when info is null), narrow text
// in the machine's ANSI code page.
std::string AnswerText(const Rollout& rollout, const IniFile* info);
// The framed answer around the zlib stream of text.
std::string FrameAnswer(const std::string& text);

}  // namespace rpublish
