// Share modes across processes, and files in use as running images.
//
// Share modes are open-file-description locks on reserved one-byte ranges far beyond the end
// of any file: a handle holds a shared lock on the range of each access kind it has and on the
// range of each kind it refuses to share. A new handle conflicts when someone refuses what it
// asks for, or has what it refuses. Checking and taking the locks happen under an exclusive
// flock of the file, so two opens cannot both pass the check. The kernel drops the locks of a
// closed or crashed holder.
#include <dirent.h>
#include <link.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "win/file_internal.h"

namespace win::detail {

namespace {

constexpr off_t kLockBase = off_t(1) << 62;
constexpr DWORD kKinds[3] = {kAccessRead, kAccessWrite, kAccessDelete};

off_t AccessRange(int kindIndex) { return kLockBase + kindIndex; }
off_t DenyRange(int kindIndex) { return kLockBase + 3 + kindIndex; }

// True when another open file holds a lock on some byte of [start, start + length).
bool HeldByOthers(int fd, off_t start, off_t length = 1) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool TakeShared(int fd, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void Gate(int fd, int op) {
  while (::flock(fd, op) != 0 && errno == EINTR) {
  }
}

}  // namespace

DWORD AcquireShareLocks(int fd, DWORD accessKinds, DWORD shareMode) {
  if (fd < 0 || accessKinds == 0) return ERROR_SUCCESS;
  Gate(fd, LOCK_EX);
  // Mostly no one else has the file open: one look at all six ranges settles it.
  bool conflict = false;
  if (HeldByOthers(fd, kLockBase, 6)) {
    for (int i = 0; i < 3 && !conflict; ++i) {
      if ((accessKinds & kKinds[i]) && HeldByOthers(fd, DenyRange(i))) conflict = true;
      if (!(shareMode & kKinds[i]) && HeldByOthers(fd, AccessRange(i))) conflict = true;
    }
  }
  if (!conflict) {
    bool wanted[6];
    for (int i = 0; i < 3; ++i) {
      wanted[AccessRange(i) - kLockBase] = (accessKinds & kKinds[i]) != 0;
      wanted[DenyRange(i) - kLockBase] = !(shareMode & kKinds[i]);
    }
    // Neighbouring ranges are taken as one lock; the kernel would merge them anyway.
    for (int first = 0; first < 6;) {
      if (!wanted[first]) {
        ++first;
        continue;
      }
      int end = first;
      while (end < 6 && wanted[end]) ++end;
      TakeShared(fd, kLockBase + first, end - first);
      first = end;
    }
  }
  Gate(fd, LOCK_UN);
  return conflict ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
}

bool AccessDeniedByOthers(const std::string& hostPath, DWORD accessKinds) {
  int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool denied = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    for (int i = 0; i < 3; ++i) {
      if ((accessKinds & kKinds[i]) && HeldByOthers(fd, DenyRange(i))) denied = true;
    }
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
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && end && *end == 0) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Adds the files a maps text maps with execute permission. Lines read
// "start-end perms offset major:minor inode path".
void AddMappedImages(const char* mapsPath, std::set<FileId>* files) {
  FILE* f = std::fopen(mapsPath, "re");
  if (!f) return;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    char* p = std::strchr(line, ' ');
    if (!p || std::strlen(p) < 6 || p[3] != 'x') continue;
    p = std::strchr(p + 1, ' ');              // past the permissions
    if (p) p = std::strchr(p + 1, ' ');       // past the offset
    if (!p) continue;
    char* end = nullptr;
    unsigned long major = std::strtoul(p + 1, &end, 16);
    if (*end != ':') continue;
    unsigned long minor = std::strtoul(end + 1, &end, 16);
    unsigned long long inode = std::strtoull(end, nullptr, 10);
    if (inode == 0) continue;
    files->insert({makedev(major, minor), static_cast<ino_t>(inode)});
  }
  std::fclose(f);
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
    scan.own.clear();
    AddMappedImages("/proc/self/maps", &scan.own);
    scan.ownGeneration = generation;
    scan.ownValid = true;
  }
  if (scan.own.count(id)) return true;

  auto now = std::chrono::steady_clock::now();
  std::vector<int> pids = ListPids();
  if (!scan.valid || now - scan.when > kScanLifetime || pids != scan.pids) {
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
