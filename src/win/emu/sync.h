// What only the emulated machine's kernel objects have: a look at a named event that does not
// hold it, and failure seams.
//
// A named object is one small file under the prefix's objects/ folder, shared-mapped for its
// state, with a shared flock held by every process that has a handle: the object exists while a
// lock is held, and the kernel drops the lock of a process that dies.
#pragma once

#include <string>

#include "win/sync.h"

namespace win {

// What the layer knows of a named event, for tools and tests. Looking does not keep the event
// alive and does not change its state.
struct NamedEventInfo {
  bool exists = false;   // some process holds a handle to an object of that name
  bool isEvent = false;  // the object is an event (false: another kind of object)
  bool manualReset = false;
  bool signalled = false;
  bool hasDescriptor = false;  // a security descriptor was given at creation
  std::string descriptorText;  // DescribeSecurityDescriptor of it (win/security.h)
};
// False with the last error set (ERROR_INVALID_PARAMETER, ERROR_PATH_NOT_FOUND...) when the
// name cannot name an object; true otherwise, *info telling what is there.
bool InspectNamedEvent(LPCWSTR name, NamedEventInfo* info);

// Test seams: the next count calls of CreateEventW / CreateThread fail with
// ERROR_NOT_ENOUGH_MEMORY, so callers' failure paths can be reached. 0 clears.
void FailNextCreateEvents(int count);
void FailNextCreateThreads(int count);

}  // namespace win
