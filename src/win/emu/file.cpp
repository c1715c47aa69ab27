// File handles, copying, moving and deleting files.
#include "win/emu/file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "win/emu/file_internal.h"
#include "win/emu/prefix.h"
#include "win/emu/scoped.h"
#include "win/holder.h"
#include "win/text.h"

namespace win {

namespace {

// An open file (or, with FILE_FLAG_BACKUP_SEMANTICS, folder) and the share locks it holds.
class FileObject : public HandleObject {
 public:
  ~FileObject() override {
    if (m_deleteOnClose && m_fd >= 0) {
      struct stat now, mine;
      if (::fstat(m_fd, &mine) == 0 && ::stat(m_host.c_str(), &now) == 0 &&
          now.st_ino == mine.st_ino && now.st_dev == mine.st_dev) {
        ::unlink(m_host.c_str());
      }
    }
    if (m_lockFd >= 0) ::close(m_lockFd);
    if (m_fd >= 0) ::close(m_fd);
  }

  int m_fd = -1;
  int m_lockFd = -1;  // the descriptor holding the share locks when m_fd cannot hold them all
  std::string m_host;
  std::u16string m_win;
  DWORD m_access = 0;  // FILE_* rights, generic rights mapped
  bool m_folder = false;
  bool m_regular = false;  // a regular file: a short read is its end
  bool m_deleteOnClose = false;
};

DWORD MapGenericAccess(DWORD access) {
  if (access & GENERIC_READ) access |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) access |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) access |= FILE_GENERIC_EXECUTE;
  if (access & (GENERIC_ALL | 0x02000000 /* MAXIMUM_ALLOWED */)) access |= FILE_ALL_ACCESS;
  return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | 0x02000000);
}

DWORD AccessKinds(DWORD access) {
  DWORD kinds = 0;
  if (access & (FILE_READ_DATA | FILE_EXECUTE)) kinds |= detail::kAccessRead;
  if (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) kinds |= detail::kAccessWrite;
  if (access & DELETE) kinds |= detail::kAccessDelete;
  return kinds;
}

std::string ParentOf(const std::string& host) {
  size_t slash = host.rfind('/');
  return slash == 0 ? "/" : host.substr(0, slash);
}

bool IsFolder(const std::string& host) {
  struct stat st;
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

std::shared_ptr<FileObject> FileOf(HANDLE h) { return LookupHandleAs<FileObject>(h); }

// Copies the data of one descriptor into another from their current offsets; 0 or errno.
int CopyData(int from, int to) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    break;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

// Copies a host file with its extended attributes and times (a move across devices).
int CopyHostFile(const std::string& from, const std::string& to) {
  detail::ScopedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno;
  struct stat st;
  ::fstat(in.get(), &st);
  // The attributes are read before the target is made, so that nothing fails half-way.
  const char* const names[] = {detail::kAttributesXattr, detail::kSecurityXattr};
  std::string values[2];
  bool present[2] = {};
  for (int i = 0; i < 2; ++i) present[i] = detail::GetXattr(from, names[i], &values[i]) == 0;
  detail::ScopedFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return errno;
  int err = CopyData(in.get(), out.get());
  if (!err) {
    for (int i = 0; i < 2; ++i)
      if (present[i]) detail::SetXattr(to, names[i], values[i]);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
  }
  if (!out.Close() && !err) err = errno;
  in.Close();
  if (err) ::unlink(to.c_str());
  return err;
}

}  // namespace

namespace detail {

int FileHandleDescriptor(HANDLE file) {
  auto obj = std::dynamic_pointer_cast<FileObject>(LookupHandle(file));
  return obj ? obj->m_fd : -1;
}

}  // namespace detail

namespace {

// What a CreateFileW call asks for, as given and with the generic rights mapped.
struct OpenRequest {
  LPCWSTR fileName;
  DWORD desiredAccess;  // as given
  DWORD shareMode;
  SECURITY_ATTRIBUTES* security;
  DWORD disposition;
  DWORD flags;   // flags and attributes
  DWORD access;  // FILE_* rights, DELETE added for delete on close
  DWORD kinds;   // access kinds of access
  bool deleteOnClose;
  bool wantsWrite;  // write access asked for
  bool valid;       // a disposition and share mode that Windows knows
};

// The request of a CreateFileW call.
OpenRequest MakeOpenRequest(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                            SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags) {
  OpenRequest r{};
  r.fileName = fileName;
  r.desiredAccess = desiredAccess;
  r.shareMode = shareMode;
  r.security = security;
  r.disposition = disposition;
  r.flags = flags;
  r.deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  r.access = MapGenericAccess(desiredAccess) | (r.deleteOnClose ? DELETE : 0);
  r.kinds = AccessKinds(r.access);
  r.wantsWrite = (r.kinds & detail::kAccessWrite) != 0;
  r.valid = disposition >= CREATE_NEW && disposition <= TRUNCATE_EXISTING &&
            !(shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
  return r;
}

// INVALID_HANDLE_VALUE with the last error set to error.
HANDLE Refuse(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// A handle to obj with the last error set to lastError.
HANDLE Grant(const std::shared_ptr<FileObject>& obj, DWORD lastError) {
  SetLastError(lastError);
  return NewHandle(obj);
}

// A file object for the request on the resolved path, not open yet (and so without delete on
// close: an open that fails leaves the file).
std::shared_ptr<FileObject> NewFileObject(const OpenRequest& r, std::string host,
                                          std::u16string win) {
  auto obj = std::make_shared<FileObject>();
  obj->m_host = std::move(host);
  obj->m_win = std::move(win);
  obj->m_access = r.access;
  return obj;
}

// How the open as spelt ended.
enum class SpeltOpen {
  kSettled,     // *handle is the result: the file, a refusal of the test hook, a conflict
  kUnparsed,    // the path does not parse: the general way reports why
  kNotAsSpelt,  // the test hook let it pass, but the file did not open as spelt
};

// Whether the request is the most common open, of an existing file without write access and
// without delete on close, which is tried on the path as spelt first.
bool OpensAsSpelt(const OpenRequest& r) {
  return r.valid && r.disposition == OPEN_EXISTING && !r.deleteOnClose && !r.wantsWrite;
}

// The open of OpensAsSpelt, tried on the path as spelt before anything looks at the file
// system: when the file opens so, every component exists as spelt and resolving the path
// would give just that.
SpeltOpen OpenExistingAsSpelt(const OpenRequest& r, HANDLE* handle) {
  *handle = INVALID_HANDLE_VALUE;
  std::u16string winPath;
  std::string host;
  if (!detail::SpellWindowsPath(r.fileName, &winPath, &host, nullptr)) return SpeltOpen::kUnparsed;
  if (DWORD fault = detail::CheckFault(FileOp::kOpen, winPath)) {
    SetLastError(fault);
    return SpeltOpen::kSettled;
  }
  // The object is made before the descriptor is opened, so that it owns it from the start.
  auto obj = NewFileObject(r, std::move(host), std::move(winPath));
  int fd = obj->m_fd = ::open(obj->m_host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return SpeltOpen::kNotAsSpelt;
  obj->m_regular = S_ISREG(st.st_mode);
  if (DWORD denied = detail::CheckObjectAccess(obj->m_host, false, r.access)) {
    SetLastError(denied);
    return SpeltOpen::kSettled;
  }
  if (DWORD error = detail::AcquireShareLocks(obj->m_host, fd, O_RDONLY, r.kinds, r.shareMode,
                                              &obj->m_lockFd)) {
    SetLastError(error);
    return SpeltOpen::kSettled;
  }
  *handle = Grant(obj, ERROR_SUCCESS);
  return SpeltOpen::kSettled;
}

// Opens an existing folder: only with FILE_FLAG_BACKUP_SEMANTICS, without write access and
// without replacing it.
HANDLE OpenFolder(const OpenRequest& r, const detail::ResolvedPath& path) {
  if (r.disposition == CREATE_NEW) return Refuse(ERROR_FILE_EXISTS);
  if (!(r.flags & FILE_FLAG_BACKUP_SEMANTICS) || r.wantsWrite || r.disposition == CREATE_ALWAYS ||
      r.disposition == TRUNCATE_EXISTING) {
    return Refuse(ERROR_ACCESS_DENIED);
  }
  if (DWORD denied = detail::CheckObjectAccess(path.hostPath, true, r.access))
    return Refuse(denied);
  auto obj = NewFileObject(r, path.hostPath, path.winPath);
  obj->m_fd = ::open(path.hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (obj->m_fd < 0) return Refuse(detail::ErrnoToWin32(errno));
  obj->m_folder = true;
  return Grant(obj, r.disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
}

// Whether the request may open the existing file at host of which st is the stat: 0, or the
// code refusing it (read-only, hidden or system attributes not kept by a replacement, an
// image in use).
DWORD CheckExistingFileOpen(const OpenRequest& r, const std::string& host, const struct stat& st) {
  if (r.disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
  bool truncates = r.disposition == CREATE_ALWAYS || r.disposition == TRUNCATE_EXISTING;
  if (DWORD denied =
          detail::CheckObjectAccess(host, false, r.access | (truncates ? FILE_WRITE_DATA : 0)))
    return denied;
  DWORD stored = detail::StoredAttributes(host, st);
  if ((r.wantsWrite || truncates || r.deleteOnClose) && (stored & FILE_ATTRIBUTE_READONLY))
    return ERROR_ACCESS_DENIED;
  // Replacing a hidden or system file must keep those attributes.
  DWORD keep = stored & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  if (r.disposition == CREATE_ALWAYS && (r.flags & keep) != keep) return ERROR_ACCESS_DENIED;
  if ((r.wantsWrite || truncates) && detail::IsImageInUse(host)) return ERROR_SHARING_VIOLATION;
  if (r.deleteOnClose && detail::IsImageInUse(host)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Opens (and for CREATE_ALWAYS and TRUNCATE_EXISTING empties) an existing regular file.
HANDLE OpenExistingFile(const OpenRequest& r, const detail::ResolvedPath& path,
                        const struct stat& st) {
  if (DWORD error = CheckExistingFileOpen(r, path.hostPath, st)) return Refuse(error);
  bool truncates = r.disposition == CREATE_ALWAYS || r.disposition == TRUNCATE_EXISTING;
  auto obj = NewFileObject(r, path.hostPath, path.winPath);
  int mode = (r.wantsWrite || truncates) ? O_RDWR : O_RDONLY;
  obj->m_fd = ::open(path.hostPath.c_str(), O_CLOEXEC | O_NOCTTY | mode);
  if (obj->m_fd < 0 && errno == EACCES && mode == O_RDWR) {
    mode = O_WRONLY;
    obj->m_fd = ::open(path.hostPath.c_str(), O_CLOEXEC | O_NOCTTY | mode);
  }
  if (obj->m_fd < 0) return Refuse(detail::ErrnoToWin32(errno));
  obj->m_regular = S_ISREG(st.st_mode);
  if (DWORD error = detail::AcquireShareLocks(path.hostPath, obj->m_fd, mode, r.kinds, r.shareMode,
                                              &obj->m_lockFd)) {
    return Refuse(error);
  }
  if (truncates && ::ftruncate(obj->m_fd, 0) != 0) return Refuse(detail::ErrnoToWin32(errno));
  if (r.disposition == CREATE_ALWAYS) {
    detail::StoreAttributes(path.hostPath, false, (r.flags & 0xFFFF) | FILE_ATTRIBUTE_ARCHIVE);
  }
  obj->m_deleteOnClose = r.deleteOnClose;
  return Grant(obj, r.disposition == CREATE_ALWAYS || r.disposition == OPEN_ALWAYS
                        ? ERROR_ALREADY_EXISTS
                        : ERROR_SUCCESS);
}

// Makes the file that does not exist yet, with the request's attributes and security, when
// the disposition makes files and its folder is there.
HANDLE CreateNewFile(const OpenRequest& r, const detail::ResolvedPath& path) {
  if (r.disposition == OPEN_EXISTING || r.disposition == TRUNCATE_EXISTING)
    return Refuse(detail::MissingFileError(path, ENOENT));
  if (path.leaf != detail::ResolvedPath::Leaf::kMissing && !IsFolder(ParentOf(path.hostPath)))
    return Refuse(ERROR_PATH_NOT_FOUND);
  if (DWORD denied = detail::CheckAddEntry(ParentOf(path.hostPath), false)) return Refuse(denied);
  auto obj = NewFileObject(r, path.hostPath, path.winPath);
  obj->m_fd = ::open(path.hostPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (obj->m_fd < 0) {
    if (errno == EEXIST) {
      // Created by someone else just now: open it as an existing file.
      return CreateFileW(r.fileName, r.desiredAccess, r.shareMode, r.security, r.disposition,
                         r.flags, nullptr);
    }
    return Refuse(errno == ENOENT ? ERROR_PATH_NOT_FOUND : detail::ErrnoToWin32(errno));
  }
  obj->m_regular = true;
  try {
    if (DWORD error = detail::AcquireShareLocks(path.hostPath, obj->m_fd, O_RDWR, r.kinds,
                                                r.shareMode, &obj->m_lockFd)) {
      return Refuse(error);
    }
    // A new file without attributes of its own has the defaults, which need no storing.
    DWORD attributes = (r.flags & 0xFFFF) | FILE_ATTRIBUTE_ARCHIVE;
    if ((attributes & detail::kSettableAttributes) != FILE_ATTRIBUTE_ARCHIVE)
      detail::StoreAttributes(path.hostPath, false, attributes);
    detail::StoreSecurityOf(path.hostPath, r.security);
    obj->m_deleteOnClose = r.deleteOnClose;
    return Grant(obj, ERROR_SUCCESS);
  } catch (...) {
    // Memory ran out before the handle was had: the file made for it goes with the object.
    obj->m_deleteOnClose = true;
    throw;
  }
}

// Opens the device a path names (see DosDeviceOf), in whatever folder and with whatever
// extension: NUL is the null device, which swallows what is written and reads empty, whatever
// the disposition; the machine has no console, serial or parallel port for the other names,
// which fail as a port that is not there does, with ERROR_FILE_NOT_FOUND.
HANDLE OpenDevice(const OpenRequest& r, DosDevice device) {
  if (!r.valid) return Refuse(ERROR_INVALID_PARAMETER);
  if (device != DosDevice::kNul) return Refuse(ERROR_FILE_NOT_FOUND);
  // No host path: nothing a handle does to its file (delete on close, say) reaches a file.
  auto obj = NewFileObject(r, std::string(), u"\\\\.\\NUL");
  obj->m_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (obj->m_fd < 0) return Refuse(detail::ErrnoToWin32(errno));
  return Grant(obj, ERROR_SUCCESS);
}

// Where an open of a virtualized process goes when its path is virtualized (store is the
// VirtualStore path): true with *handle the result when it goes to the VirtualStore copy, which
// is the one every open sees once it exists and the one a write the user may not make to the
// real file makes (from a copy of the real file, or new); false for the real file.
bool OpenVirtualized(const OpenRequest& r, const detail::ResolvedPath& path,
                     const std::u16string& store, HANDLE* handle) {
  auto reopen = [&] {
    *handle = CreateFileW(store.c_str(), r.desiredAccess, r.shareMode, r.security, r.disposition,
                          r.flags, nullptr);
    return true;
  };
  detail::ResolvedPath copy;
  DWORD error = 0;
  if (!detail::ResolveWindowsPath(store.c_str(), &copy, &error)) return false;
  struct stat st;
  if (detail::LstatResolved(copy, &st) == 0) return reopen();
  const bool truncates = r.disposition == CREATE_ALWAYS || r.disposition == TRUNCATE_EXISTING;
  if (detail::StatResolved(path, &st) == 0) {
    if (S_ISDIR(st.st_mode) || !(r.wantsWrite || truncates || r.deleteOnClose) ||
        detail::CheckObjectAccess(path.hostPath, false,
                                  r.access | (truncates ? FILE_WRITE_DATA : 0)) == 0) {
      return false;
    }
    // Written first, the file is copied to the VirtualStore, and the copy is written.
    if (!detail::MakeVirtualFolders(store)) return false;
    if (!truncates && !CopyFileW(path.winPath.c_str(), store.c_str(), TRUE)) return false;
    return reopen();
  }
  if (r.disposition == OPEN_EXISTING || r.disposition == TRUNCATE_EXISTING) return false;
  if (!detail::MakesInVirtualStore(path.hostPath, store, false) ||
      !detail::MakeVirtualFolders(store))
    return false;
  return reopen();
}

}  // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES* security, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE) {
  const OpenRequest r = MakeOpenRequest(fileName, desiredAccess, shareMode, security,
                                        creationDisposition, flagsAndAttributes);
  bool faultChecked = false;
  const bool virtualized = detail::VirtualizationOn();
  if (!virtualized && OpensAsSpelt(r)) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    SpeltOpen how = OpenExistingAsSpelt(r, &handle);
    if (how == SpeltOpen::kSettled) return handle;
    faultChecked = how == SpeltOpen::kNotAsSpelt;
  }
  detail::ResolvedPath path;
  if (!detail::ResolveOrSetError(fileName, &path)) {
    const DosDevice device = detail::DeviceOfPath(fileName);
    return device == DosDevice::kNone ? INVALID_HANDLE_VALUE : OpenDevice(r, device);
  }
  if (!r.valid) return Refuse(ERROR_INVALID_PARAMETER);
  std::u16string store;
  HANDLE redirected = INVALID_HANDLE_VALUE;
  if (virtualized && detail::VirtualStoreOf(path.winPath, &store) &&
      OpenVirtualized(r, path, store, &redirected))
    return redirected;
  if (DWORD fault = faultChecked ? ERROR_SUCCESS : detail::CheckFault(FileOp::kOpen, path.winPath))
    return Refuse(fault);
  struct stat st;
  if (detail::StatResolved(path, &st) != 0) {
    return errno == ENOENT ? CreateNewFile(r, path) : Refuse(detail::MissingFileError(path, errno));
  }
  return S_ISDIR(st.st_mode) ? OpenFolder(r, path) : OpenExistingFile(r, path, st);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  if (read) *read = 0;
  auto obj = FileOf(file);
  if (!obj) return FALSE;
  if (overlapped || (!buffer && toRead)) return Fail(ERROR_INVALID_PARAMETER);
  if (obj->m_folder) return Fail(ERROR_INVALID_FUNCTION);
  if (!(obj->m_access & (FILE_READ_DATA | FILE_EXECUTE))) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD fault = detail::CheckFault(FileOp::kRead, obj->m_win)) return Fail(fault);
  DWORD done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < toRead) {
    ssize_t n = ::read(obj->m_fd, out + done, toRead - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (read) *read = done;
      return Fail(detail::ErrnoToWin32(errno));
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
    // A regular file reads short only at its end: asking again would only find that.
    if (obj->m_regular && done < toRead) break;
  }
  if (read) *read = done;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
  if (written) *written = 0;
  auto obj = FileOf(file);
  if (!obj) return FALSE;
  if (overlapped || (!buffer && toWrite)) return Fail(ERROR_INVALID_PARAMETER);
  if (obj->m_folder) return Fail(ERROR_INVALID_FUNCTION);
  if (!(obj->m_access & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD fault = detail::CheckFault(FileOp::kWrite, obj->m_win)) return Fail(fault);
  if (!(obj->m_access & FILE_WRITE_DATA)) ::lseek(obj->m_fd, 0, SEEK_END);
  DWORD done = 0;
  const auto* in = static_cast<const char*>(buffer);
  while (done < toWrite) {
    ssize_t n = ::write(obj->m_fd, in + done, toWrite - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written) *written = done;
      return Fail(errno == ENOSPC || errno == EDQUOT ? ERROR_DISK_FULL
                                                     : detail::ErrnoToWin32(errno));
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD moveMethod) {
  auto obj = FileOf(file);
  if (!obj) return FALSE;
  int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
               : moveMethod == FILE_CURRENT ? SEEK_CUR
               : moveMethod == FILE_END     ? SEEK_END
                                            : -1;
  if (whence < 0) return Fail(ERROR_INVALID_PARAMETER);
  off_t base = 0;
  if (whence == SEEK_CUR) {
    base = ::lseek(obj->m_fd, 0, SEEK_CUR);
  } else if (whence == SEEK_END) {
    struct stat st;
    if (::fstat(obj->m_fd, &st) != 0) return Fail(detail::ErrnoToWin32(errno));
    base = st.st_size;
  }
  if (base < 0) return Fail(detail::ErrnoToWin32(errno));
  __int128 target = static_cast<__int128>(base) + distance.QuadPart;
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
  if (target > INT64_MAX) return Fail(ERROR_INVALID_PARAMETER);
  off_t pos = ::lseek(obj->m_fd, static_cast<off_t>(target), SEEK_SET);
  if (pos < 0) return Fail(detail::ErrnoToWin32(errno));
  if (newPosition) newPosition->QuadPart = pos;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
  LARGE_INTEGER move, now;
  if (distanceHigh) {
    move.QuadPart =
        static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                              static_cast<DWORD>(distance));
  } else {
    move.QuadPart = distance;
  }
  if (!SetFilePointerEx(file, move, &now, moveMethod)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh) {
    *distanceHigh = static_cast<LONG>(now.QuadPart >> 32);
  } else if (now.QuadPart > 0xFFFFFFFFll) {
    // The new position does not fit the 32-bit result: Windows leaves the pointer and fails.
    LARGE_INTEGER back;
    back.QuadPart = now.QuadPart - move.QuadPart;
    SetFilePointerEx(file, back, nullptr, FILE_BEGIN);
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(now.QuadPart);
}

BOOL SetEndOfFile(HANDLE file) {
  auto obj = FileOf(file);
  if (!obj) return FALSE;
  if (obj->m_folder || !(obj->m_access & FILE_WRITE_DATA)) return Fail(ERROR_ACCESS_DENIED);
  off_t pos = ::lseek(obj->m_fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(obj->m_fd, pos) != 0) {
    return Fail(errno == ENOSPC ? ERROR_DISK_FULL : detail::ErrnoToWin32(errno));
  }
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  auto obj = FileOf(file);
  if (!obj) return FALSE;
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (::fstat(obj->m_fd, &st) != 0) return Fail(detail::ErrnoToWin32(errno));
  size->QuadPart = obj->m_folder ? 0 : st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* high) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (high) *high = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) >> 32);
  DWORD low = static_cast<DWORD>(size.QuadPart);
  if (low == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return low;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto obj = FileOf(file);
  if (!obj) return FALSE;
  if (!(obj->m_access & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return Fail(ERROR_ACCESS_DENIED);
  if (::fsync(obj->m_fd) != 0) return Fail(detail::ErrnoToWin32(errno));
  return TRUE;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  auto obj = FileOf(file);
  if (!obj) return FALSE;
  struct stat st;
  if (::fstat(obj->m_fd, &st) != 0) return Fail(detail::ErrnoToWin32(errno));
  if (creation) *creation = detail::ToFileTime(st.st_ctim);
  if (lastAccess) *lastAccess = detail::ToFileTime(st.st_atim);
  if (lastWrite) *lastWrite = detail::ToFileTime(st.st_mtim);
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
  auto obj = FileOf(file);
  if (!obj) return FALSE;
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (lastAccess) times[0] = detail::FromFileTime(*lastAccess);
  if (lastWrite) times[1] = detail::FromFileTime(*lastWrite);
  if (::futimens(obj->m_fd, times) != 0) return Fail(detail::ErrnoToWin32(errno));
  return TRUE;
}

BOOL CopyFileW(LPCWSTR existingFile, LPCWSTR newFile, BOOL failIfExists) {
  const std::u16string copy = detail::VirtualCopyOf(existingFile);
  if (!copy.empty()) return CopyFileW(copy.c_str(), newFile, failIfExists);
  detail::ResolvedPath from;
  if (!detail::ResolveOrSetError(existingFile, &from)) return FALSE;
  // The target is only checked here; its open below finds it.
  std::u16string toWin;
  std::string toHost;
  DWORD toError = 0;
  if (!detail::SpellWindowsPath(newFile, &toWin, &toHost, &toError)) return Fail(toError);
  if (DWORD fault = detail::CheckFault(FileOp::kCopy, from.winPath)) return Fail(fault);
  struct stat st;
  if (detail::StatResolved(from, &st) != 0) return Fail(detail::MissingFileError(from, errno));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  DWORD attributes = detail::StoredAttributes(from.hostPath, st);

  ScopedHandle in(CreateFileW(existingFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
  if (!in.Valid()) return FALSE;
  // The target is written first and given the read-only flag of the source afterwards.
  DWORD createAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
  if (!createAttributes) createAttributes = FILE_ATTRIBUTE_NORMAL;
  ScopedHandle out(CreateFileW(newFile, GENERIC_WRITE, 0, nullptr,
                               failIfExists ? CREATE_NEW : CREATE_ALWAYS, createAttributes,
                               nullptr));
  if (!out.Valid()) {
    DWORD error = GetLastError();
    in.Reset();
    return Fail(error);
  }
  auto src = FileOf(in.Get());
  auto dst = FileOf(out.Get());
  try {
    int err = CopyData(src->m_fd, dst->m_fd);
    if (!err) {
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::futimens(dst->m_fd, times);
    }
    out.Reset();
    in.Reset();
    if (err) {
      ::unlink(dst->m_host.c_str());
      return Fail(err == ENOSPC || err == EDQUOT ? ERROR_DISK_FULL : detail::ErrnoToWin32(err));
    }
    // The open gave the target the attributes asked of it with ARCHIVE (see CreateNewFile and
    // OpenExistingFile); only what differs from the source's is stored again.
    if (((createAttributes | FILE_ATTRIBUTE_ARCHIVE) & detail::kSettableAttributes) != attributes)
      detail::StoreAttributes(dst->m_host, false, attributes);
  } catch (...) {
    // A copy that did not finish leaves no target, as one that failed to write.
    out.Reset();
    in.Reset();
    ::unlink(dst->m_host.c_str());
    throw;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// Whether a file at host may be removed or replaced: 0, or the Win32 code refusing it.
DWORD CheckRemovable(const std::string& host, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (detail::StoredAttributes(host, st) & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  if (detail::AccessDeniedByOthers(host, detail::kAccessDelete)) return ERROR_SHARING_VIOLATION;
  if (detail::IsImageInUse(host)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

}  // namespace

BOOL MoveFileExW(LPCWSTR existingFile, LPCWSTR newFile, DWORD flags) {
  if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_DELAY_UNTIL_REBOOT |
                MOVEFILE_WRITE_THROUGH)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    if (flags & MOVEFILE_COPY_ALLOWED) return Fail(ERROR_INVALID_PARAMETER);
    return detail::SchedulePendingRename(existingFile, newFile,
                                         (flags & MOVEFILE_REPLACE_EXISTING) != 0);
  }
  if (!newFile) return Fail(ERROR_INVALID_PARAMETER);
  if (detail::VirtualizationOn()) {
    // A virtualized source is its VirtualStore copy; a target the user may not make goes to
    // the VirtualStore, as does one whose VirtualStore copy stands for it already.
    std::u16string source = detail::VirtualCopyOf(existingFile),
                   target = detail::VirtualCopyOf(newFile);
    detail::ResolvedPath to;
    std::u16string store;
    if (target.empty() && detail::ResolveWindowsPath(newFile, &to, nullptr) &&
        detail::VirtualStoreOf(to.winPath, &store)) {
      struct stat st;
      const bool exists = detail::LstatResolved(to, &st) == 0;
      if ((exists ? detail::CheckRemoveEntry(to.hostPath, S_ISDIR(st.st_mode)) != 0
                  : detail::MakesInVirtualStore(to.hostPath, store, false)) &&
          detail::MakeVirtualFolders(store)) {
        target = store;
      }
    }
    if (!source.empty() || !target.empty())
      return MoveFileExW(source.empty() ? existingFile : source.c_str(),
                         target.empty() ? newFile : target.c_str(), flags);
  }
  detail::ResolvedPath from, to;
  if (!detail::ResolveOrSetError(existingFile, &from) || !detail::ResolveOrSetError(newFile, &to))
    return FALSE;
  struct stat src;
  if (detail::LstatResolved(from, &src) != 0) return Fail(detail::MissingFileError(from, errno));
  if (DWORD fault = detail::CheckFault(FileOp::kRename, from.winPath)) return Fail(fault);
  if (!S_ISDIR(src.st_mode) && detail::AccessDeniedByOthers(from.hostPath, detail::kAccessDelete))
    return Fail(ERROR_SHARING_VIOLATION);

  std::string parent = ParentOf(to.hostPath);
  // Resolving found the target's folder when it found the target or found it missing there.
  if (to.leaf == detail::ResolvedPath::Leaf::kUnknown && !IsFolder(parent))
    return Fail(ERROR_PATH_NOT_FOUND);
  if (DWORD denied = detail::CheckRemoveEntry(from.hostPath, S_ISDIR(src.st_mode)))
    return Fail(denied);
  if (DWORD denied = detail::CheckAddEntry(parent, S_ISDIR(src.st_mode))) return Fail(denied);
  // The target keeps the name as the caller spelt it.
  std::u16string lastName = to.winPath.substr(to.winPath.rfind(u'\\') + 1);
  std::string target = (parent == "/" ? std::string() : parent) + "/" + Utf16ToUtf8(lastName);

  struct stat dst;
  bool targetExists = detail::LstatResolved(to, &dst) == 0;
  bool sameFile = targetExists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino;
  if (targetExists && !sameFile) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(src.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (DWORD error = CheckRemovable(to.hostPath, dst)) return Fail(error);
    if (DWORD denied = detail::CheckRemoveEntry(to.hostPath, false)) return Fail(denied);
    if (to.hostPath != target) {
      // An existing target under another case: it goes, and the new name takes the new case.
      if (::unlink(to.hostPath.c_str()) != 0) return Fail(detail::ErrnoToWin32(errno));
    }
  }
  if (sameFile && from.hostPath == target) return TRUE;
  // What moves to another folder keeps the list it had, the one it inherited included.
  if (ParentOf(from.hostPath) != parent)
    detail::KeepInheritedList(from.hostPath, S_ISDIR(src.st_mode));

  int rc;
  if (targetExists && !sameFile) {
    rc = ::rename(from.hostPath.c_str(), target.c_str());
  } else {
    rc = ::renameat2(AT_FDCWD, from.hostPath.c_str(), AT_FDCWD, target.c_str(),
                     sameFile ? 0 : RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL && !sameFile) {
      // File systems without RENAME_NOREPLACE.
      struct stat again;
      if (::lstat(target.c_str(), &again) == 0) return Fail(ERROR_ALREADY_EXISTS);
      rc = ::rename(from.hostPath.c_str(), target.c_str());
    }
  }
  if (rc == 0) return TRUE;
  int err = errno;
  if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  if (err != EXDEV) return Fail(err == ENOENT ? ERROR_PATH_NOT_FOUND : detail::ErrnoToWin32(err));
  // Another device: files may be copied and the source deleted.
  if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(src.st_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
  if (DWORD error = CheckRemovable(from.hostPath, src)) return Fail(error);
  if (int copyErr = CopyHostFile(from.hostPath, target)) {
    return Fail(copyErr == ENOSPC ? ERROR_DISK_FULL : detail::ErrnoToWin32(copyErr));
  }
  ::unlink(from.hostPath.c_str());
  return TRUE;
}

BOOL MoveFileW(LPCWSTR existingFile, LPCWSTR newFile) {
  return MoveFileExW(existingFile, newFile, MOVEFILE_COPY_ALLOWED);
}

BOOL DeleteFileW(LPCWSTR fileName) {
  const std::u16string copy = detail::VirtualCopyOf(fileName);
  if (!copy.empty()) return DeleteFileW(copy.c_str());
  detail::ResolvedPath path;
  if (!detail::ResolveOrSetError(fileName, &path)) return FALSE;
  struct stat st;
  if (detail::LstatResolved(path, &st) != 0) return Fail(detail::MissingFileError(path, errno));
  if (DWORD error = CheckRemovable(path.hostPath, st)) return Fail(error);
  if (DWORD denied = detail::CheckRemoveEntry(path.hostPath, false)) return Fail(denied);
  if (DWORD fault = detail::CheckFault(FileOp::kDelete, path.winPath)) return Fail(fault);
  if (::unlink(path.hostPath.c_str()) != 0) return Fail(detail::ErrnoToWin32(errno));
  return TRUE;
}

}  // namespace win
