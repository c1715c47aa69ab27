// Share modes across processes, and files in use as running images.
//
// Share modes are open-file-description locks far beyond the end of any file, in one region
// per access kind (write, read, delete, in that order, so that the regions a reader takes lie
// side by side). For each kind, the handles that have it and the handles that refuse to share
// it form two groups that must exclude each other while each group shares among itself:
//   read:          a handle with read access takes a shared lock on the whole region; one
//                  that refuses read sharing takes an exclusive lock on a byte of its own in it;
//   write, delete: a handle that refuses the sharing takes a shared lock on the whole region;
//                  one with the access takes an exclusive lock on a byte of its own in it.
// A shared lock on a whole region conflicts with every exclusive byte in it and with nothing
// else, and bytes of distinct handles never overlap, so each lock request is itself the check:
// it fails exactly when a handle of the other group holds the kind. The most common handles
// (readers, whatever they share; writers that share everything) need one request; a handle
// needing several takes them under an exclusive flock of the file and gives back what it took
// when one fails, so two such opens cannot both pass. The first byte of each region is never
// taken by a byte lock, so a probe there sees only the whole-region locks. The kernel drops
// the locks of a closed or crashed holder.
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "win/emu/file_internal.h"
#include "win/emu/scoped.h"

namespace win::detail {

namespace {

constexpr off_t kLockBase = off_t(1) << 62;
constexpr off_t kRegionSize = off_t(1) << 52;
// Regions by kind, in the order they lie.
constexpr off_t kWriteRegion = kLockBase;
constexpr off_t kReadRegion = kLockBase + kRegionSize;
constexpr off_t kDeleteRegion = kLockBase + 2 * kRegionSize;

// The offset of this handle's own byte within a region: unique among the handles of every
// process while they are open (process id and a count of this process's handles), never 0.
off_t OwnByte() {
  static std::atomic<uint64_t> next{0};
  uint64_t serial = (next.fetch_add(1) & ((uint64_t(1) << 30) - 1)) + 1;
  uint64_t pid = static_cast<uint64_t>(::getpid()) & ((uint64_t(1) << 22) - 1);
  return static_cast<off_t>((pid << 30 | serial) & (uint64_t(kRegionSize) - 1)) | 1;
}

struct LockRequest {
  short type;  // F_RDLCK or F_WRLCK
  off_t start;
  off_t length;
};

bool SetLock(int fd, short type, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// True when another open file holds a lock on [start, start + length) that a request of the
// given type would conflict with.
bool HeldByOthers(int fd, short type, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

void Gate(int fd, int op) {
  while (::flock(fd, op) != 0 && errno == EINTR) {
  }
}

// The requests of a handle, whole-region shared locks first (side by side ones joined), then
// its own bytes.
std::vector<LockRequest> RequestsFor(DWORD accessKinds, DWORD shareMode) {
  const bool region[3] = {!(shareMode & kAccessWrite), (accessKinds & kAccessRead) != 0,
                          !(shareMode & kAccessDelete)};
  const bool own[3] = {(accessKinds & kAccessWrite) != 0, !(shareMode & kAccessRead),
                       (accessKinds & kAccessDelete) != 0};
  std::vector<LockRequest> requests;
  for (int i = 0; i < 3;) {
    if (!region[i]) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 3 && region[end]) ++end;
    requests.push_back({F_RDLCK, kLockBase + i * kRegionSize, (end - i) * kRegionSize});
    i = end;
  }
  off_t byte = 0;
  for (int i = 0; i < 3; ++i) {
    if (!own[i]) continue;
    if (!byte) byte = OwnByte();
    requests.push_back({F_WRLCK, kLockBase + i * kRegionSize + byte, 1});
  }
  return requests;
}

bool NeedsType(const std::vector<LockRequest>& requests, short type) {
  for (const LockRequest& r : requests)
    if (r.type == type) return true;
  return false;
}

}  // namespace

DWORD AcquireShareLocks(const std::string& hostPath, int fd, int accessMode, DWORD accessKinds,
                        DWORD shareMode, int* extraFd) {
  // A handle without data access takes part in nothing.
  if (fd < 0 || accessKinds == 0) return ERROR_SUCCESS;
  std::vector<LockRequest> requests = RequestsFor(accessKinds, shareMode);
  // Shared locks need a readable descriptor and exclusive ones a writable one, and all locks
  // of a handle must belong to one open file.
  bool readable = accessMode != O_WRONLY, writable = accessMode != O_RDONLY;
  int lockFd = fd;
  if ((NeedsType(requests, F_RDLCK) && !readable) || (NeedsType(requests, F_WRLCK) && !writable)) {
    int both = ::open(hostPath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (both >= 0) {
      lockFd = both;
    } else if (!readable) {
      // Readable only through a descriptor of its own: the exclusive bytes stay on fd.
      lockFd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (lockFd < 0) lockFd = fd;
    }
    if (lockFd != fd) *extraFd = lockFd;
    // What the chosen descriptor cannot take is left out: a handle that refuses read sharing
    // or has delete access on a file this process may only read keeps others from nothing
    // through those kinds.
    bool lockReadable = lockFd == fd ? readable : true;
    bool lockWritable = lockFd == fd ? writable : lockFd == both;
    requests.erase(std::remove_if(requests.begin(), requests.end(),
                                  [&](const LockRequest& r) {
                                    return r.type == F_RDLCK ? !lockReadable : !lockWritable;
                                  }),
                   requests.end());
    if (requests.empty()) return ERROR_SUCCESS;
  }
  if (requests.size() == 1) {
    const LockRequest& r = requests[0];
    return SetLock(lockFd, r.type, r.start, r.length) ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
  }
  Gate(lockFd, LOCK_EX);
  bool ok = true;
  for (const LockRequest& r : requests) {
    if (!SetLock(lockFd, r.type, r.start, r.length)) {
      ok = false;
      break;
    }
  }
  if (!ok) SetLock(lockFd, F_UNLCK, kLockBase, 3 * kRegionSize);
  Gate(lockFd, LOCK_UN);
  return ok ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

bool AccessDeniedByOthers(const std::string& hostPath, DWORD accessKinds) {
  int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool denied = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Refusals of write and delete are whole-region locks, seen at the region's first byte;
    // refusals of read are the exclusive bytes of the read region.
    if ((accessKinds & kAccessWrite) && HeldByOthers(fd, F_WRLCK, kWriteRegion, 1)) denied = true;
    if ((accessKinds & kAccessDelete) && HeldByOthers(fd, F_WRLCK, kDeleteRegion, 1)) denied = true;
    if ((accessKinds & kAccessRead) && HeldByOthers(fd, F_RDLCK, kReadRegion + 1, kRegionSize - 1))
      denied = true;
  }
  ::close(fd);
  return denied;
}

namespace {

using FileId = std::pair<dev_t, ino_t>;

// The last scan of every process's executable mappings.
struct InUseScan {
  std::mutex lock;
  bool valid = false;
  std::chrono::steady_clock::time_point when;
  std::vector<int> pids;
  std::set<FileId> files;  // of the other processes
  bool ownValid = false;
  unsigned long long ownGeneration = 0;
  std::set<FileId> own;
};

InUseScan& Scan() {
  static InUseScan* scan = new InUseScan;
  return *scan;
}

// A scan is reused for this long, and only while the same processes run.
constexpr auto kScanLifetime = std::chrono::milliseconds(200);

std::vector<int> ListPids() {
  std::vector<int> pids;
  detail::HostDir d(::opendir("/proc"));
  if (!d) return pids;
  while (struct dirent* e = ::readdir(d.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && end && *end == 0) pids.push_back(static_cast<int>(pid));
  }
  d.reset();
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Adds the files a maps text maps with execute permission. Lines read
// "start-end perms offset major:minor inode path".
void AddMappedImages(const char* mapsPath, std::set<FileId>* files) {
  detail::HostFile f(std::fopen(mapsPath, "re"));
  if (!f) return;
  char line[4096];
  while (std::fgets(line, sizeof line, f.get())) {
    char* p = std::strchr(line, ' ');
    if (!p || std::strlen(p) < 6 || p[3] != 'x') continue;
    p = std::strchr(p + 1, ' ');         // past the permissions
    if (p) p = std::strchr(p + 1, ' ');  // past the offset
    if (!p) continue;
    char* end = nullptr;
    unsigned long major = std::strtoul(p + 1, &end, 16);
    if (*end != ':') continue;
    unsigned long minor = std::strtoul(end + 1, &end, 16);
    unsigned long long inode = std::strtoull(end, nullptr, 10);
    if (inode == 0) continue;
    files->insert({makedev(major, minor), static_cast<ino_t>(inode)});
  }
}

// A count that changes whenever this process loads or unloads a shared object.
unsigned long long LoadGeneration() {
  unsigned long long generation = 0;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t size, void* data) {
        if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
          *static_cast<unsigned long long*>(data) = info->dlpi_adds * 1000003ull + info->dlpi_subs;
        }
        return 1;
      },
      &generation);
  return generation;
}

bool LooksLikeImage(int fd) {
  unsigned char magic[4] = {};
  ssize_t n = ::pread(fd, magic, sizeof magic, 0);
  if (n >= 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F')
    return true;
  return n >= 2 && magic[0] == 'M' && magic[1] == 'Z';
}

}  // namespace

bool IsImageInUse(const std::string& hostPath) {
  int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool image = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && LooksLikeImage(fd);
  ::close(fd);
  if (!image) return false;

  FileId id{st.st_dev, st.st_ino};
  InUseScan& scan = Scan();
  std::lock_guard<std::mutex> guard(scan.lock);
  // This process's own mappings change when it loads or unloads a library.
  unsigned long long generation = LoadGeneration();
  if (!scan.ownValid || generation != scan.ownGeneration) {
    // Invalid until filled whole: a scan cut short by memory that ran out is not used.
    scan.ownValid = false;
    scan.own.clear();
    AddMappedImages("/proc/self/maps", &scan.own);
    scan.ownGeneration = generation;
    scan.ownValid = true;
  }
  if (scan.own.count(id)) return true;

  auto now = std::chrono::steady_clock::now();
  std::vector<int> pids = ListPids();
  if (!scan.valid || now - scan.when > kScanLifetime || pids != scan.pids) {
    scan.valid = false;
    scan.files.clear();
    int self = static_cast<int>(::getpid());
    char path[64];
    for (int pid : pids) {
      if (pid == self) continue;
      std::snprintf(path, sizeof path, "/proc/%d/maps", pid);
      AddMappedImages(path, &scan.files);
    }
    scan.pids = std::move(pids);
    scan.when = now;
    scan.valid = true;
  }
  return scan.files.count(id) != 0;
}

void ForgetInUseScan() {
  InUseScan& scan = Scan();
  std::lock_guard<std::mutex> guard(scan.lock);
  scan.valid = false;
  scan.ownValid = false;
}

}  // namespace win::detail
