// The project's lock: the layer's critical section, annotated for clang's thread-safety
// analysis (util/thread_annotations.h), and a guard that holds it for a scope. Every lock of
// the subsystems is one of these, so that a clang build checks each guarded field.
//
// The section underneath is recursive, but the analysis takes RLock as a plain exclusive lock:
// code here never enters one it already holds (a function that needs it held says REQUIRES).
#pragma once

#include "util/thread_annotations.h"
#include "win/sync.h"

class CAPABILITY("lock") RLock {
 public:
  RLock() noexcept { win::InitializeCriticalSection(&m_section); }
  // REQUIRES: no thread holds the lock.
  ~RLock() { win::DeleteCriticalSection(&m_section); }
  RLock(const RLock&) = delete;
  RLock& operator=(const RLock&) = delete;

  void Acquire() ACQUIRE() { win::EnterCriticalSection(&m_section); }
  void Release() RELEASE() { win::LeaveCriticalSection(&m_section); }
  // Takes the lock when no other thread holds it; false (not taken) when one does.
  bool TryAcquire() TRY_ACQUIRE(true) { return win::TryEnterCriticalSection(&m_section) != 0; }
  // Tells the analysis that the calling thread holds the lock where it cannot see so: in a
  // lambda that runs within the holder's scope (ExceptionBarrier's body, say). Checks nothing.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  win::CRITICAL_SECTION m_section;
};

// Holds a lock from its construction to the end of its scope.
class SCOPED_CAPABILITY RLockGuard {
 public:
  explicit RLockGuard(RLock& lock) ACQUIRE(lock) : m_lock(lock) { m_lock.Acquire(); }
  ~RLockGuard() RELEASE() { m_lock.Release(); }
  RLockGuard(const RLockGuard&) = delete;
  RLockGuard& operator=(const RLockGuard&) = delete;

 private:
  RLock& m_lock;
};
