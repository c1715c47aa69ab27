// A small shared library for the module tests: it links the platform layer, so it can tell
// which module it is, and exports two functions to look up.
#include "win/module.h"

extern "C" __attribute__((visibility("default"))) void* RcFixtureThisModule() {
  return win::ThisModule();
}
extern "C" __attribute__((visibility("default"))) int RcFixtureAnswer() { return 42; }
