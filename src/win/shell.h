// The shell of the emulated machine: special folders, ShellExecuteW, SHChangeNotify.
#pragma once

#include "win/base.h"

namespace win {

// Creates the folders a fresh installation of the prefix's Windows version has; TRUE when
// they all exist afterwards.
BOOL ShellCreateDefaultFolders();

}  // namespace win
