// The diagnostic log: timestamped lines queued by any thread and appended to a text file by a
// background thread.
//
// RLogWriter formats a line on the calling thread, stamps it with the local time and queues
// it; its thread takes the whole queue in one swap under the lock and appends it to the file
// outside the lock, so callers never wait for the disk. The thread opens the file at its first
// batch and keeps it open (shared for reading, writing and deleting) until it ends, so every
// line is in the file when Stop returns. It is woken only when it waits for lines; after each
// batch it lets the next lines gather for a millisecond before the next swap, and it waits
// again only when a swap finds nothing, so producers rarely meet the thread or a system
// call, and a line reaches the file within about a millisecond of its Write. Lines
// queued while no thread runs wait for the next Start, at most kLogIdleQueueLimit bytes of them
// (the oldest go first). Lines are accepted only while the machine-wide enable event
// "Global\BFD88F2D-0990-4de4-AD0F-764F5894389A-<process id>" is signalled: an outside tool
// silences or resumes one process's log by resetting or setting it. The event is created at the
// first Start with a descriptor that lets any process of the machine set, reset and wait on it
// and gives full control to the owner, SYSTEM and Administrators only.
//
// One writer exists per process (LogWriter()); the update objects switch it on and off through
// LogCountedStart / LogCountedStop. Every call may come from any thread at any time (Write
// before Start and after Stop included): Start, Stop and the counted start and stop take their
// turns under the writer's control lock, so the start count and the thread are one state that
// changes in one step, and a stop never overlaps a start.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/lock.h"
#include "win/base.h"
#include "win/holder.h"
#include "win/sync.h"

// A log file of this size or more is renamed to its name + "0" at the next Start.
constexpr uint64_t kLogRotateSize = 524288;
// Bytes of lines kept while no writer thread runs; the oldest lines are dropped beyond it.
constexpr size_t kLogIdleQueueLimit = 4 * 1024 * 1024;
// Longest log path (in UTF-16 units) the counted start accepts.
constexpr size_t kLogMaxPath = 259;

// Lines written on a thread and held back, to be queued later in one piece (or dropped): work
// done on a worker thread ahead of its turn logs through them as if it ran in its turn. Each
// line keeps the time it was written.
struct RLogHeldLines {
  std::string lines;  // each with its time stamp and CR LF
  std::vector<uint32_t> sizes;
};

// While it lives, the lines its thread writes go to *held instead of the queue (a line that
// does not fit in memory is dropped, as a line that cannot be queued is). Holds nest.
class RLogHold {
 public:
  explicit RLogHold(RLogHeldLines* held) noexcept;
  ~RLogHold();
  RLogHold(const RLogHold&) = delete;
  RLogHold& operator=(const RLogHold&) = delete;

 private:
  RLogHeldLines* m_outer;
};

class RLogWriter {
 public:
  RLogWriter();
  // Stops the thread (writing what is queued) and frees the queue.
  ~RLogWriter();
  RLogWriter(const RLogWriter&) = delete;
  RLogWriter& operator=(const RLogWriter&) = delete;

  // Sets the runtime locale to "Chinese-simplified", rotates the file at path when it holds
  // kLogRotateSize bytes or more, and starts the writer thread (a running thread is stopped
  // first). Returns 1 when the thread runs, 0 when path is null or empty, an event cannot be
  // created or the thread cannot start (nothing is written then).
  int32_t Start(const char16_t* path) EXCLUDES(m_control);

  // Ends the writer thread after it has written everything queued before the call; returns
  // once the thread has ended. The enable event stays open. Harmless when not running.
  // While the thread runs it holds a load of the module its code lies in (this library), so
  // that FreeLibrary never unloads that code under it; Stop gives that load back.
  void Stop() EXCLUDES(m_control);
  // Stop as the process exits: the same, except that the module's load is kept (the module
  // goes with the process, and the loader is not called from its own notifications), and
  // that a lock a thread ended by the system still holds is not waited for (the stop is then
  // given up; see the definition).
  void StopAtExit() EXCLUDES(m_control);

  // The counted start and stop of LogCountedStart and LogCountedStop, on this writer.
  void CountedStart() EXCLUDES(m_control);
  void CountedStop() EXCLUDES(m_control);

  // Formats one line from a printf-style format (see FormatLogMessageV in log/log_format.h)
  // and queues it. Returns 1 when the line was queued, 0 when it was dropped (never started,
  // the enable event is reset, or memory ran out). Never throws.
  int32_t Write(const char* format, ...);
  int32_t WriteV(const char* format, va_list args);

  // Queues held lines in their order (on this thread, or into the hold it is under) and empties
  // *held.
  void WriteHeld(RLogHeldLines* held);

  // The path of the last Start (empty before).
  std::u16string Path() const EXCLUDES(m_control);
  // True while the writer thread runs.
  bool Running() const EXCLUDES(m_control);

  // Test seam: the lock of the queue, for a test that holds it as a thread the system ended
  // would have left it.
  RLock& QueueLockForTest() RETURN_CAPABILITY(m_queueLock) { return m_queueLock; }

 private:
  int32_t StartLocked(const char16_t* path) REQUIRES(m_control);
  // Ends the thread and gives its load of the module back.
  void StopLocked() REQUIRES(m_control);
  static win::DWORD ThreadMain(win::LPVOID self) noexcept;
  // The thread's loop: waits for lines and writes them until a stop request; 0, or 1 when a
  // wait failed.
  win::DWORD WriteUntilStopped() EXCLUDES(m_queueLock);
  // Takes the whole queue in one swap and writes it; false (the thread now marked waiting)
  // when the queue was empty.
  bool WriteQueued() EXCLUDES(m_queueLock);
  void WriteBatch(const std::string& lines);
  // False when memory ran out (the line is then not queued).
  bool Enqueue(const std::string& line) EXCLUDES(m_queueLock);
  void Rotate() REQUIRES(m_control);

  // Start, Stop and the counted start and stop, one at a time; taken before m_queueLock.
  mutable RLock m_control;
  // Counted starts less counted stops.
  int32_t m_starts GUARDED_BY(m_control) = 0;
  win::ScopedHandle m_thread GUARDED_BY(m_control);
  // The load of this code's module held while m_thread runs.
  win::HMODULE m_module GUARDED_BY(m_control) = nullptr;
  // Written by Start under m_control while no thread runs; read by the thread it starts.
  std::u16string m_path;
  std::atomic<win::LONG> m_stopRequest{0};
  // Made by the first Start that can make it and closed by the destructor; every Write reads it
  // without a lock meanwhile, hence an atomic rather than a holder.
  std::atomic<win::HANDLE> m_enableEvent{nullptr};
  RLock m_queueLock ACQUIRED_AFTER(m_control);
  // The queue: the lines waiting to be written, oldest first, each followed by its CR LF, and
  // the size of each.
  std::string m_queue GUARDED_BY(m_queueLock);
  std::vector<uint32_t> m_lineSizes GUARDED_BY(m_queueLock);
  // Set by Start and cleared by Stop; the thread waits on it for lines.
  win::ScopedHandle m_wakeEvent GUARDED_BY(m_queueLock);
  bool m_writerWaiting GUARDED_BY(m_queueLock) = false;  // the thread waits for a line
  bool m_threadRunning GUARDED_BY(m_queueLock) = false;
  // The writer thread's side of the swap, kept so that its capacity serves the next batch.
  std::string m_batch;
  std::vector<uint32_t> m_batchSizes;
  // The writer thread's open log file (none before its first batch, after a failed write and
  // once the thread ends).
  win::ScopedHandle m_file;
};

// The process-wide writer. Never null; lives until process exit (or ResetLogWriterForTest).
RLogWriter& LogWriter();

// Counted start: the first call (counter 0 -> 1) builds the log path with BuildLogPath,
// creates its folder (one level; errors ignored) and starts the writer; later calls only
// count. A path that cannot be built leaves the log unstarted. The count and the start are one
// step: a call from another thread meanwhile waits for it.
void LogCountedStart();
// Counted stop: the call that brings the counter back to 0 stops the writer, in the same step.
void LogCountedStop();

// The log path for the library's module and the host executable:
// <library folder>\log\<library file name>_<host file name>.log. Returns false, leaving *path
// empty, when a module path cannot be read or the result is longer than kLogMaxPath.
// BuildLogPath uses the module of this code (win::ThisModule) and the host executable.
bool BuildLogPath(std::u16string* path);
bool BuildLogPathFor(win::HMODULE library, win::HMODULE host, std::u16string* path);

// Test seam: stops the process-wide writer, replaces it with a fresh one and zeroes the start
// counter. REQUIRES: no other thread uses the log meanwhile.
void ResetLogWriterForTest();
