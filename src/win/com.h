// The COM task allocator: memory that crosses a module boundary (a buffer one module hands to
// another, which gives it back through CoTaskMemFree). Thread-safe.
#pragma once

#include "win/base.h"

namespace win {

// A block of at least bytes bytes (a usable block for 0), or null when memory is short.
LPVOID CoTaskMemAlloc(SIZE_T bytes);
// Resizes a block (null: allocates); null when memory is short, the old block then intact.
// bytes 0 with a block frees it and returns null.
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes);
// Frees a block of CoTaskMemAlloc or CoTaskMemRealloc; null is ignored.
void CoTaskMemFree(LPVOID block);

}  // namespace win
