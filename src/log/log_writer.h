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
// LogCountedStart / LogCountedStop. Write may be called from any thread at any time, before
// Start and after Stop included; Start and Stop are called by one thread at a time.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "win/base.h"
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
  int32_t Start(const char16_t* path);

  // Ends the writer thread after it has written everything queued before the call; returns
  // once the thread has ended. The enable event stays open. Harmless when not running.
  // While the thread runs it holds a load of the module its code lies in (this library), so
  // that FreeLibrary never unloads that code under it; Stop gives that load back.
  void Stop();
  // Stop as the process exits: the same, except that the module's load is kept (the module
  // goes with the process, and the loader is not called from its own notifications).
  void StopAtExit();

  // Formats one line from a printf-style format (see FormatLogMessageV in log/log_format.h)
  // and queues it. Returns 1 when the line was queued, 0 when it was dropped (never started,
  // the enable event is reset, or memory ran out). Never throws.
  int32_t Write(const char* format, ...);
  int32_t WriteV(const char* format, va_list args);

  // Queues held lines in their order (on this thread, or into the hold it is under) and empties
  // *held.
  void WriteHeld(RLogHeldLines* held);

  // The path of the last Start (empty before).
  std::u16string Path() const;
  // True while the writer thread runs.
  bool Running() const { return m_thread != nullptr; }

 private:
  static win::DWORD ThreadMain(win::LPVOID self) noexcept;
  // The thread's loop: waits for lines and writes them until a stop request; 0, or 1 when a
  // wait failed.
  win::DWORD WriteUntilStopped();
  // Takes the whole queue in one swap and writes it; false (the thread now marked waiting)
  // when the queue was empty.
  bool WriteQueued();
  void WriteBatch(const std::string& lines);
  void CloseFile();
  // False when memory ran out (the line is then not queued).
  bool Enqueue(const std::string& line);
  void Rotate();

  std::atomic<win::LONG> m_stopRequest{0};
  std::atomic<win::HANDLE> m_enableEvent{nullptr};
  win::HANDLE m_wakeEvent = nullptr;  // changed under m_queueLock by Start and Stop only
  win::HANDLE m_thread = nullptr;
  win::HMODULE m_module = nullptr;  // the load of this code's module held while m_thread runs
  std::u16string m_path;
  win::CRITICAL_SECTION m_queueLock;
  // The queue, guarded by m_queueLock: the lines waiting to be written, oldest first, each
  // followed by its CR LF, and the size of each.
  std::string m_queue;
  std::vector<uint32_t> m_lineSizes;
  bool m_writerWaiting = false;  // guarded by m_queueLock: the thread waits for a line
  bool m_threadRunning = false;  // guarded by m_queueLock
  // The writer thread's side of the swap, kept so that its capacity serves the next batch.
  std::string m_batch;
  std::vector<uint32_t> m_batchSizes;
  // The writer thread's open log file, or INVALID_HANDLE_VALUE.
  win::HANDLE m_file = win::INVALID_HANDLE_VALUE;
};

// The process-wide writer. Never null; lives until process exit (or ResetLogWriterForTest).
RLogWriter& LogWriter();

// Counted start: the first call (counter 0 -> 1) builds the log path with BuildLogPath,
// creates its folder (one level; errors ignored) and starts the writer; later calls only
// count. A path that cannot be built leaves the log unstarted. Thread-safe counting.
void LogCountedStart();
// Counted stop: the call that brings the counter back to 0 stops the writer.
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
