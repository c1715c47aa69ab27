// What only the emulated machine's registry has: its store in the prefix and a failure seam.
//
// The registry lives in one SQLite file in the prefix ("registry.db"), shared by every process
// of the machine: each call is one transaction. Elevation is the prefix's Facts().elevated.
// ERROR_BADDB answers a file that is not a registry store, ERROR_REGISTRY_IO_FAILED a store that
// cannot be opened, read or written.
#pragma once

#include "win/registry.h"

namespace win {

// Creates the prefix's registry store with the keys of a fresh installation, or brings an
// existing store up to date with the machine facts (the Windows version values); keys and values
// already there are kept. TRUE when the store is usable afterwards; FALSE for a file that is not
// a registry store or a store that cannot be written (an existing file is never replaced).
BOOL RegInitStore();

// Test seam: after `skip` more calls that change the store have succeeded, the next `count` such
// calls fail with `code` and change nothing (calls that only read, or open an existing key, do
// not count). A count of 0 clears it. Affects this process only.
void RegFailNextWrites(DWORD count, LONG code, DWORD skip = 0);

}  // namespace win
