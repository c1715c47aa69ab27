// DOS attributes kept in extended attributes, the test fault hook, and the attribute calls.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "win/emu/file.h"
#include "win/emu/file_internal.h"

namespace win {

namespace {

struct FaultState {
  std::mutex lock;
  FileFaultHook hook;
};

FaultState& Faults() {
  static FaultState* state = new FaultState;
  return *state;
}

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kEpochDelta = 116444736000000000ull;

// What Windows reports of a symbolic link or junction itself: a reparse point, a folder when
// it leads to one. The link keeps no DOS attributes of its own, and the target's are not its.
DWORD LinkAttributes(const std::string& hostPath) {
  struct stat target;
  bool folder = ::stat(hostPath.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  return FILE_ATTRIBUTE_REPARSE_POINT |
         (folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
}

}  // namespace

namespace detail {

FILETIME ToFileTime(const struct timespec& ts) {
  ULONGLONG t = kEpochDelta + static_cast<ULONGLONG>(ts.tv_sec) * 10000000ull +
                static_cast<ULONGLONG>(ts.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

struct timespec FromFileTime(const FILETIME& ft) {
  ULONGLONG t = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  struct timespec ts {};
  if (t <= kEpochDelta) return ts;
  t -= kEpochDelta;
  ts.tv_sec = static_cast<time_t>(t / 10000000ull);
  ts.tv_nsec = static_cast<long>((t % 10000000ull) * 100);
  return ts;
}

DWORD MissingFileError(const std::string& hostPath, int err) {
  if (err == ENOENT) {
    std::string parent = hostPath.substr(0, hostPath.rfind('/'));
    struct stat pst;
    if (!parent.empty() && (::stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)))
      return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
  }
  return err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(err);
}

DWORD MissingFileError(const ResolvedPath& path, int err) {
  if (err == ENOENT && path.leaf == ResolvedPath::Leaf::kMissing) return ERROR_FILE_NOT_FOUND;
  return MissingFileError(path.hostPath, err);
}

void FillAttributeData(const std::string& hostPath, const struct stat& st,
                       WIN32_FILE_ATTRIBUTE_DATA* data) {
  data->dwFileAttributes = ReportedAttributes(hostPath, st);
  data->ftCreationTime = ToFileTime(st.st_ctim);
  data->ftLastAccessTime = ToFileTime(st.st_atim);
  data->ftLastWriteTime = ToFileTime(st.st_mtim);
  ULONGLONG size =
      S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
}

bool StatExisting(LPCWSTR fileName, std::string* host, struct stat* st) {
  const std::u16string copy = VirtualCopyOf(fileName);
  if (!copy.empty()) return StatExisting(copy.c_str(), host, st);
  detail::ResolvedPath resolved;
  if (!detail::ResolveOrSetError(fileName, &resolved)) return false;
  if (StatResolved(resolved, st) == 0) {
    *host = std::move(resolved.hostPath);
    return true;
  }
  SetLastError(MissingFileError(resolved, errno));
  return false;
}

int GetXattr(const std::string& hostPath, const char* name, std::string* value) {
  char buf[512];
  ssize_t n = ::getxattr(hostPath.c_str(), name, buf, sizeof buf);
  if (n >= 0) {
    value->assign(buf, static_cast<size_t>(n));
    return 0;
  }
  if (errno != ERANGE) return errno;
  ssize_t size = ::getxattr(hostPath.c_str(), name, nullptr, 0);
  if (size < 0) return errno;
  value->resize(static_cast<size_t>(size));
  n = ::getxattr(hostPath.c_str(), name, value->data(), value->size());
  if (n < 0) return errno;
  value->resize(static_cast<size_t>(n));
  return 0;
}

int SetXattr(const std::string& hostPath, const char* name, const std::string& value) {
  // A regular file takes the marker before its first DOS attributes, so that a file without it
  // is known to have none.
  if (std::strcmp(name, kAttributesXattr) == 0) {
    struct stat st;
    if (::stat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        !(st.st_mode & kAttributesMarker) &&
        ::chmod(hostPath.c_str(), (st.st_mode & 07777) | kAttributesMarker) != 0) {
      return errno;
    }
  }
  if (::setxattr(hostPath.c_str(), name, value.data(), value.size(), 0) == 0) return 0;
  return errno == EOPNOTSUPP ? ENOTSUP : errno;
}

std::atomic<bool> g_faultHookSet{false};

DWORD AskFaultHook(FileOp operation, const std::u16string& winPath) {
  FileFaultHook hook;
  {
    FaultState& s = Faults();
    std::lock_guard<std::mutex> guard(s.lock);
    hook = s.hook;
  }
  return hook ? hook(operation, winPath) : ERROR_SUCCESS;
}

DWORD StoredAttributes(const std::string& hostPath, bool folder) {
  std::string text;
  if (GetXattr(hostPath, kAttributesXattr, &text) == 0 && !text.empty()) {
    return static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10)) & kSettableAttributes;
  }
  return folder ? 0 : FILE_ATTRIBUTE_ARCHIVE;
}

DWORD StoredAttributes(const std::string& hostPath, const struct stat& st) {
  if (S_ISREG(st.st_mode) && !(st.st_mode & kAttributesMarker)) return FILE_ATTRIBUTE_ARCHIVE;
  return StoredAttributes(hostPath, S_ISDIR(st.st_mode));
}

DWORD ReportedAttributes(const std::string& hostPath, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return LinkAttributes(hostPath);
  bool folder = S_ISDIR(st.st_mode);
  DWORD attributes = StoredAttributes(hostPath, st);
  if (folder) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

DWORD StoreAttributes(const std::string& hostPath, bool folder, DWORD attributes) {
  attributes &= kSettableAttributes;
  int err = SetXattr(hostPath, kAttributesXattr, std::to_string(attributes));
  if (err == ENOTSUP) {
    // Without extended attributes only the defaults can be had.
    DWORD defaults = folder ? 0 : FILE_ATTRIBUTE_ARCHIVE;
    return (attributes == defaults || attributes == 0) ? ERROR_SUCCESS : ERROR_EAS_NOT_SUPPORTED;
  }
  return ErrnoToWin32(err);
}

}  // namespace detail

namespace {

// Resolves a Windows path to an existing host entry and lstats it (a link is the link itself,
// as the attribute calls of Windows see it); false with the last error set.
bool LstatExisting(LPCWSTR fileName, std::string* host, struct stat* st) {
  detail::ResolvedPath resolved;
  if (!detail::ResolveOrSetError(fileName, &resolved)) return false;
  if (detail::LstatResolved(resolved, st) == 0) {
    *host = std::move(resolved.hostPath);
    return true;
  }
  SetLastError(detail::MissingFileError(resolved, errno));
  return false;
}

}  // namespace

const char* FileOpName(FileOp op) {
  switch (op) {
    case FileOp::kOpen:
      return "open";
    case FileOp::kRead:
      return "read";
    case FileOp::kWrite:
      return "write";
    case FileOp::kCopy:
      return "copy";
    case FileOp::kRename:
      return "rename";
    case FileOp::kDelete:
      return "delete";
    case FileOp::kMkdir:
      return "mkdir";
    case FileOp::kRmdir:
      return "rmdir";
    case FileOp::kSetAttr:
      return "setattr";
    case FileOp::kSetSecurity:
      return "setsecurity";
  }
  return "?";
}

FileFaultHook SetFileFaultHook(FileFaultHook hook) {
  FaultState& s = Faults();
  std::lock_guard<std::mutex> guard(s.lock);
  detail::g_faultHookSet.store(static_cast<bool>(hook), std::memory_order_release);
  std::swap(s.hook, hook);
  return hook;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
  const std::u16string copy = detail::VirtualCopyOf(fileName);
  if (!copy.empty()) return GetFileAttributesW(copy.c_str());
  std::string host;
  struct stat st;
  if (!LstatExisting(fileName, &host, &st)) return INVALID_FILE_ATTRIBUTES;
  return detail::ReportedAttributes(host, st);
}

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (level != GetFileExInfoStandard || !info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string copy = detail::VirtualCopyOf(fileName);
  if (!copy.empty()) return GetFileAttributesExW(copy.c_str(), level, info);
  std::string host;
  struct stat st;
  if (!LstatExisting(fileName, &host, &st)) return FALSE;
  detail::FillAttributeData(host, st, static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info));
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
  const std::u16string copy = detail::VirtualCopyOf(fileName);
  if (!copy.empty()) return SetFileAttributesW(copy.c_str(), attributes);
  std::string host;
  struct stat st;
  if (!LstatExisting(fileName, &host, &st)) return FALSE;
  if (DWORD fault = detail::CheckFault(FileOp::kSetAttr, fileName)) {
    SetLastError(fault);
    return FALSE;
  }
  if (DWORD denied = detail::CheckObjectAccess(host, S_ISDIR(st.st_mode), FILE_WRITE_ATTRIBUTES)) {
    SetLastError(denied);
    return FALSE;
  }
  if (S_ISLNK(st.st_mode)) {
    // A link keeps no attributes of its own here: its defaults are all it can have, and the
    // target's are never touched through it.
    if ((attributes & detail::kSettableAttributes & ~FILE_ATTRIBUTE_ARCHIVE) == 0) return TRUE;
    SetLastError(ERROR_EAS_NOT_SUPPORTED);
    return FALSE;
  }
  if (DWORD error = detail::StoreAttributes(host, S_ISDIR(st.st_mode), attributes)) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
