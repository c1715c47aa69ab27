// The COM task allocator.
#include "win/native/sdk.h"

namespace win {

LPVOID CoTaskMemAlloc(SIZE_T bytes) { return ::CoTaskMemAlloc(bytes); }
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes) { return ::CoTaskMemRealloc(block, bytes); }
void CoTaskMemFree(LPVOID block) { ::CoTaskMemFree(block); }

}  // namespace win
