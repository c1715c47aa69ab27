// The named-object store: one file per object under <prefix>/objects/ (see sync_internal.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "win/emu/prefix.h"
#include "win/emu/scoped.h"
#include "win/emu/security.h"
#include "win/emu/sync_internal.h"
#include "win/text.h"

namespace win::detail {

namespace {

// Guards the cache and every open/create/close of a named object in this process; the guard
// file's flock does the same between processes (flock alone would not: threads of one
// process share its lock).
std::mutex& StoreMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Objects this process holds, by file path.
std::map<std::string, std::weak_ptr<NamedObject>>& Cache() {
  static auto* cache = new std::map<std::string, std::weak_ptr<NamedObject>>;
  return *cache;
}

// Holds the prefix-wide guard while it lives. Ok() is false when the store cannot be used.
class StoreGuard {
 public:
  static std::string GuardFile(const std::string& dir) { return dir + "/.guard"; }

  explicit StoreGuard(const std::string& dir) : StoreGuard(dir, GuardFile(dir)) {}
  // Allocates nothing: for a destructor, which keeps both texts from its construction.
  StoreGuard(const std::string& dir, const std::string& guardFile) {
    ::mkdir(dir.c_str(), 0777);
    m_fd = ::open(guardFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0) return;
    while (::flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(m_fd);
        m_fd = -1;
        return;
      }
    }
  }
  ~StoreGuard() {
    if (m_fd >= 0) ::close(m_fd);  // closing drops the lock
  }
  bool Ok() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

std::string ObjectsDir() { return PrefixRoot() + "/objects"; }

// File name of a canonical object name: the namespace, a dot, and the rest of the name with
// every byte outside [A-Za-z0-9{}()_-] of its UTF-8 form written as %XX. Names whose form
// would be too long for a file name are named by a hash instead (the header keeps the name).
std::string FileNameOf(const std::u16string& canonical) {
  size_t slash = canonical.find(u'\\');
  std::string ns = Utf16ToUtf8(canonical.substr(0, slash));
  std::string rest = Utf16ToUtf8(canonical.substr(slash + 1));
  std::string encoded;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : rest) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::strchr("{}()_-", c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  if (encoded.size() > 200) {
    uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
    for (unsigned char c : rest) hash = (hash ^ c) * 0x100000001b3ULL;
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
    encoded = std::string("#") + buf;
  }
  return ns + "." + encoded;
}

// The whole of a small /proc file in buf (at most size - 1 bytes, NUL-terminated); false when
// it cannot be read. Allocates nothing.
bool ReadProcText(const char* path, char* buf, size_t size) {
  ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  size_t got = 0;
  while (got + 1 < size) {
    ssize_t n = ::read(fd.get(), buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf[got] = '\0';
  return got > 0;
}

// Whether process pid has SIGKILL pending (false when it cannot be read).
bool KillPending(pid_t pid) {
  char path[64];
  char status[4096];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  if (!ReadProcText(path, status, sizeof status)) return false;
  constexpr unsigned long long kKill = 1ULL << (SIGKILL - 1);
  for (const char* key : {"\nSigPnd:", "\nShdPnd:"}) {
    const char* line = std::strstr(status, key);
    if (line && (std::strtoull(line + std::strlen(key), nullptr, 16) & kKill)) return true;
  }
  return false;
}

// Whether process pid is gone, a zombie or in its exit (PF_EXITING). One that exists but
// whose /proc entry cannot be read (a /proc that hides other users' processes) is not.
bool Exiting(pid_t pid) {
  char path[64];
  char text[1024];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (!ReadProcText(path, text, sizeof text)) return ::kill(pid, 0) != 0 && errno == ESRCH;
  // "pid (comm) state ppid pgrp session tty tpgid flags ...": comm may hold anything, so the
  // fields are counted from its last ')'.
  const char* p = std::strrchr(text, ')');
  char state = '?';
  unsigned long ppid = 0, pgrp = 0, session = 0, flags = 0;
  long tty = 0, tpgid = 0;
  if (!p || std::sscanf(p + 1, " %c %lu %lu %lu %ld %ld %lu", &state, &ppid, &pgrp, &session, &tty,
                        &tpgid, &flags) != 7) {
    return false;
  }
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  return state == 'Z' || state == 'X' || state == 'x' || (flags & kExiting) != 0;
}

// Whether process pid has ended or is sure to end before it runs again: gone, a zombie, in
// its exit, or with SIGKILL pending. Such a process may still hold its locks for a while
// after kill() returned to whoever killed it, while the kernel takes it down. A killed
// process goes from the pending signal to its exit, so the two are read in that order; and
// as it passes from one to the other unseen for an instant, a second look settles it.
bool IsDying(pid_t pid) {
  for (int look = 0; look < 2; ++look) {
    if (KillPending(pid) || Exiting(pid)) return true;
  }
  return false;
}

// The processes that hold flocks, from /proc/locks: inode and pid of each lock granted
// (waiters are left out). A pid of 0 is a holder this process cannot name (another pid
// namespace). Read when first asked, and again on Reload.
class LockHolders {
 public:
  enum class Verdict { kLiving, kDying, kUnlisted };
  // Whether the file with inode ino is held by a process that is not dying, only by dying
  // ones, or by none that the list shows.
  Verdict Of(ino_t ino) {
    if (!m_loaded) Reload();
    bool listed = false;
    for (const Lock& lock : m_locks) {
      if (lock.ino != ino) continue;
      listed = true;
      if (lock.pid == 0 || !IsDying(lock.pid)) return Verdict::kLiving;
    }
    return listed ? Verdict::kDying : Verdict::kUnlisted;
  }

  void Reload() {
    m_loaded = true;
    m_locks.clear();
    HostFile in(std::fopen("/proc/locks", "re"));
    if (!in) return;
    char line[256];
    while (std::fgets(line, sizeof line, in.get())) {
      // "1: FLOCK  ADVISORY  READ  1234 00:2f:5678 0 EOF"; a waiter's line has "->" after
      // the number. The device is left out: on a layered file system it is not the one that
      // stat reports, and a stray match of an inode only makes an object look live.
      char kind[16] = "", mode[16] = "", access[16] = "";
      int pid = 0;
      unsigned major = 0, minor = 0;
      unsigned long long ino = 0;
      const char* fields = std::strchr(line, ':');
      if (!fields || std::sscanf(fields + 1, " %15s %15s %15s %d %x:%x:%llu", kind, mode, access,
                                 &pid, &major, &minor, &ino) != 7) {
        continue;
      }
      if (std::strcmp(kind, "FLOCK") != 0) continue;
      m_locks.push_back(Lock{static_cast<ino_t>(ino), static_cast<pid_t>(pid)});
    }
  }

 private:
  struct Lock {
    ino_t ino;
    pid_t pid;
  };

  bool m_loaded = false;
  std::vector<Lock> m_locks;
};

// Whether the object file open as fd (a fresh description of it, holding no lock) is live:
// some process holds it that is not dying. A file nobody holds is left locked exclusively by
// fd. The list of locks is read after the lock was found taken, so a holder missing from it
// has let go meanwhile (or is leaving it as the list is read): the lock is tried again then,
// and a holder that stays unlisted counts as living.
bool IsLive(int fd, LockHolders& holders) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
    if (attempt > 0) holders.Reload();
    switch (holders.Of(st.st_ino)) {
      case LockHolders::Verdict::kLiving:
        return true;
      case LockHolders::Verdict::kDying:
        return false;
      case LockHolders::Verdict::kUnlisted:
        break;
    }
  }
  return true;
}

ObjectHeader* MapHeader(int fd) {
  void* p = ::mmap(nullptr, kObjectHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<ObjectHeader*>(p);
}

bool LockShared(int fd) {
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool SameFile(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool NameMatches(const ObjectHeader* h, const std::u16string& canonical) {
  return h->nameLength == canonical.size() &&
         std::memcmp(h->name, canonical.data(), canonical.size() * sizeof(char16_t)) == 0;
}

// Opens the file of a live object with a fresh description, or returns -1 (removing the file
// of a dead one). REQUIRES: the store guard is held.
int OpenLiveFile(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  LockHolders holders;
  if (!IsLive(fd.get(), holders)) {
    ::unlink(path.c_str());
    return -1;
  }
  return fd.release();
}

// Removes the files of dead objects from the folder: those of processes that ended without
// closing their handles, whose names nobody may open again. REQUIRES: the store guard is held
// (no process takes or drops a hold meanwhile). Returns the number of live objects left.
size_t SweepDeadFiles(const std::string& dir) {
  HostDir listing(::opendir(dir.c_str()));
  if (!listing) return 0;
  LockHolders holders;
  size_t live = 0;
  std::string path;
  while (dirent* entry = ::readdir(listing.get())) {
    if (entry->d_name[0] == '.') continue;  // ".", ".." and the guard
    path = dir + "/" + entry->d_name;
    ScopedFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (IsLive(fd.get(), holders)) {
      ++live;
    } else {
      ::unlink(path.c_str());
    }
  }
  return live;
}

// Sweeps the folder before a creation now and then: at a process's first creation in the
// folder, then after 16 creations or as many as the last sweep left live objects, whichever
// is more, so that sweeping costs a small constant share of each creation however many
// objects there are. REQUIRES: the store mutex and guard are held.
void SweepNowAndThen(const std::string& dir) {
  struct Schedule {
    std::string dir;
    size_t creationsLeft = 0;
  };
  static auto* schedule = new Schedule;
  if (schedule->dir == dir && schedule->creationsLeft > 0) {
    --schedule->creationsLeft;
    return;
  }
  schedule->dir = dir;
  schedule->creationsLeft = std::max<size_t>(SweepDeadFiles(dir), 16);
}

// Lets go of every object this process still holds as it ends normally, as the end of a
// process closes its handles: the file of an object that no other process holds goes. The
// objects themselves stay mapped for threads that still run. Skipped when another thread is
// inside the store.
void ReleaseAtExit() {
  // Declared first: an object whose last other holder went meanwhile is destroyed after the
  // mutex is released (its destructor takes it).
  std::vector<std::shared_ptr<NamedObject>> held;
  try {
    std::unique_lock<std::mutex> lock(StoreMutex(), std::try_to_lock);
    if (!lock.owns_lock()) return;
    held.reserve(Cache().size());
    for (auto& entry : Cache()) {
      if (auto object = entry.second.lock()) held.push_back(std::move(object));
    }
    for (auto& object : held) object->LetGo();
  } catch (const std::bad_alloc&) {
    // The files stay for the next creation's sweep.
  }
}

}  // namespace

NamedObject::NamedObject(std::string path, int fd, ObjectHeader* header)
    : m_path(std::move(path)),
      m_dir(m_path.substr(0, m_path.rfind('/'))),
      m_guardFile(StoreGuard::GuardFile(m_dir)),
      m_fd(fd),
      m_header(header),
      m_holder(::getpid()) {}

// Allocates nothing (the texts were made with the object), so it cannot throw.
NamedObject::~NamedObject() {
  std::lock_guard<std::mutex> lock(StoreMutex());
  LetGo();
  ::munmap(m_header, kObjectHeaderBytes);
  ::close(m_fd);
  auto it = Cache().find(m_path);
  if (it != Cache().end() && it->second.expired()) Cache().erase(it);
}

// Allocates nothing. REQUIRES: the store mutex is held.
void NamedObject::LetGo() {
  if (m_released) return;
  m_released = true;
  // A child forked from the holder shares its lock: letting go there would drop the holder's.
  if (::getpid() != m_holder) return;
  StoreGuard guard(m_dir, m_guardFile);
  // With the guard held nobody else can take a lock; if ours converts to exclusive, no other
  // process holds the object and its file goes.
  if (guard.Ok() && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0 && SameFile(m_fd, m_path)) {
    ::unlink(m_path.c_str());
  }
  ::flock(m_fd, LOCK_UN);
}

const void* NamedObject::Descriptor() const {
  return m_header->descriptorLength ? m_header->descriptor : nullptr;
}

bool ParseObjectName(LPCWSTR name, std::u16string* canonical, DWORD* error) {
  if (!name) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  std::u16string_view text(name, WStrLen(name));
  if (text.size() > MAX_PATH) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  std::u16string_view ns = u"Local";
  for (std::u16string_view prefix :
       {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")}) {
    if (text.substr(0, prefix.size()) == prefix) {
      ns = prefix.substr(0, prefix.size() - 1);
      text.remove_prefix(prefix.size());
      break;
    }
  }
  if (text.find(u'\\') != std::u16string_view::npos) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  *canonical = std::u16string(ns) + u"\\" + std::u16string(text);
  return true;
}

std::shared_ptr<NamedObject> OpenNamedObject(LPCWSTR name, ObjectKind kind, ObjectInit init,
                                             const void* initContext, bool* existed, DWORD* error) {
  *existed = false;
  std::u16string canonical;
  if (!ParseObjectName(name, &canonical, error)) return nullptr;
  std::string dir = ObjectsDir();
  std::string path = dir + "/" + FileNameOf(canonical);

  std::shared_ptr<NamedObject> found;  // declared first: released after the mutex
  std::lock_guard<std::mutex> lock(StoreMutex());
  auto cached = Cache().find(path);
  if (cached != Cache().end()) found = cached->second.lock();
  if (!found) {
    StoreGuard guard(dir);
    if (!guard.Ok()) {
      *error = ERROR_GEN_FAILURE;
      return nullptr;
    }
    // The object takes the file; if it cannot be made, nothing of the file stays held (a kept
    // lock would make the name look alive) and a file made here goes.
    auto adopt = [&path](int fd, ObjectHeader* header, bool created) {
      try {
        static const bool releasesAtExit = std::atexit(ReleaseAtExit) == 0;
        (void)releasesAtExit;
        return std::make_shared<NamedObject>(path, fd, header);
      } catch (...) {
        ::munmap(header, kObjectHeaderBytes);
        if (created) ::unlink(path.c_str());
        ::close(fd);
        throw;
      }
    };
    int fd = OpenLiveFile(path);
    if (fd >= 0) {
      ObjectHeader* header = LockShared(fd) ? MapHeader(fd) : nullptr;
      if (!header) {
        ::close(fd);
        *error = ERROR_GEN_FAILURE;
        return nullptr;
      }
      if (header->magic != kObjectMagic || header->layout != kObjectLayout ||
          !NameMatches(header, canonical)) {
        ::munmap(header, kObjectHeaderBytes);
        ::close(fd);
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
      }
      found = adopt(fd, header, false);
    } else {
      if (!init) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
      }
      SweepNowAndThen(dir);
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        *error = errno == ENOSPC || errno == EDQUOT ? ERROR_DISK_FULL : ERROR_GEN_FAILURE;
        return nullptr;
      }
      ::fchmod(fd, 0666);  // any user of the machine may open it; its descriptor decides
      ObjectHeader* header = nullptr;
      DWORD reserved = ERROR_GEN_FAILURE;
      if (!LockShared(fd) ||
          (reserved = ReserveFileBytes(fd, 0, kObjectHeaderBytes)) != ERROR_SUCCESS ||
          !(header = MapHeader(fd))) {
        ::unlink(path.c_str());
        ::close(fd);
        *error = reserved == ERROR_SUCCESS ? ERROR_GEN_FAILURE : reserved;
        return nullptr;
      }
      DWORD code = init(header, fd, initContext);
      if (code != ERROR_SUCCESS) {
        ::munmap(header, kObjectHeaderBytes);
        ::unlink(path.c_str());
        ::close(fd);
        *error = code;
        return nullptr;
      }
      header->layout = kObjectLayout;
      header->kind = static_cast<uint32_t>(kind);
      header->nameLength = static_cast<uint32_t>(canonical.size());
      std::memcpy(header->name, canonical.data(), canonical.size() * sizeof(char16_t));
      header->magic = kObjectMagic;
      found = adopt(fd, header, true);
      Cache()[path] = found;
      *error = ERROR_SUCCESS;
      return found;
    }
    Cache()[path] = found;
  }
  if (found->Kind() != kind) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  *existed = true;
  *error = ERROR_ALREADY_EXISTS;
  return found;
}

std::shared_ptr<NamedObject> OpenNamedForAccess(LPCWSTR name, ObjectKind kind, DWORD desiredAccess,
                                                const GENERIC_MAPPING& rights, DWORD* granted) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false;
  DWORD code = ERROR_SUCCESS;
  auto named = OpenNamedObject(name, kind, nullptr, nullptr, &existed, &code);
  if (named && !AccessCheckForUser(named->Descriptor(), desiredAccess, &rights)) {
    named.reset();
    code = ERROR_ACCESS_DENIED;
  }
  if (!named) {
    SetLastError(code);
    return nullptr;
  }
  *granted = desiredAccess;
  MapGenericMask(granted, &rights);
  return named;
}

bool PeekNamedObject(LPCWSTR name, HeaderPage* page, DWORD* error) {
  std::u16string canonical;
  if (!ParseObjectName(name, &canonical, error)) return false;
  std::string dir = ObjectsDir();
  std::string path = dir + "/" + FileNameOf(canonical);
  std::lock_guard<std::mutex> lock(StoreMutex());
  auto cached = Cache().find(path);
  if (cached != Cache().end()) {
    if (auto held = cached->second.lock()) {
      std::memcpy(page->bytes, held->Header(), kObjectHeaderBytes);
      return true;
    }
  }
  StoreGuard guard(dir);
  int fd = guard.Ok() ? OpenLiveFile(path) : -1;
  if (fd < 0) {
    *error = guard.Ok() ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE;
    return false;
  }
  bool ok =
      ::pread(fd, page->bytes, kObjectHeaderBytes, 0) == static_cast<ssize_t>(kObjectHeaderBytes) &&
      page->Get()->magic == kObjectMagic && NameMatches(page->Get(), canonical);
  ::close(fd);
  if (!ok) *error = ERROR_INVALID_HANDLE;
  return ok;
}

DWORD ReserveFileBytes(int fd, off_t offset, off_t length) {
  if (offset < 0 || length <= 0 || length > std::numeric_limits<off_t>::max() - offset) {
    return ERROR_GEN_FAILURE;
  }
  // A few pages are written as zeros, which a file system with delayed allocation finds room
  // for at once without the cost of reserving blocks; larger ranges are reserved as such, and
  // written where the file system cannot reserve.
  constexpr off_t kWrittenBytes = 65536;
  int rc = length <= kWrittenBytes ? EOPNOTSUPP : ::posix_fallocate(fd, offset, length);
  if (rc == EOPNOTSUPP || rc == ENOSYS || rc == EINVAL) {
    static const char kZeros[4096] = {};
    rc = 0;
    for (off_t at = offset; at < offset + length && rc == 0;) {
      size_t n = static_cast<size_t>(std::min<off_t>(sizeof kZeros, offset + length - at));
      ssize_t wrote = ::pwrite(fd, kZeros, n, at);
      if (wrote > 0) {
        at += wrote;
      } else if (wrote == 0) {
        rc = ENOSPC;
      } else if (errno != EINTR) {
        rc = errno;
      }
    }
  }
  if (rc == 0) return ERROR_SUCCESS;
  return rc == ENOSPC || rc == EDQUOT ? ERROR_DISK_FULL : ERROR_GEN_FAILURE;
}

DWORD StoreDescriptor(ObjectHeader* header, const void* descriptor) {
  auto* sd = const_cast<void*>(descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!IsValidSecurityDescriptor(sd) || !GetSecurityDescriptorControl(sd, &control, &revision)) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  DWORD length = GetSecurityDescriptorLength(sd);
  if (length == 0) return ERROR_INVALID_SECURITY_DESCR;
  if (length > kMaxDescriptorBytes) return ERROR_NOT_ENOUGH_MEMORY;
  if (control & SE_SELF_RELATIVE) {
    std::memcpy(header->descriptor, sd, length);
  } else if (!MakeSelfRelativeSD(sd, header->descriptor, &length)) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  header->descriptorLength = length;
  return ERROR_SUCCESS;
}

}  // namespace win::detail
