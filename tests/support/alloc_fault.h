// An allocation-failure seam for the test program: the program's global operator new and
// operator new[] (plain and nothrow forms, with their deletes over malloc/free) count the
// allocations of one thread while a ScopedAllocFault lives, and fail the n-th of them as memory
// that ran out does: std::bad_alloc from the plain forms, null from the nothrow ones.
//
// The replacement is the program's own definition, so it serves every allocation made by the
// program's code and by the static libraries linked into it; a shared object the program loads
// (dlopen of the built library) binds its operator new to the program's as well, since the
// program exports it. Only the thread that made the scope is counted: the threads of test
// servers and of the log writer allocate undisturbed. Link the test with rc_alloc_fault.
#pragma once

#include <cstddef>

namespace rctest {

class ScopedAllocFault {
 public:
  // Counts the calling thread's allocations from here on and fails the failAt-th (1 for the
  // next one); 0 only counts. One scope at a time per thread.
  explicit ScopedAllocFault(size_t failAt);
  ~ScopedAllocFault();
  ScopedAllocFault(const ScopedAllocFault&) = delete;
  ScopedAllocFault& operator=(const ScopedAllocFault&) = delete;

  // The allocations counted so far (the failed one included).
  size_t Count() const;
  // True once the failAt-th allocation was reached and failed.
  bool Hit() const { return failAt_ != 0 && Count() >= failAt_; }

 private:
  size_t failAt_;
};

}  // namespace rctest
