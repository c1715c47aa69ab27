#include "win/crt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "win/crt_runtime.h"
#include "win/emu/file.h"
#include "win/emu/file_internal.h"
#include "win/emu/scoped.h"

namespace win {

struct FILE_W {
  std::FILE* file = nullptr;
};

namespace {

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EACCES;
  }
}

}  // namespace

int _waccess(LPCWSTR path, int mode) {
  if (!path || (mode & ~kAccessReadWrite) || mode == 1) {
    errno = EINVAL;
    return -1;
  }
  // What GetFileAttributesW would say, with the stored attributes read only for a write test.
  std::string host;
  struct stat st;
  if (!detail::StatExisting(path, &host, &st)) {
    errno = ErrnoOf(GetLastError());
    if (errno == EACCES) errno = ENOENT;
    return -1;
  }
  if ((mode & kAccessWrite) && !S_ISDIR(st.st_mode) &&
      (detail::StoredAttributes(host, st) & FILE_ATTRIBUTE_READONLY)) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

int _wrename(LPCWSTR oldName, LPCWSTR newName) {
  if (!oldName || !newName) {
    errno = EINVAL;
    return -1;
  }
  if (MoveFileExW(oldName, newName, MOVEFILE_COPY_ALLOWED)) return 0;
  DWORD error = GetLastError();
  errno = error == ERROR_ALREADY_EXISTS ? EACCES : ErrnoOf(error);
  return -1;
}

FILE_W* _wfopen(LPCWSTR path, LPCWSTR mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  char kind = static_cast<char>(mode[0]);
  bool plus = false;
  for (LPCWSTR m = mode + 1; *m && *m != u','; ++m) {
    if (*m == u'+') {
      plus = true;
    } else if (*m != u'b' && *m != u't' && *m != u' ') {
      errno = EINVAL;
      return nullptr;
    }
  }
  DWORD access = 0, disposition = 0;
  const char* hostMode = nullptr;
  switch (kind) {
    case 'r':
      access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      hostMode = plus ? "r+" : "r";
      break;
    case 'w':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = CREATE_ALWAYS;
      hostMode = plus ? "w+" : "w";
      break;
    case 'a':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = OPEN_ALWAYS;
      hostMode = plus ? "a+" : "a";
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoOf(GetLastError());
    return nullptr;
  }
  // The duplicate keeps the open file, and with it the share locks, after the handle goes.
  int fd = ::dup(detail::FileHandleDescriptor(h));
  DWORD lastError = GetLastError();
  CloseHandle(h);
  SetLastError(lastError);
  std::FILE* file = fd >= 0 ? ::fdopen(fd, hostMode) : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    errno = EMFILE;
    return nullptr;
  }
  detail::HostFile held(file);  // closed, with its share locks, if the stream cannot be made
  if (kind == 'a') std::fseek(file, 0, SEEK_END);
  auto* stream = new FILE_W{file};
  held.release();
  return stream;
}

int fclose(FILE_W* stream) {
  if (!stream) {
    errno = EINVAL;
    return EOF;
  }
  int rc = std::fclose(stream->file);
  delete stream;
  return rc == 0 ? 0 : EOF;
}

size_t fread(void* buffer, size_t size, size_t count, FILE_W* stream) {
  if (!stream || !buffer) {
    errno = EINVAL;
    return 0;
  }
  return std::fread(buffer, size, count, stream->file);
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE_W* stream) {
  if (!stream || !buffer) {
    errno = EINVAL;
    return 0;
  }
  return std::fwrite(buffer, size, count, stream->file);
}

int fflush(FILE_W* stream) { return stream ? std::fflush(stream->file) : std::fflush(nullptr); }

int fseek(FILE_W* stream, long offset, int origin) { return _fseeki64(stream, offset, origin); }

int _fseeki64(FILE_W* stream, int64_t offset, int origin) {
  if (!stream || origin < SEEK_SET || origin > SEEK_END) {
    errno = EINVAL;
    return -1;
  }
  return ::fseeko(stream->file, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

long ftell(FILE_W* stream) {
  int64_t pos = _ftelli64(stream);
  if (pos > LONG_MAX) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<long>(pos);
}

int64_t _ftelli64(FILE_W* stream) {
  if (!stream) {
    errno = EINVAL;
    return -1;
  }
  return ::ftello(stream->file);
}

int feof(FILE_W* stream) { return stream ? std::feof(stream->file) : 0; }

int ferror(FILE_W* stream) { return stream ? std::ferror(stream->file) : 0; }

int fputs(const char* text, FILE_W* stream) {
  if (!stream || !text) {
    errno = EINVAL;
    return EOF;
  }
  return std::fputs(text, stream->file) >= 0 ? 0 : EOF;
}

int _wtoi(LPCWSTR text) {
  if (!text) {
    errno = EINVAL;
    return 0;
  }
  const char16_t* p = text;
  while (*p && iswspace(*p)) ++p;
  bool negative = false;
  if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
  long long value = 0;
  bool overflow = false;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    if (!overflow) {
      value = value * 10 + (*p - u'0');
      if (value > static_cast<long long>(INT_MAX) + 1) overflow = true;
    }
  }
  if (negative) value = -value;
  if (overflow || value > INT_MAX || value < INT_MIN) {
    errno = ERANGE;
    return negative ? INT_MIN : INT_MAX;
  }
  return static_cast<int>(value);
}

double _wtof(LPCWSTR text) {
  if (!text) {
    errno = EINVAL;
    return 0.0;
  }
  const char16_t* p = text;
  while (*p && iswspace(*p)) ++p;
  // Only ASCII can be part of a number; the first other character ends it.
  std::string narrow;
  for (; *p && *p < 0x80; ++p) narrow.push_back(static_cast<char>(*p));
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  errno = 0;
  double value = strtod_l(narrow.c_str(), nullptr, cLocale);
  if (errno != ERANGE) errno = 0;
  return value;
}

}  // namespace win
