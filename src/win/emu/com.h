// The emulated machine's task allocator: its failure seam.
#pragma once

#include "win/com.h"

namespace win {

// Test seam: the next count calls of CoTaskMemAlloc and CoTaskMemRealloc fail as if memory
// were short. 0 clears.
void FailNextCoTaskMemAllocs(int count);

}  // namespace win
