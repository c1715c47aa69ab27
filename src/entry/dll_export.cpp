// The library's one export.
#include "entry/factory.h"
#include "usage/tally_client.h"
#include "util/exception_barrier.h"
#include "win/module.h"

// Reports the module load (once per process, whatever iid turns out to be), then creates the
// object iid names. Nothing thrown inside leaves: a failed report changes nothing for the
// host, and a failed creation answers null.
extern "C" __attribute__((visibility("default"))) void* DllQueryInterface(
    const GUID& iid) noexcept {
  ExceptionBarrier(false, [] {
    ProcessModuleLoadReporter().Report(win::ThisModule());
    return true;
  });
  return ExceptionBarrier<void*>(nullptr, [&iid] { return CreateObjectFor(iid); });
}
