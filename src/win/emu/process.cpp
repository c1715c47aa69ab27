/*
 * Offers the Windows process calls on top of Linux's /proc, signals and process descriptors.
 * Because the host reuses process ids, a process is identified by its id together with its start
 * time, and handles recheck that pair before trusting what the id says. Opening a process checks
 * ownership and stores the requested rights in the handle, which later calls test. A snapshot
 * instead copies the process list once and is walked with a cursor. Exit codes given on
 * termination are kept in a table shared by the handles here, since a killed process cannot report
 * them itself.
 */
#include "win/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "win/emu/base.h"
#include "win/emu/module.h"
#include "win/emu/prefix.h"
#include "win/emu/scoped.h"
#include "win/text.h"

namespace win {

namespace {

constexpr DWORD kErrorBadLength = 24;  // ERROR_BAD_LENGTH
// Either right is enough for a query, because Allows accepts a match on any bit.
constexpr DWORD kQueryRights = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;

// What /proc/PID/stat tells about a process.
struct ProcStat {
  char state = '?';
  DWORD parent = 0;
  DWORD threads = 0;
  unsigned long long startTime = 0;  // clock ticks after boot: tells a reused id apart
  std::string comm;
};

// Returns false when the process is gone or the line cannot be parsed; callers treat both as an
// ended process. The name may already be stored in *out by then, so use it only on true.
bool ReadStat(DWORD pid, ProcStat* out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return false;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so cut at the last ')'.
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  out->comm = text.substr(open + 1, close - open - 1);
  std::vector<std::string> fields;
  // Skips the ")" and the space after it, to land on the state letter.
  size_t pos = close + 2;
  while (pos < text.size()) {
    size_t space = text.find(' ', pos);
    if (space == std::string::npos) space = text.size();
    fields.push_back(text.substr(pos, space - pos));
    pos = space + 1;
  }
  // fields[0] is field 3 of the file (state); num_threads is field 20, starttime field 22.
  if (fields.size() < 20 || fields[0].empty()) return false;
  out->state = fields[0][0];
  out->parent = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
  // An index is the file's field number minus 3, so field 20 is fields[17] and field 22 is
  // fields[19]. That last one is why at least 20 entries are required above.
  out->threads = static_cast<DWORD>(std::strtoul(fields[17].c_str(), nullptr, 10));
  out->startTime = std::strtoull(fields[19].c_str(), nullptr, 10);
  return true;
}

// A different start time means the id now belongs to another process, so the one asked about is
// gone. A zombie counts as ended too, although its /proc entry stays until its parent collects it.
bool HasEnded(DWORD pid, unsigned long long startTime) {
  ProcStat st;
  if (!ReadStat(pid, &st) || st.startTime != startTime) return true;
  return st.state == 'Z' || st.state == 'X' || st.state == 'x';
}

// The effective user of a process, from the "Uid:" line of /proc/PID/status.
bool ProcessUser(DWORD pid, uid_t* uid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.rfind("Uid:", 0) != 0) continue;
    unsigned long realUid = 0, effectiveUid = 0;
    if (std::sscanf(line.c_str() + 4, "%lu %lu", &realUid, &effectiveUid) != 2) return false;
    *uid = static_cast<uid_t>(effectiveUid);
    return true;
  }
  return false;
}

// The host path of a process's executable: 0 on success, else the errno of the failure.
int ExecutableHostPath(DWORD pid, std::string* path) {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the returned length alone marks the end of the path.
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return n == 0 ? ENOENT : errno;
  path->assign(buf, static_cast<size_t>(n));
  static constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this suffix once the running file has been unlinked: "/opt/a (deleted)" is
  // reported as "/opt/a".
  if (path->size() > kDeleted.size() && path->ends_with(kDeleted))
    path->resize(path->size() - kDeleted.size());
  return 0;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The executable's file name as a process list shows it: from its executable when readable,
// else from its command line, else the kernel's short name.
std::string ExecutableName(DWORD pid, const ProcStat& st) {
  std::string path;
  if (ExecutableHostPath(pid, &path) == 0) return BaseName(path);
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string argv0;
  // Arguments are separated by null bytes, so reading up to the first one gives argv[0]. Kernel
  // threads have an empty command line and fall through to the short name.
  if (in && std::getline(in, argv0, '\0') && !argv0.empty()) return BaseName(argv0);
  return st.comm;
}

// Returns -1 when the host offers no process descriptors. Callers must accept that: waiting then
// polls /proc, and killing goes by id.
int OpenPidFd(DWORD pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// Exit codes TerminateProcess gave, by process id and start time, for every handle of ours.
struct ExitCodes {
  std::mutex lock;
  // With the start time in the key, a process that later receives the same id does not pick up an
  // old code.
  std::map<std::pair<DWORD, unsigned long long>, DWORD> codes;
};

ExitCodes& RecordedExitCodes() {
  static ExitCodes* codes = new ExitCodes;  // lives until exit, never destroyed
  return *codes;
}

// A handle to another process, or to this one opened by id. It owns the descriptor, if there is
// one, and closes it on destruction. The fields do not change after construction, so the methods
// read them without a lock.
class ProcessObject : public HandleObject {
 public:
  ProcessObject(DWORD pid, unsigned long long startTime, DWORD access, int pidFd)
      : m_pid(pid), m_startTime(startTime), m_access(access), m_pidFd(pidFd) {}
  ~ProcessObject() override {
    if (m_pidFd >= 0) ::close(m_pidFd);
  }

  DWORD Pid() const { return m_pid; }
  unsigned long long StartTime() const { return m_startTime; }
  // True when at least one of the given rights was requested at opening. To demand several rights,
  // call it once for each, as GetModuleFileNameExW does.
  bool Allows(DWORD rights) const { return (m_access & rights) != 0; }
  bool Ended() const { return HasEnded(m_pid, m_startTime); }

  // 0, or the errno of a failed kill.
  int Kill() {
#ifdef SYS_pidfd_send_signal
    // A descriptor stays tied to its process, so the signal cannot reach a newcomer that has taken
    // over the id.
    if (m_pidFd >= 0)
      return ::syscall(SYS_pidfd_send_signal, m_pidFd, SIGKILL, nullptr, 0) == 0 ? 0 : errno;
#endif
    // Without a descriptor, the start time is compared just before signalling by id.
    if (Ended()) return ESRCH;
    return ::kill(static_cast<pid_t>(m_pid), SIGKILL) == 0 ? 0 : errno;
  }

  // Checks for the end of the process, then sleeps in slices until it ends or the deadline passes.
  // The check comes first, so a timeout of 0 reports the current state without sleeping.
  DWORD Wait(DWORD timeoutMs) override {
    if (!Allows(SYNCHRONIZE)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return WAIT_FAILED;
    }
    // Fixed once, so time spent in earlier slices counts. It is computed for INFINITE as well but
    // not consulted then.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (Ended()) return WAIT_OBJECT_0;
      int sliceMs = 10;
      if (timeoutMs != INFINITE) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return WAIT_TIMEOUT;
        // With a descriptor, a 2500 ms wait sleeps for at most 1000, 1000 and about 500 ms, waking
        // early on exit. Without one, nothing signals the exit, so /proc is looked at about every
        // 10 ms.
        sliceMs = static_cast<int>(std::min<long long>(left, m_pidFd >= 0 ? 1000 : 10));
      } else if (m_pidFd >= 0) {
        sliceMs = 1000;
      }
      if (m_pidFd >= 0) {
        // The descriptor turns readable when the process exits; the slice only bounds each
        // sleep so that the start-time check above runs now and then.
        pollfd p{m_pidFd, POLLIN, 0};
        ::poll(&p, 1, sliceMs);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
      }
    }
  }

 private:
  DWORD m_pid;
  unsigned long long m_startTime;
  DWORD m_access;
  int m_pidFd;
};

// A process list frozen when the snapshot was taken, plus the position of the next entry to hand
// out. The position lives in the object, so everyone using the same handle advances the same walk.
class SnapshotObject : public HandleObject {
 public:
  std::vector<PROCESSENTRY32W> m_entries;
  size_t m_next = 0;
};

bool IsCurrentProcessPseudoHandle(HANDLE h) { return h == GetCurrentProcess(); }

BOOL CopyEntry(const std::shared_ptr<SnapshotObject>& snap, PROCESSENTRY32W* entry) {
  if (snap->m_next >= snap->m_entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  // The stored entry carries its own dwSize; the caller's value is put back after the copy.
  DWORD size = entry->dwSize;
  *entry = snap->m_entries[snap->m_next++];
  entry->dwSize = size;
  return TRUE;
}

std::shared_ptr<SnapshotObject> SnapshotFor(HANDLE snapshot, PROCESSENTRY32W* entry) {
  auto snap = LookupHandleAs<SnapshotObject>(snapshot);
  if (!snap) return nullptr;
  // Checked before anything is written, because CopyEntry fills the whole structure. The caller
  // must therefore set dwSize before the first call.
  if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) {
    SetLastError(kErrorBadLength);
    return nullptr;
  }
  return snap;
}

// Copies text by GetModuleFileNameExW's rules.
DWORD CopyCut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  // The size must be at least 1, since size - 1 would wrap around for 0; GetModuleFileNameExW
  // rejects 0 beforehand. With size 5, "C:\a.exe" is cut to "C:\a" and 4 is returned.
  size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n * sizeof(char16_t));
  buffer[n] = u'\0';
  return static_cast<DWORD>(n);
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  // Only process lists are available: a request that also asks for heaps, threads or modules is
  // refused as a whole, not partly served.
  if (!(flags & TH32CS_SNAPPROCESS) ||
      (flags & (TH32CS_SNAPHEAPLIST | TH32CS_SNAPTHREAD | TH32CS_SNAPMODULE))) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  detail::HostDir dir(::opendir("/proc"));
  if (!dir) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto snap = std::make_shared<SnapshotObject>();
  while (dirent* d = ::readdir(dir.get())) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(d->d_name, &end, 10);
    // Skips entries of /proc that are not process ids, such as "self", where the number parser
    // stops before the end of the name.
    if (!end || *end || pid == 0 || pid > 0xFFFFFFFFul) continue;
    ProcStat st;
    if (!ReadStat(static_cast<DWORD>(pid), &st)) continue;  // ended meanwhile
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    e.th32ProcessID = static_cast<DWORD>(pid);
    e.th32ParentProcessID = st.parent;
    e.cntThreads = st.threads;
    e.pcPriClassBase = 8;  // normal priority
    std::u16string name = Utf8ToUtf16(ExecutableName(e.th32ProcessID, st));
    // Keeps the last element free; the entry was zero-filled, so the copied name ends in a
    // terminator.
    if (name.size() >= MAX_PATH) name.resize(MAX_PATH - 1);
    std::memcpy(e.szExeFile, name.data(), name.size() * sizeof(char16_t));
    snap->m_entries.push_back(e);
  }
  dir.reset();
  return NewHandle(snap);
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  auto snap = SnapshotFor(snapshot, entry);
  if (!snap) return FALSE;
  // Rewinds, so the same snapshot can be walked again from its start.
  snap->m_next = 0;
  return CopyEntry(snap, entry);
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  auto snap = SnapshotFor(snapshot, entry);
  if (!snap) return FALSE;
  return CopyEntry(snap, entry);
}

// Reads the start time, checks the owner, opens the descriptor and then reads the start time
// again, so that all of them describe one process. The inherit flag is ignored.
HANDLE OpenProcess(DWORD desiredAccess, BOOL, DWORD processId) {
  ProcStat st;
  if (processId == 0 || !ReadStat(processId, &st)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uid_t owner = 0;
  if (!ProcessUser(processId, &owner)) {
    SetLastError(ERROR_INVALID_PARAMETER);  // ended between the two reads
    return nullptr;
  }
  // Root may open any process; other users only those running under their own effective id. The
  // requested rights are not examined here, just recorded for later calls.
  if (::geteuid() != 0 && owner != ::geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  detail::ScopedFd pidFd(OpenPidFd(processId));
  // The id may have been reused between the first read and the descriptor: check again.
  ProcStat again;
  if (!ReadStat(processId, &again) || again.startTime != st.startTime) {
    pidFd.Close();
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The descriptor is released only after the object exists, so it still has an owner if the
  // allocation throws.
  auto obj = std::make_shared<ProcessObject>(processId, st.startTime, desiredAccess, pidFd.get());
  pidFd.release();  // the object's now
  return NewHandle(std::move(obj));
}

// A fixed pseudo handle without an object behind it. Functions that accept it compare against it
// before looking a handle up.
HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR buffer, DWORD size) {
  if (!buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::shared_ptr<ProcessObject> obj;
  if (!IsCurrentProcessPseudoHandle(process)) {
    obj = LookupHandleAs<ProcessObject>(process);
    if (!obj) return 0;
    // Two separate tests, because one of the query rights and PROCESS_VM_READ are both needed.
    if (!obj->Allows(kQueryRights) || !obj->Allows(PROCESS_VM_READ)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  // No object means the pseudo handle was given. A real handle to our own id takes the same route,
  // so both give the same answer.
  if (!obj || obj->Pid() == static_cast<DWORD>(::getpid())) {
    // This process: the module table knows its modules, overrides included.
    std::u16string path(32768, u'\0');
    DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    path.resize(n);
    return CopyCut(path, buffer, size);
  }
  // For another process only its executable can be named, which a null module stands for.
  if (module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::string hostPath;
  int err = obj->Ended() ? ESRCH : ExecutableHostPath(obj->Pid(), &hostPath);
  if (err == 0 && obj->Ended()) err = ESRCH;  // the id was reused while reading
  if (err != 0) {
    // Only a permission failure is reported as denied access; a process that has ended, or another
    // read error, gives ERROR_PARTIAL_COPY.
    SetLastError(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY);
    return 0;
  }
  return CopyCut(HostToWindowsPath(hostPath), buffer, size);
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  // Leaves at once, without exit handlers or flushing of stdio buffers. The host passes only the
  // low 8 bits of the code to the parent.
  if (IsCurrentProcessPseudoHandle(process)) ::_exit(static_cast<int>(exitCode));
  auto obj = LookupHandleAs<ProcessObject>(process);
  if (!obj) return FALSE;
  if (!obj->Allows(PROCESS_TERMINATE) || obj->Ended()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ExitCodes& codes = RecordedExitCodes();
  {
    std::lock_guard<std::mutex> guard(codes.lock);
    // Recorded before the kill, so that a thread woken by the process's end already finds the
    // code.
    codes.codes.emplace(std::make_pair(obj->Pid(), obj->StartTime()), exitCode);
  }
  if (int err = obj->Kill(); err != 0) {
    std::lock_guard<std::mutex> guard(codes.lock);
    // The kill did not happen, so the code must not be reported for whatever way the process ends
    // later.
    codes.codes.erase(std::make_pair(obj->Pid(), obj->StartTime()));
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

// Answers from the most specific source first: still running, then a code recorded by
// TerminateProcess, then the host's own record. If none of them knows the code, the result is 0.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (IsCurrentProcessPseudoHandle(process)) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto obj = LookupHandleAs<ProcessObject>(process);
  if (!obj) return FALSE;
  if (!obj->Allows(kQueryRights)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!obj->Ended()) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  {
    ExitCodes& codes = RecordedExitCodes();
    std::lock_guard<std::mutex> guard(codes.lock);
    // Looked up before asking the host, which would only report a death by SIGKILL and not the
    // code the caller chose.
    auto it = codes.codes.find(std::make_pair(obj->Pid(), obj->StartTime()));
    if (it != codes.codes.end()) {
      *exitCode = it->second;
      return TRUE;
    }
  }
  *exitCode = 0;
  siginfo_t info{};
  // Works only for our own children. WNOHANG avoids blocking, and WNOWAIT leaves the child
  // uncollected, so whoever started it can still wait for it. A child that died from a signal has
  // no exit code and gives 1.
  if (::waitid(P_PID, static_cast<id_t>(obj->Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == static_cast<pid_t>(obj->Pid())) {
    *exitCode = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status) : 1;
  }
  return TRUE;
}

}  // namespace win
