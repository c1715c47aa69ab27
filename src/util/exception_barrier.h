// The one place where exceptions stop: every operation of the objects handed across the ABI,
// every callback a C library calls and every thread body runs its work through
// ExceptionBarrier, so that an exception (memory that ran out, above all) becomes that
// operation's failure result instead of crossing into code that cannot take it.
#pragma once

#include <utility>

// Runs body() and returns its result; when body throws, returns onException instead.
template <class Result, class Body>
Result ExceptionBarrier(Result onException, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return onException;
  }
}
