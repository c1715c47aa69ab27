#include "support/alloc_fault.h"

#include <cstdlib>
#include <new>

namespace {

// The calling thread's scope: allocations counted and the one to fail (0: none). Plain
// thread-local integers, so that counting allocates nothing itself.
struct FaultState {
  bool armed = false;
  size_t count = 0;
  size_t failAt = 0;
};
thread_local FaultState t_fault;

// True when this allocation is to fail.
bool TakeFault() noexcept {
  FaultState& state = t_fault;
  if (!state.armed) return false;
  ++state.count;
  return state.count == state.failAt;
}

void* Allocate(std::size_t size) noexcept {
  if (TakeFault()) return nullptr;
  return std::malloc(size ? size : 1);
}

void* AllocateOrThrow(std::size_t size) {
  if (void* block = Allocate(size)) return block;
  throw std::bad_alloc();
}

}  // namespace

namespace rctest {

ScopedAllocFault::ScopedAllocFault(size_t failAt) : failAt_(failAt) {
  t_fault.count = 0;
  t_fault.failAt = failAt;
  t_fault.armed = true;
}

ScopedAllocFault::~ScopedAllocFault() {
  t_fault.armed = false;
  t_fault.failAt = 0;
}

size_t ScopedAllocFault::Count() const { return t_fault.count; }

}  // namespace rctest

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
