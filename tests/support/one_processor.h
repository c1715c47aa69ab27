// Runs the calling thread on one processor for a scope, as a one-processor machine would.
#pragma once

#include <sched.h>

namespace rctest {

class ScopedOneProcessor {
 public:
  ScopedOneProcessor() {
    m_saved = ::sched_getaffinity(0, sizeof m_before, &m_before) == 0;
    if (!m_saved) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &m_before)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    m_set = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~ScopedOneProcessor() {
    if (m_set) ::sched_setaffinity(0, sizeof m_before, &m_before);
  }
  ScopedOneProcessor(const ScopedOneProcessor&) = delete;
  ScopedOneProcessor& operator=(const ScopedOneProcessor&) = delete;

  // Whether the thread now runs on one processor.
  bool Active() const { return m_set; }

 private:
  cpu_set_t m_before;
  bool m_saved = false;
  bool m_set = false;
};

}  // namespace rctest
