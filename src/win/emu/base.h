// The emulation's handle table: every HANDLE the emulated machine hands out (files, find
// searches, events, threads, processes, mappings, snapshots) names one HandleObject in a
// process-wide table; CloseHandle drops the table's reference and the object releases what it
// holds when the last reference goes.
#pragma once

#include <memory>

#include "win/base.h"

namespace win {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
  // WAIT_OBJECT_0 when signalled within timeoutMs, WAIT_TIMEOUT, or WAIT_FAILED (with the
  // last error set) for objects that cannot be waited on. With a timeout of 0 it is called
  // under the handle table's lock: it must answer at once and use no handle function.
  virtual DWORD Wait(DWORD timeoutMs);
};

// Enters obj in the handle table and returns its new handle (never null or
// INVALID_HANDLE_VALUE).
HANDLE NewHandle(std::shared_ptr<HandleObject> obj);
// The object a handle names, or null (last error ERROR_INVALID_HANDLE) for a stale or
// foreign handle.
std::shared_ptr<HandleObject> LookupHandle(HANDLE h);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  auto obj = std::dynamic_pointer_cast<T>(LookupHandle(h));
  if (!obj) SetLastError(ERROR_INVALID_HANDLE);
  return obj;
}

}  // namespace win
