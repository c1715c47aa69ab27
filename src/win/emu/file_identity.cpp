// The identity of an open file: GetFileInformationByHandle.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "win/emu/file.h"
#include "win/emu/file_internal.h"

namespace win {

namespace {

// A volume's serial number: the host device the file lives on, folded to 32 bits. Every
// path to one host file system (C: through the prefix, Z: through the host's root) shows the
// same serial, as a volume reached through a mount point does on Windows.
DWORD VolumeSerial(dev_t device) {
  const unsigned long long value = static_cast<unsigned long long>(device);
  return static_cast<DWORD>(value ^ (value >> 32));
}

}  // namespace

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  const int fd = detail::FileHandleDescriptor(file);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    SetLastError(detail::ErrnoToWin32(errno));
    return FALSE;
  }
  // The attributes are those the file keeps, read through the descriptor's own entry.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  WIN32_FILE_ATTRIBUTE_DATA data;
  detail::FillAttributeData(self, st, &data);
  const unsigned long long index = static_cast<unsigned long long>(st.st_ino);
  *info = BY_HANDLE_FILE_INFORMATION{data.dwFileAttributes,
                                     data.ftCreationTime,
                                     data.ftLastAccessTime,
                                     data.ftLastWriteTime,
                                     VolumeSerial(st.st_dev),
                                     data.nFileSizeHigh,
                                     data.nFileSizeLow,
                                     static_cast<DWORD>(st.st_nlink),
                                     static_cast<DWORD>(index >> 32),
                                     static_cast<DWORD>(index)};
  return TRUE;
}

}  // namespace win
