#include "win/emu/com.h"

#include <atomic>
#include <cstdlib>

#include "win/emu/sync_internal.h"

namespace win {

namespace {

std::atomic<int> g_failNextAllocs{0};

}  // namespace

LPVOID CoTaskMemAlloc(SIZE_T bytes) {
  if (detail::TakeInjectedFailure(g_failNextAllocs)) return nullptr;
  return std::malloc(bytes ? bytes : 1);
}

LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes) {
  if (block && bytes == 0) {
    std::free(block);
    return nullptr;
  }
  if (detail::TakeInjectedFailure(g_failNextAllocs)) return nullptr;
  return std::realloc(block, bytes ? bytes : 1);
}

void CoTaskMemFree(LPVOID block) { std::free(block); }

void FailNextCoTaskMemAllocs(int count) { g_failNextAllocs.store(count > 0 ? count : 0); }

}  // namespace win
