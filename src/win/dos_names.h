// The names Windows keeps for its devices, for the layer's path rules and for the code that
// decides which names may reach the file system.
#pragma once

#include <string_view>

namespace win {

enum class DosDevice {
  kNone,   // an ordinary name
  kNul,    // NUL: the null device
  kOther,  // CON, PRN, AUX, COMn, LPTn
};

// The device a file or folder name stands for in a path that is not written "\\?\...": its part
// before the first dot, without the blanks before that dot, is CON, PRN, AUX, NUL, or COM or
// LPT with one digit (0-9, or the superscripts U+00B9, U+00B2 and U+00B3, which Windows counts
// as digits), in any case, whatever extension follows and whatever folder holds it.
DosDevice DosDeviceOf(std::u16string_view name);

}  // namespace win
