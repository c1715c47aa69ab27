// Work on a list done ahead of the thread that walks it, by a few worker threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/lock.h"
#include "win/base.h"
#include "win/holder.h"
#include "win/sync.h"

// How far ahead of the caller, and by how many threads, a list's items may be done. An item
// may begin when it lies fewer than window items past the item the caller takes last and, with
// a byte budget, when the items begun and not taken yet, it included, take no more than bytes
// (one item alone always may: a budget never keeps the next item from beginning).
struct RAheadRule {
  size_t window = 1;
  uint64_t bytes = 0;    // 0: no budget
  uint32_t workers = 0;  // at most this many threads
  // Whether the work needs a processor of its own (reading and checksumming files): then at
  // most one thread fewer than the processors this process may use. Work that mostly waits
  // (transfers, file copies) takes its threads whatever the processors.
  bool perProcessor = true;
  // Whether the caller, while it waits for an item, does the next items nobody has begun
  // itself: right for short work, wrong where the caller must be free the moment its item is
  // done (it then only waits, and the workers do every item).
  bool callerWorks = true;
};

// Runs work(context, i) for the items of a list, each at most once, in increasing order of
// starting, on worker threads (and, with callerWorks, on the caller's own thread), within the
// rule. The caller takes the items in order with Take(i); Take returns once item i is done, so
// the caller then sees everything work wrote for i.
// Items the caller passes over (taking a later one) count as taken: they are not begun after
// that, unless a worker had already found them within the rule of the item taken before. work must
// not throw and must touch nothing that another item's work touches.
//
// When no worker can be started (out of memory, no thread to be had, no workers allowed, one
// processor for per-processor work) every item is done by Take on the caller's thread, in
// order: the caller's results are the same either way.
class RWorkAhead {
 public:
  using Work = void (*)(void* context, size_t index) noexcept;

  // sizes: count byte sizes for the budget (copied); may be null without a budget.
  RWorkAhead(size_t count, const RAheadRule& rule, Work work, void* context,
             const uint64_t* sizes = nullptr) noexcept;
  // The per-processor rule with a window and no budget, the caller working.
  RWorkAhead(size_t count, size_t window, uint32_t maxWorkers, Work work, void* context) noexcept;
  // Stops the workers (items not begun are never begun) and waits for them.
  ~RWorkAhead();
  RWorkAhead(const RWorkAhead&) = delete;
  RWorkAhead& operator=(const RWorkAhead&) = delete;

  // Waits until item index is done (doing it here if nobody has begun it); the items before it
  // count as taken. REQUIRES: indexes taken in increasing order, each below count.
  void Take(size_t index) noexcept EXCLUDES(m_lock);

  // Stops the workers and waits for them: items not begun are never begun, those running end
  // first (work that should end early is told so by the caller, before it stops). Afterwards
  // Done says which items were done, taken or not (what the items not taken left can then be
  // undone); Take must not be called again.
  void Stop() noexcept EXCLUDES(m_lock);
  bool Done(size_t index) const noexcept;

  // How many worker threads run (0: the caller does every item).
  size_t Workers() const noexcept { return m_workers; }

 private:
  struct Worker {
    RWorkAhead* owner = nullptr;
    win::ScopedHandle thread;
    win::ScopedHandle wake;  // set when there is room again, or at Stop
  };

  void Begin(size_t count, uint32_t workers, const uint64_t* sizes) noexcept;
  static win::DWORD WorkerMain(void* worker);
  void RunWorker(Worker* self) noexcept EXCLUDES(m_lock);
  // Whether item next may begin while the caller takes item taken.
  bool Admits(size_t next, size_t taken) const noexcept;
  // The first item nobody has begun and the caller has not passed over, when next is the
  // first nobody has begun.
  size_t FirstOpen(size_t next) const noexcept;
  // Begins the next item when the rule allows: its index, or count when there is none now.
  size_t Claim() noexcept;
  // Does a claimed item and tells a waiting caller.
  void Run(size_t index) noexcept EXCLUDES(m_lock);
  void WakeWorkersLocked() noexcept REQUIRES(m_lock);

  size_t m_count;
  RAheadRule m_rule;
  Work m_work;
  void* m_context;
  // The claims and the flags are atomic; the lock and the events are for sleeping only.
  RLock m_lock;
  std::atomic<size_t> m_next{0};   // the first item nobody has begun
  std::atomic<size_t> m_taken{0};  // items below it are the caller's
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_callerWaiting{false};
  std::atomic<size_t> m_sleepers{0};            // workers waiting for room
  std::unique_ptr<std::atomic<char>[]> m_done;  // per item; null when memory ran out
  // With a budget: the bytes of the items before each item (count + 1 sums).
  std::unique_ptr<uint64_t[]> m_bytesBefore;
  size_t m_callerDone = 0;    // without m_done: one past the item Take did last
  win::ScopedHandle m_ready;  // set when an item is done while the caller waits
  std::unique_ptr<Worker[]> m_worker;
  // Per worker: it sleeps on its wake event until the caller makes room (or stops).
  bool* m_waiting PT_GUARDED_BY(m_lock) = nullptr;  // owned
  size_t m_workers = 0;                             // of m_worker, those whose thread runs
};
