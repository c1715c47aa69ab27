#include "util/work_ahead.h"

#include <algorithm>
#include <new>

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

}  // namespace

RWorkAhead::RWorkAhead(size_t count, size_t window, uint32_t maxWorkers, Work work,
                       void* context) noexcept
    : m_count(count), m_window(std::max<size_t>(1, window)), m_work(work), m_context(context) {
  win::InitializeCriticalSection(&m_lock);
  const size_t wanted =
      std::min<size_t>({maxWorkers, UsableProcessors() - 1, count > 1 ? count - 1 : 0});
  if (wanted == 0) return;
  m_done.reset(new (std::nothrow) std::atomic<char>[count]);
  m_worker.reset(new (std::nothrow) Worker[wanted]);
  m_ready = win::CreateEventW(nullptr, win::FALSE, win::FALSE, nullptr);
  if (!m_done || !m_worker || !m_ready) {
    m_done.reset();
    return;
  }
  for (size_t i = 0; i < count; ++i) m_done[i].store(0, std::memory_order_relaxed);
  for (size_t i = 0; i < wanted; ++i) {
    Worker& worker = m_worker[i];
    worker.owner = this;
    worker.wake = win::CreateEventW(nullptr, win::FALSE, win::FALSE, nullptr);
    if (!worker.wake) break;
    worker.thread = win::CreateThread(nullptr, 0, &RWorkAhead::WorkerMain, &worker, 0, nullptr);
    if (!worker.thread) {
      win::CloseHandle(worker.wake);
      worker.wake = nullptr;
      break;
    }
    ++m_workers;
  }
  if (m_workers == 0) m_done.reset();
}

RWorkAhead::~RWorkAhead() {
  Stop();
  if (m_ready) win::CloseHandle(m_ready);
  win::DeleteCriticalSection(&m_lock);
}

win::DWORD RWorkAhead::WorkerMain(void* worker) {
  Worker* self = static_cast<Worker*>(worker);
  self->owner->RunWorker(self);
  return 0;
}

size_t RWorkAhead::Claim() noexcept {
  size_t next = m_next.load();
  for (;;) {
    if (m_stopping.load() || next >= m_count || next >= m_taken.load() + m_window) return m_count;
    if (m_next.compare_exchange_weak(next, next + 1)) return next;
  }
}

void RWorkAhead::Run(size_t index) noexcept {
  m_work(m_context, index);
  m_done[index].store(1);
  // The caller marks itself waiting before it looks at the flag a last time, and the flag is
  // set before this look: one of the two sees the other.
  if (m_callerWaiting.load()) {
    win::EnterCriticalSection(&m_lock);
    if (m_callerWaiting.exchange(false)) win::SetEvent(m_ready);
    win::LeaveCriticalSection(&m_lock);
  }
}

void RWorkAhead::WakeWorkersLocked() noexcept {
  for (size_t i = 0; i < m_workers; ++i) {
    if (!m_worker[i].waiting) continue;
    m_worker[i].waiting = false;
    m_sleepers.fetch_sub(1);
    win::SetEvent(m_worker[i].wake);
  }
}

void RWorkAhead::RunWorker(Worker* self) noexcept {
  for (;;) {
    const size_t index = Claim();
    if (index != m_count) {
      Run(index);
      continue;
    }
    if (m_stopping.load() || m_next.load() >= m_count) return;
    // The window is full: sleep until the caller takes an item. Marked sleeping before the
    // window is looked at again, as the caller moves the window before it looks for sleepers.
    win::EnterCriticalSection(&m_lock);
    self->waiting = true;
    m_sleepers.fetch_add(1);
    const bool room = m_stopping.load() || m_next.load() < m_taken.load() + m_window;
    if (room) {
      self->waiting = false;
      m_sleepers.fetch_sub(1);
    }
    win::LeaveCriticalSection(&m_lock);
    if (!room) win::WaitForSingleObject(self->wake, win::INFINITE);
  }
}

void RWorkAhead::Take(size_t index) noexcept {
  if (!m_done) {
    m_work(m_context, index);
    m_callerDone = index + 1;
    return;
  }
  if (index > m_taken.load()) {
    m_taken.store(index);
    if (m_sleepers.load() > 0) {
      win::EnterCriticalSection(&m_lock);
      WakeWorkersLocked();
      win::LeaveCriticalSection(&m_lock);
    }
  }
  for (int spins = 0; !m_done[index].load();) {
    // Rather than wait, do the next item nobody has begun (index itself, when nobody has).
    const size_t next = Claim();
    if (next != m_count) {
      Run(next);
      continue;
    }
    if (++spins < kCallerSpins) continue;
    spins = 0;
    win::EnterCriticalSection(&m_lock);
    m_callerWaiting.store(true);
    const bool done = m_done[index].load() != 0;
    if (done) m_callerWaiting.store(false);
    win::LeaveCriticalSection(&m_lock);
    if (!done) win::WaitForSingleObject(m_ready, win::INFINITE);
  }
}

void RWorkAhead::Stop() noexcept {
  if (m_workers == 0) return;
  m_stopping.store(true);
  win::EnterCriticalSection(&m_lock);
  WakeWorkersLocked();
  win::LeaveCriticalSection(&m_lock);
  for (size_t i = 0; i < m_workers; ++i) {
    win::WaitForSingleObject(m_worker[i].thread, win::INFINITE);
    win::CloseHandle(m_worker[i].thread);
    win::CloseHandle(m_worker[i].wake);
  }
  m_workers = 0;
}

bool RWorkAhead::Done(size_t index) const noexcept {
  return m_done ? m_done[index].load() != 0 : index < m_callerDone;
}
