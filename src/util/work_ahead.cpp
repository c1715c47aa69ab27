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

}  // namespace

RWorkAhead::RWorkAhead(size_t count, size_t window, uint32_t maxWorkers, Work work,
                       void* context) noexcept
    : m_count(count), m_window(std::max<size_t>(1, window)), m_work(work), m_context(context) {
  win::InitializeCriticalSection(&m_lock);
  const size_t wanted =
      std::min<size_t>({maxWorkers, UsableProcessors() - 1, count > 1 ? count - 1 : 0});
  if (wanted == 0) return;
  m_done.reset(new (std::nothrow) char[count]());
  m_worker.reset(new (std::nothrow) Worker[wanted]);
  m_ready = win::CreateEventW(nullptr, win::FALSE, win::FALSE, nullptr);
  if (!m_done || !m_worker || !m_ready) {
    m_done.reset();
    return;
  }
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

size_t RWorkAhead::ClaimLocked() noexcept {
  if (m_stopping || m_next >= m_count || m_next >= m_taken + m_window) return m_count;
  return m_next++;
}

void RWorkAhead::WakeWorkersLocked() noexcept {
  for (size_t i = 0; i < m_workers; ++i) {
    if (!m_worker[i].waiting) continue;
    m_worker[i].waiting = false;
    win::SetEvent(m_worker[i].wake);
  }
}

void RWorkAhead::RunWorker(Worker* self) noexcept {
  win::EnterCriticalSection(&m_lock);
  for (;;) {
    if (m_stopping || m_next >= m_count) break;
    const size_t index = ClaimLocked();
    if (index == m_count) {
      // The window is full: wait for the caller to take an item.
      self->waiting = true;
      win::LeaveCriticalSection(&m_lock);
      win::WaitForSingleObject(self->wake, win::INFINITE);
      win::EnterCriticalSection(&m_lock);
      continue;
    }
    win::LeaveCriticalSection(&m_lock);
    m_work(m_context, index);
    win::EnterCriticalSection(&m_lock);
    m_done[index] = 1;
    if (m_callerWaiting) {
      m_callerWaiting = false;
      win::SetEvent(m_ready);
    }
  }
  win::LeaveCriticalSection(&m_lock);
}

void RWorkAhead::Take(size_t index) noexcept {
  if (!m_done) {
    m_work(m_context, index);
    m_callerDone = index + 1;
    return;
  }
  win::EnterCriticalSection(&m_lock);
  if (index > m_taken) {
    m_taken = index;
    WakeWorkersLocked();
  }
  if (index >= m_next) {
    // Nobody has begun it (the items are begun in order, so index is the next one).
    m_next = index + 1;
    win::LeaveCriticalSection(&m_lock);
    m_work(m_context, index);
    win::EnterCriticalSection(&m_lock);
    m_done[index] = 1;
  }
  while (!m_done[index]) {
    m_callerWaiting = true;
    win::LeaveCriticalSection(&m_lock);
    win::WaitForSingleObject(m_ready, win::INFINITE);
    win::EnterCriticalSection(&m_lock);
  }
  win::LeaveCriticalSection(&m_lock);
}

void RWorkAhead::Stop() noexcept {
  if (m_workers == 0) return;
  win::EnterCriticalSection(&m_lock);
  m_stopping = true;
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
  return m_done ? m_done[index] != 0 : index < m_callerDone;
}
