// Work on a list done ahead of the thread that walks it, by a few worker threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "win/base.h"
#include "win/sync.h"

// Runs work(context, i) for every i from 0 to count - 1, each once, in increasing order of
// starting, on worker threads and on the caller's own thread, never more than `window` items past
// the last one the caller has taken. The caller takes the items in order with Take(i); Take
// returns once item i is done (while it waits, the caller does the next items nobody has begun),
// so the caller then sees everything work wrote for i. work must not throw and must touch nothing
// that another item's work touches.
//
// When no worker can be started (out of memory, no thread to be had, one processor) every item is
// done by Take on the caller's thread, in order: the caller's results are the same either way.
class RWorkAhead {
 public:
  using Work = void (*)(void* context, size_t index) noexcept;

  // At most maxWorkers threads, and one fewer than the processors this process may use.
  RWorkAhead(size_t count, size_t window, uint32_t maxWorkers, Work work, void* context) noexcept;
  // Stops the workers (items not begun are never begun) and waits for them.
  ~RWorkAhead();
  RWorkAhead(const RWorkAhead&) = delete;
  RWorkAhead& operator=(const RWorkAhead&) = delete;

  // Waits until item index is done (doing it here if nobody has begun it); the items before it
  // count as taken. REQUIRES: indexes taken in increasing order, each below count.
  void Take(size_t index) noexcept;

  // Stops the workers and waits for them. Afterwards Done says which items were done, taken or
  // not (what the items not taken left can then be undone); Take must not be called again.
  void Stop() noexcept;
  bool Done(size_t index) const noexcept;

  // How many worker threads run (0: the caller does every item).
  size_t Workers() const noexcept { return m_workers; }

 private:
  struct Worker {
    RWorkAhead* owner = nullptr;
    win::HANDLE thread = nullptr;
    win::HANDLE wake = nullptr;  // set when there is room again, or at Stop
    bool waiting = false;
  };

  static win::DWORD WorkerMain(void* worker);
  void RunWorker(Worker* self) noexcept;
  // Begins the next item when the window allows: its index, or count when there is none now.
  size_t Claim() noexcept;
  // Does a claimed item and tells a waiting caller.
  void Run(size_t index) noexcept;
  void WakeWorkersLocked() noexcept;

  size_t m_count;
  size_t m_window;
  Work m_work;
  void* m_context;
  // The claims and the flags are atomic; the lock and the events are for sleeping only.
  win::CRITICAL_SECTION m_lock;
  std::atomic<size_t> m_next{0};   // the first item nobody has begun
  std::atomic<size_t> m_taken{0};  // items below it are the caller's
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_callerWaiting{false};
  std::atomic<size_t> m_sleepers{0};  // workers waiting for room in the window
  std::unique_ptr<std::atomic<char>[]> m_done;  // per item; null when every item is the caller's
  size_t m_callerDone = 0;  // without workers: the items Take has done
  win::HANDLE m_ready = nullptr;   // set when an item is done while the caller waits
  std::unique_ptr<Worker[]> m_worker;
  size_t m_workers = 0;  // of m_worker, those whose thread runs
};
