#include "util/work_ahead.h"

#include <algorithm>
#include <new>

#include "util/exception_barrier.h"
#include "win/sysinfo.h"

namespace {

uint32_t UsableProcessors() {
  win::SYSTEM_INFO info{};
  win::GetSystemInfo(&info);
  return std::max<uint32_t>(1, info.dwNumberOfProcessors);
}

// How often a caller looks at the item it waits for before it sleeps: an item's work is
// usually over within a few microseconds, sooner than a sleep and a wake-up.
constexpr int kCallerSpins = 200;

RAheadRule PerProcessorRule(size_t window, uint32_t maxWorkers) {
  RAheadRule rule;
  rule.window = window;
  rule.workers = maxWorkers;
  return rule;
}

}  // namespace

RWorkAhead::RWorkAhead(size_t count, const RAheadRule& rule, Work work, void* context,
                       const uint64_t* sizes) noexcept
    : m_count(count), m_rule(rule), m_work(work), m_context(context) {
  m_rule.window = std::max<size_t>(1, m_rule.window);
  Begin(count, rule.workers, sizes);
}

RWorkAhead::RWorkAhead(size_t count, size_t window, uint32_t maxWorkers, Work work,
                       void* context) noexcept
    : RWorkAhead(count, PerProcessorRule(window, maxWorkers), work, context) {}

void RWorkAhead::Begin(size_t count, uint32_t workers, const uint64_t* sizes) noexcept {
  m_done.reset(new (std::nothrow) std::atomic<char>[count]);
  if (!m_done) return;
  for (size_t i = 0; i < count; ++i) m_done[i].store(0, std::memory_order_relaxed);
  size_t wanted = std::min<size_t>(workers, count);
  if (m_rule.perProcessor) {
    // The caller counts as one of the processors, and does one item at least.
    wanted = std::min<size_t>({wanted, UsableProcessors() - 1, count > 1 ? count - 1 : 0});
  }
  if (wanted == 0) return;
  if (m_rule.bytes > 0) {
    m_bytesBefore.reset(new (std::nothrow) uint64_t[count + 1]);
    if (!m_bytesBefore) return;
    m_bytesBefore[0] = 0;
    for (size_t i = 0; i < count; ++i)
      m_bytesBefore[i + 1] = m_bytesBefore[i] + (sizes ? sizes[i] : 0);
  }
  // The layer's calls may throw when memory runs out: that leaves the items to the caller, or
  // to the workers already running.
  const auto event = [] {
    return ExceptionBarrier(win::HANDLE{nullptr}, [] {
      return win::CreateEventW(nullptr, win::FALSE, win::FALSE, nullptr);
    });
  };
  m_worker.reset(new (std::nothrow) Worker[wanted]);
  m_waiting = new (std::nothrow) bool[wanted]();
  m_ready.Reset(event());
  if (!m_worker || !m_waiting || !m_ready.Valid()) return;
  for (size_t i = 0; i < wanted; ++i) {
    Worker& worker = m_worker[i];
    worker.owner = this;
    worker.wake.Reset(event());
    if (!worker.wake.Valid()) break;
    worker.thread.Reset(ExceptionBarrier(win::HANDLE{nullptr}, [&] {
      return win::CreateThread(nullptr, 0, &RWorkAhead::WorkerMain, &worker, 0, nullptr);
    }));
    if (!worker.thread.Valid()) {
      worker.wake.Reset();
      break;
    }
    ++m_workers;
  }
}

RWorkAhead::~RWorkAhead() {
  Stop();
  delete[] m_waiting;
}

win::DWORD RWorkAhead::WorkerMain(void* worker) {
  Worker* self = static_cast<Worker*>(worker);
  self->owner->RunWorker(self);
  return 0;
}

bool RWorkAhead::Admits(size_t next, size_t taken) const noexcept {
  if (next >= m_count || next >= taken + m_rule.window) return false;
  if (!m_bytesBefore || next <= taken) return true;
  return m_bytesBefore[next + 1] - m_bytesBefore[taken] <= m_rule.bytes;
}

size_t RWorkAhead::FirstOpen(size_t next) const noexcept { return std::max(next, m_taken.load()); }

size_t RWorkAhead::Claim() noexcept {
  size_t next = m_next.load();
  for (;;) {
    if (m_stopping.load()) return m_count;
    const size_t taken = m_taken.load();
    const size_t open = std::max(next, taken);
    if (!Admits(open, taken)) return m_count;
    if (m_next.compare_exchange_weak(next, open + 1)) return open;
  }
}

void RWorkAhead::Run(size_t index) noexcept {
  m_work(m_context, index);
  m_done[index].store(1);
  // The caller marks itself waiting before it looks at the flag a last time, and the flag is
  // set before this look: one of the two sees the other.
  if (m_callerWaiting.load()) {
    RLockGuard guard(m_lock);
    if (m_callerWaiting.exchange(false)) win::SetEvent(m_ready.Get());
  }
}

void RWorkAhead::WakeWorkersLocked() noexcept {
  for (size_t i = 0; i < m_workers; ++i) {
    if (!m_waiting[i]) continue;
    m_waiting[i] = false;
    m_sleepers.fetch_sub(1);
    win::SetEvent(m_worker[i].wake.Get());
  }
}

void RWorkAhead::RunWorker(Worker* self) noexcept {
  const size_t me = static_cast<size_t>(self - m_worker.get());
  for (;;) {
    const size_t index = Claim();
    if (index != m_count) {
      Run(index);
      continue;
    }
    if (m_stopping.load() || FirstOpen(m_next.load()) >= m_count) return;
    // No room: sleep until the caller takes an item. Marked sleeping before the rule is asked
    // again, as the caller moves on before it looks for sleepers.
    bool room;
    {
      RLockGuard guard(m_lock);
      m_waiting[me] = true;
      m_sleepers.fetch_add(1);
      room = m_stopping.load() || Admits(FirstOpen(m_next.load()), m_taken.load());
      if (room) {
        m_waiting[me] = false;
        m_sleepers.fetch_sub(1);
      }
    }
    if (!room) win::WaitForSingleObject(self->wake.Get(), win::INFINITE);
  }
}

void RWorkAhead::Take(size_t index) noexcept {
  if (m_workers == 0) {
    m_work(m_context, index);
    if (m_done) m_done[index].store(1);
    m_callerDone = index + 1;
    return;
  }
  if (index > m_taken.load()) {
    m_taken.store(index);
    if (m_sleepers.load() > 0) {
      RLockGuard guard(m_lock);
      WakeWorkersLocked();
    }
  }
  for (int spins = 0; !m_done[index].load();) {
    // Rather than wait, do the next item nobody has begun (index itself, when nobody has).
    const size_t next = m_rule.callerWorks ? Claim() : m_count;
    if (next != m_count) {
      Run(next);
      continue;
    }
    if (++spins < kCallerSpins) continue;
    spins = 0;
    bool done;
    {
      RLockGuard guard(m_lock);
      m_callerWaiting.store(true);
      done = m_done[index].load() != 0;
      if (done) m_callerWaiting.store(false);
    }
    if (!done) win::WaitForSingleObject(m_ready.Get(), win::INFINITE);
  }
}

void RWorkAhead::Stop() noexcept {
  if (m_workers == 0) return;
  m_stopping.store(true);
  {
    RLockGuard guard(m_lock);
    WakeWorkersLocked();
  }
  for (size_t i = 0; i < m_workers; ++i) {
    win::WaitForSingleObject(m_worker[i].thread.Get(), win::INFINITE);
    m_worker[i].thread.Reset();
    m_worker[i].wake.Reset();
  }
  m_workers = 0;
}

bool RWorkAhead::Done(size_t index) const noexcept {
  return m_done ? m_done[index].load() != 0 : index < m_callerDone;
}
