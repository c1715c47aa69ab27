// The stop watch both targets share: one watch at a time, called under a lock so that its
// owner never goes while a call is under way.
#include <mutex>

#include "target.h"

namespace rhost {

namespace {

std::mutex g_lock;
void (*g_onStop)(void*) = nullptr;
void* g_ctx = nullptr;

}  // namespace

StopWatch::StopWatch(void (*onStop)(void*), void* ctx) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_onStop = onStop;
  g_ctx = ctx;
}

StopWatch::~StopWatch() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_onStop = nullptr;
  g_ctx = nullptr;
}

bool detail::CallStopWatch() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_onStop) return false;
  g_onStop(g_ctx);
  return true;
}

}  // namespace rhost
