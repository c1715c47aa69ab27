#include "log/log_writer.h"

#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "log/log_format.h"
#include "util/exception_barrier.h"
#include "win/crt_runtime.h"
#include "win/file.h"
#include "win/module.h"
#include "win/security.h"

namespace {

constexpr char16_t kEnableEventPrefix[] = u"Global\\BFD88F2D-0990-4de4-AD0F-764F5894389A-";
// Bytes handed to one WriteFile call while a batch is written.
constexpr size_t kWriteChunk = 1 << 20;
// After writing a batch the thread lets the next lines gather for this long before it takes
// them, so that a producer writing a line every few microseconds wakes it (a system call and a
// switch of threads) once per idle spell rather than once per line.
constexpr win::DWORD kGatherMs = 1;

// How long the exit's stop waits for a lock of the writer before it takes the lock for one a
// thread ended by the system still holds.
constexpr win::DWORD kExitLockMs = 1000;

// Takes lock within ms milliseconds of the clock (a Sleep(1) may last a whole timer tick, 15.6 ms
// on Windows, so the tries are not counted); false when it stays held all that time.
bool AcquireWithin(RLock& lock, win::DWORD ms) TRY_ACQUIRE(true, lock) {
  const win::ULONGLONG start = win::GetTickCount64();
  for (;;) {
    if (lock.TryAcquire()) return true;
    if (win::GetTickCount64() - start >= ms) return false;
    win::Sleep(1);
  }
}

// The local time for a line. Each thread keeps the local time of its last full reading and the
// tick count then, and moves it on by the ticks passed while that stays within the same second:
// so most lines need no time-zone conversion (and its process-wide lock), and a change of the
// clock or the zone shows within a second.
void LocalTimeNow(win::SYSTEMTIME* now) {
  struct Reading {
    bool valid = false;
    win::ULONGLONG tick = 0;
    win::SYSTEMTIME time{};
  };
  thread_local Reading last;
  const win::ULONGLONG tick = win::GetTickCount64();
  if (last.valid && tick >= last.tick && tick - last.tick < 1000u - last.time.wMilliseconds) {
    *now = last.time;
    now->wMilliseconds = static_cast<win::WORD>(last.time.wMilliseconds + (tick - last.tick));
    return;
  }
  win::GetLocalTime(&last.time);
  last.tick = win::GetTickCount64();
  last.valid = true;
  *now = last.time;
}

std::u16string EnableEventName() {
  std::u16string name = kEnableEventPrefix;
  std::string id = std::to_string(win::GetCurrentProcessId());
  name.append(id.begin(), id.end());
  return name;
}

// The descriptor of the enable event: every process of the machine may set, reset and wait on
// it; only the owner, SYSTEM and Administrators may do more.
class REnableEventSecurity {
 public:
  REnableEventSecurity() {
    DWORD everyoneSize = sizeof m_everyone, systemSize = sizeof m_system,
          adminsSize = sizeof m_admins;
    bool sids =
        win::CreateWellKnownSid(win::WinWorldSid, nullptr, m_everyone, &everyoneSize) &&
        win::CreateWellKnownSid(win::WinLocalSystemSid, nullptr, m_system, &systemSize) &&
        win::CreateWellKnownSid(win::WinBuiltinAdministratorsSid, nullptr, m_admins, &adminsSize);
    win::PSID owner = win::CurrentUserSid();
    if (!sids || !owner) return;
    win::PSID full[] = {owner, m_system, m_admins};
    auto* acl = reinterpret_cast<win::PACL>(m_aclBytes);
    if (!win::InitializeAcl(acl, sizeof m_aclBytes, win::ACL_REVISION) ||
        !win::AddAccessAllowedAce(acl, win::ACL_REVISION,
                                  win::EVENT_MODIFY_STATE | win::SYNCHRONIZE, m_everyone)) {
      return;
    }
    for (win::PSID sid : full)
      if (!win::AddAccessAllowedAce(acl, win::ACL_REVISION, win::EVENT_ALL_ACCESS, sid)) return;
    if (!win::InitializeSecurityDescriptor(&m_descriptor, win::SECURITY_DESCRIPTOR_REVISION) ||
        !win::SetSecurityDescriptorOwner(&m_descriptor, owner, FALSE) ||
        !win::SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE)) {
      return;
    }
    m_attributes = {sizeof(win::SECURITY_ATTRIBUTES), &m_descriptor, FALSE};
    m_ready = true;
  }
  // Null when the descriptor could not be built; the event is then not created at all.
  win::SECURITY_ATTRIBUTES* Attributes() { return m_ready ? &m_attributes : nullptr; }

 private:
  using DWORD = win::DWORD;
  static constexpr win::BOOL FALSE = win::FALSE;
  static constexpr win::BOOL TRUE = win::TRUE;
  alignas(4) win::BYTE m_everyone[win::SECURITY_MAX_SID_SIZE];
  alignas(4) win::BYTE m_system[win::SECURITY_MAX_SID_SIZE];
  alignas(4) win::BYTE m_admins[win::SECURITY_MAX_SID_SIZE];
  alignas(4) win::BYTE m_aclBytes[sizeof(win::ACL) + 4 * (sizeof(win::ACCESS_ALLOWED_ACE) +
                                                          win::SECURITY_MAX_SID_SIZE)];
  win::SECURITY_DESCRIPTOR m_descriptor{};
  win::SECURITY_ATTRIBUTES m_attributes{};
  bool m_ready = false;
};

std::u16string FileNamePart(const std::u16string& path) {
  size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

bool ModulePath(win::HMODULE module, std::u16string* path) {
  char16_t buffer[win::MAX_PATH];
  win::DWORD n = win::GetModuleFileNameW(module, buffer, win::MAX_PATH);
  if (n == 0 || n >= win::MAX_PATH) return false;
  path->assign(buffer, n);
  return true;
}

// The process-wide writer.
std::atomic<RLogWriter*> g_writer{nullptr};

RLogWriter* CurrentWriter() {
  static RLogWriter* first = [] {
    auto* writer = new RLogWriter;
    g_writer.store(writer);
    return writer;
  }();
  (void)first;
  return g_writer.load();
}

// Made when the library loads; at process exit it ends the writer thread after the queued
// lines are written. The library is never unloaded while the thread runs (the thread holds a
// load of it), so at an unload there is no thread to wait for; at the exit of a Windows
// process the thread has already been ended by the system and the wait returns at once. The
// writer object itself is never freed, so lines written by later static destructors are
// queued rather than lost to a dead object.
struct RLogWriterLifetime {
  RLogWriterLifetime() { CurrentWriter(); }
  ~RLogWriterLifetime() { CurrentWriter()->StopAtExit(); }
} g_lifetime;

}  // namespace

RLogWriter::RLogWriter() = default;

RLogWriter::~RLogWriter() {
  Stop();
  // The thread has ended: the enable event goes with the writer.
  const win::ScopedHandle enable(m_enableEvent.exchange(nullptr));
}

int32_t RLogWriter::Start(const char16_t* path) {
  RLockGuard guard(m_control);
  return StartLocked(path);
}

int32_t RLogWriter::StartLocked(const char16_t* path) {
  if (!path || !*path) return 0;
  if (m_thread.Valid()) StopLocked();
  win::setlocale(LC_ALL, "Chinese-simplified");
  m_path = path;
  Rotate();
  m_stopRequest.store(0);

  if (!m_enableEvent.load()) {
    REnableEventSecurity security;
    if (win::SECURITY_ATTRIBUTES* attributes = security.Attributes()) {
      std::u16string name = EnableEventName();
      m_enableEvent.store(win::CreateEventW(attributes, win::TRUE, win::TRUE, name.c_str()));
    }
  }
  win::ScopedHandle wake(win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr));
  if (!m_enableEvent.load() || !wake.Valid()) return 0;

  {
    RLockGuard queue(m_queueLock);
    m_wakeEvent = std::move(wake);
    // Lines queued while no writer ran are written by this one.
    m_writerWaiting = m_queue.empty();
    if (!m_writerWaiting) win::SetEvent(m_wakeEvent.Get());
  }

  // The thread's code lies in this module: a load of it is held while the thread runs, so that
  // a host that frees the library with an update object alive never unloads it under the
  // thread (the unload would have to wait for the thread under the loader's lock, which the
  // thread needs to end). Stop gives the load back once the thread has ended.
  m_module = nullptr;
  if (win::GetModuleHandleExW(win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<win::LPCWSTR>(&RLogWriter::ThreadMain), &m_module)) {
    m_thread.Reset(win::CreateThread(nullptr, 0, &RLogWriter::ThreadMain, this, 0, nullptr));
    if (!m_thread.Valid()) {
      win::FreeLibrary(m_module);
      m_module = nullptr;
    }
  }
  RLockGuard queue(m_queueLock);
  m_threadRunning = m_thread.Valid();
  if (!m_threadRunning) {
    m_wakeEvent.Reset();
    m_writerWaiting = false;
  }
  return m_threadRunning ? 1 : 0;
}

void RLogWriter::Stop() {
  RLockGuard guard(m_control);
  StopLocked();
}

void RLogWriter::StopAtExit() {
  // When a Windows process exits, the system ends every other thread first, wherever it is,
  // and only then lets the modules clean up: the writer thread may have been ended holding the
  // queue lock (it takes it once a millisecond while lines come), and a lock of a thread that
  // is gone is never given back. Waiting for it would hang the exit for good, so the locks are
  // taken here with a bound; one that stays held belongs to such a thread, and the stop is
  // given up (the thread is gone; the lines it had not written go with the process).
  // Elsewhere (a host that unloads the library, a process whose threads outlive the exit's
  // start) the locks are free within microseconds and this is Stop.
  if (!AcquireWithin(m_control, kExitLockMs)) return;
  m_stopRequest.store(1);
  bool stopped = !m_thread.Valid();
  if (!stopped && AcquireWithin(m_queueLock, kExitLockMs)) {
    win::SetEvent(m_wakeEvent.Get());
    m_queueLock.Release();
    win::WaitForSingleObject(m_thread.Get(), win::INFINITE);
    m_thread.Reset();
    stopped = true;
  }
  if (stopped && AcquireWithin(m_queueLock, kExitLockMs)) {
    m_threadRunning = false;
    m_wakeEvent.Reset();
    m_writerWaiting = false;
    m_queueLock.Release();
  }
  m_control.Release();
}

void RLogWriter::StopLocked() {
  m_stopRequest.store(1);
  if (m_thread.Valid()) {
    {
      RLockGuard queue(m_queueLock);
      win::SetEvent(m_wakeEvent.Get());
    }
    win::WaitForSingleObject(m_thread.Get(), win::INFINITE);
    m_thread.Reset();
  }
  {
    RLockGuard queue(m_queueLock);
    m_threadRunning = false;
    m_wakeEvent.Reset();
    m_writerWaiting = false;
  }
  // The thread has ended: its load of the library goes back.
  if (m_module) {
    win::FreeLibrary(m_module);
    m_module = nullptr;
  }
}

bool RLogWriter::Running() const {
  RLockGuard guard(m_control);
  return m_thread.Valid();
}

namespace {

// The hold the calling thread writes into, or null.
thread_local RLogHeldLines* t_held = nullptr;

// Adds a line to a hold; false when memory ran out (the hold is as it was).
bool HoldLine(RLogHeldLines* held, std::string_view line) {
  return ExceptionBarrier(false, [&] {
    held->sizes.push_back(static_cast<uint32_t>(line.size()));
    try {
      held->lines.append(line);
    } catch (...) {
      held->sizes.pop_back();
      throw;
    }
    return true;
  });
}

}  // namespace

RLogHold::RLogHold(RLogHeldLines* held) noexcept : m_outer(t_held) { t_held = held; }

RLogHold::~RLogHold() { t_held = m_outer; }

void RLogWriter::WriteHeld(RLogHeldLines* held) {
  size_t at = 0;
  for (const uint32_t size : held->sizes) {
    const std::string_view line(held->lines.data() + at, size);
    at += size;
    if (t_held) {
      HoldLine(t_held, line);
    } else {
      ExceptionBarrier(false, [&] { return Enqueue(std::string(line)); });
    }
  }
  std::string().swap(held->lines);
  std::vector<uint32_t>().swap(held->sizes);
}

int32_t RLogWriter::Write(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t queued = WriteV(format, args);
  va_end(args);
  return queued;
}

int32_t RLogWriter::WriteV(const char* format, va_list args) {
  win::HANDLE enable = m_enableEvent.load();
  if (!enable || win::WaitForSingleObject(enable, 0) != win::WAIT_OBJECT_0) return 0;
  win::SYSTEMTIME now;
  LocalTimeNow(&now);
  // A line that cannot be formatted or queued for want of memory is dropped.
  return ExceptionBarrier(0, [&] {
    // Formatted in a buffer of the calling thread, so a line costs no allocation of its own.
    thread_local std::string line;
    line.clear();
    AppendLogTimestamp(&line, now);
    FormatLogMessageV(&line, format, args);
    line += "\r\n";
    const bool queued = t_held ? HoldLine(t_held, line) : Enqueue(line);
    if (line.capacity() > 64 * 1024) std::string().swap(line);
    return queued ? 1 : 0;
  });
}

std::u16string RLogWriter::Path() const {
  RLockGuard guard(m_control);
  return m_path;
}

bool RLogWriter::Enqueue(const std::string& line) {
  RLockGuard queue(m_queueLock);
  // Memory that runs out leaves the queue as it was (a container that fails to grow keeps its
  // contents) and the lock released.
  const bool sized = ExceptionBarrier(false, [&] {
    m_queueLock.AssertHeld();
    m_lineSizes.push_back(static_cast<uint32_t>(line.size()));
    return true;
  });
  const bool queued = sized && ExceptionBarrier(false, [&] {
                        m_queueLock.AssertHeld();
                        m_queue += line;
                        return true;
                      });
  if (sized && !queued) m_lineSizes.pop_back();
  if (queued && !m_threadRunning && m_queue.size() - 2 * m_lineSizes.size() > kLogIdleQueueLimit) {
    // Nobody writes: keep the newest lines within the limit (their CR LF not counted), dropping
    // the oldest down to three quarters of it at once.
    size_t drop = 0, keptText = m_queue.size() - 2 * m_lineSizes.size();
    size_t lines = 0;
    while (lines + 1 < m_lineSizes.size() && keptText > kLogIdleQueueLimit / 4 * 3) {
      drop += m_lineSizes[lines];
      keptText -= m_lineSizes[lines] - 2;
      ++lines;
    }
    m_queue.erase(0, drop);
    m_lineSizes.erase(m_lineSizes.begin(), m_lineSizes.begin() + static_cast<long>(lines));
  }
  // The writer resets the event and says it waits under this lock, in the same step that
  // found the queue empty, so the first line queued after that always wakes it; while it is
  // busy with a batch it takes the new lines at its next swap without being woken.
  if (m_writerWaiting && m_wakeEvent.Valid()) {
    win::SetEvent(m_wakeEvent.Get());
    m_writerWaiting = false;
  }
  return queued;
}

win::DWORD RLogWriter::ThreadMain(win::LPVOID self) noexcept {
  auto* writer = static_cast<RLogWriter*>(self);
  const win::DWORD result =
      ExceptionBarrier(win::DWORD{1}, [writer] { return writer->WriteUntilStopped(); });
  writer->m_file.Reset();
  return result;
}

win::DWORD RLogWriter::WriteUntilStopped() {
  // Start set the event before it started the thread, and Stop closes it once the thread ended.
  win::HANDLE wake;
  {
    RLockGuard queue(m_queueLock);
    wake = m_wakeEvent.Get();
  }
  for (;;) {
    if (win::WaitForSingleObject(wake, win::INFINITE) != win::WAIT_OBJECT_0) return 1;
    for (;;) {
      // Read before taking the queue, so every line queued before the stop request is written.
      bool stopping = m_stopRequest.load() != 0;
      if (WriteQueued()) {
        // While lines come, the next ones gather a moment: producers meet the thread on
        // their lock once per millisecond, and need not wake it, since it is not waiting.
        if (!stopping) win::Sleep(kGatherMs);
        continue;
      }
      if (stopping) return 0;
      // The queue was empty and the thread is marked waiting. A stop requested meanwhile may
      // have had its wake-up reset by that swap, so it is looked at once more.
      if (m_stopRequest.load() == 0) break;
    }
  }
}

bool RLogWriter::WriteQueued() {
  m_batch.clear();
  m_batchSizes.clear();
  bool empty;
  {
    RLockGuard queue(m_queueLock);
    m_batch.swap(m_queue);
    m_batchSizes.swap(m_lineSizes);
    empty = m_batch.empty();
    if (empty) {
      win::ResetEvent(m_wakeEvent.Get());
      m_writerWaiting = true;
    }
  }
  if (empty) {
    // A burst leaves large buffers behind; give them back.
    if (m_batch.capacity() > kLogIdleQueueLimit) {
      std::string().swap(m_batch);
      std::vector<uint32_t>().swap(m_batchSizes);
    }
    return false;
  }
  // A batch that cannot be written for want of memory is lost, as one whose file cannot be
  // opened is.
  ExceptionBarrier(false, [this] {
    WriteBatch(m_batch);
    return true;
  });
  return true;
}

void RLogWriter::WriteBatch(const std::string& lines) {
  // Opened at the first batch and kept open until the thread ends; others may read, write,
  // rename or delete the file meanwhile. A file that cannot be opened loses this batch only;
  // a failed write closes it, so the next batch opens the path again.
  if (!m_file.Valid()) {
    // Append access only: every write goes at the end, also after another writer appended.
    m_file.Reset(
        win::CreateFileW(m_path.c_str(), win::FILE_APPEND_DATA | win::SYNCHRONIZE,
                         win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                         nullptr, win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!m_file.Valid()) return;
  }
  bool ok = true;
  for (size_t done = 0; ok && done < lines.size();) {
    size_t chunk = lines.size() - done < kWriteChunk ? lines.size() - done : kWriteChunk;
    win::DWORD written = 0;
    ok = win::WriteFile(m_file.Get(), lines.data() + done, static_cast<win::DWORD>(chunk), &written,
                        nullptr) != 0;
    done += written;
  }
  if (!ok) m_file.Reset();
}

void RLogWriter::Rotate() {
  win::WIN32_FILE_ATTRIBUTE_DATA data{};
  uint64_t size = 0;
  if (win::GetFileAttributesExW(m_path.c_str(), win::GetFileExInfoStandard, &data))
    size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (size < kLogRotateSize) return;
  std::u16string old = m_path + u"0";
  win::SetFileAttributesW(old.c_str(), win::FILE_ATTRIBUTE_NORMAL);
  win::DeleteFileW(old.c_str());
  win::SetFileAttributesW(m_path.c_str(), win::FILE_ATTRIBUTE_NORMAL);
  win::MoveFileW(m_path.c_str(), old.c_str());
}

RLogWriter& LogWriter() { return *CurrentWriter(); }

bool BuildLogPathFor(win::HMODULE library, win::HMODULE host, std::u16string* path) {
  path->clear();
  std::u16string libraryPath, hostPath;
  if (!ModulePath(library, &libraryPath) || !ModulePath(host, &hostPath)) return false;
  size_t slash = libraryPath.find_last_of(u'\\');
  if (slash == std::u16string::npos) return false;
  std::u16string result = libraryPath.substr(0, slash + 1) + u"log\\" + FileNamePart(libraryPath) +
                          u"_" + FileNamePart(hostPath) + u".log";
  if (result.size() > kLogMaxPath) return false;
  *path = std::move(result);
  return true;
}

bool BuildLogPath(std::u16string* path) {
  return BuildLogPathFor(win::ThisModule(), nullptr, path);
}

void RLogWriter::CountedStart() {
  RLockGuard guard(m_control);
  if (++m_starts != 1) return;
  // Memory that runs out leaves the log unstarted, as a path that cannot be built does.
  ExceptionBarrier(false, [this] {
    m_control.AssertHeld();
    std::u16string path;
    if (!BuildLogPath(&path)) return false;
    std::u16string folder = path.substr(0, path.find_last_of(u'\\'));
    win::CreateDirectoryW(folder.c_str(), nullptr);
    return StartLocked(path.c_str()) == 1;
  });
}

void RLogWriter::CountedStop() {
  RLockGuard guard(m_control);
  if (--m_starts != 0) return;
  StopLocked();
}

void LogCountedStart() { LogWriter().CountedStart(); }

void LogCountedStop() { LogWriter().CountedStop(); }

void ResetLogWriterForTest() {
  RLogWriter* old = g_writer.exchange(new RLogWriter);
  delete old;
}
