// The registry of the emulated machine (a SQLite store in the prefix).
#pragma once

#include "win/base.h"

namespace win {

// Creates the prefix's registry store with the keys of a fresh installation; TRUE when it
// exists afterwards.
BOOL RegInitStore();

}  // namespace win
