// Files and folders, with Windows' semantics.
//
// Paths are Windows paths. Beyond what POSIX offers, the machine keeps:
// - share modes, across processes: an open that conflicts with the access or the sharing of a
//   handle already open on the same file fails with ERROR_SHARING_VIOLATION, and so do deleting
//   or renaming a file open without FILE_SHARE_DELETE;
// - files in use: an executable image that some process runs or has loaded can be renamed but
//   neither deleted nor replaced by a move (ERROR_ACCESS_DENIED), nor opened for writing or
//   overwritten by a copy (ERROR_SHARING_VIOLATION);
// - DOS attributes (read-only, hidden, system, archive) with each file; a read-only file
//   refuses deletion, overwrite and opening for writing, whoever asks (ERROR_ACCESS_DENIED).
//   Where the file system cannot keep them, files have the default attributes and asking for
//   others fails with ERROR_EAS_NOT_SUPPORTED.
// File handles are closed by CloseHandle (searches by FindClose). Every function sets the last
// error on failure and is thread-safe; one handle is used by one thread at a time.
#pragma once

#include "win/base.h"

namespace win {

// Share modes.
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// File access rights.
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_ADD_FILE = 0x0002;
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD FILE_ADD_SUBDIRECTORY = 0x0004;
constexpr DWORD FILE_READ_EA = 0x0008;
constexpr DWORD FILE_WRITE_EA = 0x0010;
constexpr DWORD FILE_EXECUTE = 0x0020;
constexpr DWORD FILE_TRAVERSE = 0x0020;
constexpr DWORD FILE_DELETE_CHILD = 0x0040;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr DWORD FILE_ALL_ACCESS = 0x001F01FF;
constexpr DWORD FILE_GENERIC_READ = 0x00120089;
constexpr DWORD FILE_GENERIC_WRITE = 0x00120116;
constexpr DWORD FILE_GENERIC_EXECUTE = 0x001200A0;

// Attributes and flags.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

// Moving the file pointer.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// MoveFileExW flags.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x00000004;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

// Error codes of this part of the layer.
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_EA_TABLE_FULL = 277;
constexpr DWORD ERROR_EAS_NOT_SUPPORTED = 282;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_DELETE_PENDING = 303;

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0, GetFileExMaxInfoLevel = 1 };

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

// CreateFileW: opens or creates a file (or, with FILE_FLAG_BACKUP_SEMANTICS, a folder for its
// attributes). Returns the handle, or INVALID_HANDLE_VALUE with the last error:
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS (CREATE_NEW on an existing
// file), ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED (read-only file opened for writing or
// replaced, a running image opened for writing, a folder opened as a file), the path codes
// (ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE, ERROR_BAD_NETPATH ...). After CREATE_ALWAYS or
// OPEN_ALWAYS on an existing file the last error is ERROR_ALREADY_EXISTS, else ERROR_SUCCESS.
// attributes apply to a new file (or to the replaced one with CREATE_ALWAYS); security may be null
// (a given descriptor's list is stored with a new file). On a file system that cannot keep
// attributes or access lists the file is still made, without them.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES* security, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Reads up to toRead bytes at the file pointer; TRUE with *read 0 at the end of the file.
// overlapped must be null (the layer has no asynchronous files); ERROR_ACCESS_DENIED for a
// handle opened without read access.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);
// Writes all bytes at the file pointer; ERROR_DISK_FULL (with *written holding what went out)
// when the disk fills, ERROR_ACCESS_DENIED without write access.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped);
// Moves the pointer; ERROR_NEGATIVE_SEEK for a position before the start.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD moveMethod);
// The 32-bit form: returns the new low part (INVALID_SET_FILE_POINTER and a last error on
// failure; ERROR_SUCCESS is set on success so that a low part of 0xFFFFFFFF can be told apart).
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod);
// Cuts or extends the file at the pointer.
BOOL SetEndOfFile(HANDLE file);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// Low part of the size (high part in *high when given); INVALID_FILE_SIZE with a last error
// other than ERROR_SUCCESS on failure.
DWORD GetFileSize(HANDLE file, DWORD* high);
BOOL FlushFileBuffers(HANDLE file);
// Times of an open file (any argument may be null).
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite);

// CopyFileW: copies contents, attributes (the read-only flag included) and the last-write
// time; the copy gets the default access list. failIfExists TRUE refuses an existing target
// with ERROR_FILE_EXISTS; an existing read-only target is refused with ERROR_ACCESS_DENIED, a
// running one and a source open without read sharing with ERROR_SHARING_VIOLATION. A copy
// that fails half-way removes the incomplete target.
BOOL CopyFileW(LPCWSTR existingFile, LPCWSTR newFile, BOOL failIfExists);
// MoveFileW: renames a file or folder; the target must not exist (ERROR_ALREADY_EXISTS).
// Moves across devices copy the file and delete the source (folders: ERROR_NOT_SAME_DEVICE).
BOOL MoveFileW(LPCWSTR existingFile, LPCWSTR newFile);
// MoveFileExW: MOVEFILE_REPLACE_EXISTING replaces an existing file target (never a folder, a
// read-only file or a running image: ERROR_ACCESS_DENIED); MOVEFILE_COPY_ALLOWED lets a move to
// another device copy and delete; MOVEFILE_DELAY_UNTIL_REBOOT records the rename (newFile
// null: a deletion) in the pending-rename list for the next restart instead, and needs an
// elevated user (ERROR_ACCESS_DENIED otherwise).
BOOL MoveFileExW(LPCWSTR existingFile, LPCWSTR newFile, DWORD flags);
// DeleteFileW: ERROR_ACCESS_DENIED for a read-only file, a folder or a running image;
// ERROR_SHARING_VIOLATION when a handle is open without FILE_SHARE_DELETE.
BOOL DeleteFileW(LPCWSTR fileName);

// Symbolic links and junctions are described as
// the link itself, never as their target: FILE_ATTRIBUTE_REPARSE_POINT, with DIRECTORY for a
// link to a folder (else ARCHIVE), size 0 and the link's times; a dangling link still exists.
// FindFirstFileW and FindNextFileW describe links the same way (dwReserved0 holds the reparse
// tag IO_REPARSE_TAG_SYMLINK). Opening a link (CreateFileW) and listing a folder through one
// reach the target.
DWORD GetFileAttributesW(LPCWSTR fileName);
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID info);
// Sets READONLY, HIDDEN, SYSTEM, ARCHIVE, TEMPORARY and NOT_CONTENT_INDEXED; 0 or NORMAL
// alone clears them all; the DIRECTORY bit is ignored. ERROR_EAS_NOT_SUPPORTED where the file
// system cannot keep them and anything but the defaults is asked for, and on a link
// (which keeps only its defaults; the target is never changed through it).
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);

// What GetFileInformationByHandle tells of an open file or folder. dwVolumeSerialNumber and
// nFileIndexHigh/nFileIndexLow together name the file on the machine: two handles carry the
// same three values exactly when they reach the same file or folder, whatever path spelling,
// drive or link led to it.
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
// Fills info for a handle of CreateFileW (a folder opened with FILE_FLAG_BACKUP_SEMANTICS
// too); FALSE with ERROR_INVALID_HANDLE for any other handle, ERROR_INVALID_PARAMETER for a
// null info.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);

// CreateDirectoryW: ERROR_ALREADY_EXISTS when the name exists (file or folder),
// ERROR_PATH_NOT_FOUND when the parent is missing, ERROR_FILENAME_EXCED_RANGE for a path of
// more than MAX_PATH - 12 characters. A given descriptor's list is stored with the folder.
BOOL CreateDirectoryW(LPCWSTR pathName, SECURITY_ATTRIBUTES* security);
// RemoveDirectoryW: ERROR_DIR_NOT_EMPTY for a folder with entries, ERROR_DIRECTORY for a file,
// ERROR_ACCESS_DENIED for a read-only folder. On a link to a folder it removes the link only,
// whatever the target holds; the target stays.
BOOL RemoveDirectoryW(LPCWSTR pathName);

// FindFirstFileW: lists the entries of a folder whose names match the last component of
// pattern (wildcards * and ?, without regard to case; "*.*" matches every name). A folder
// that is not a drive root lists "." and ".." first. INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND when nothing matches, ERROR_PATH_NOT_FOUND when the folder is missing.
// The search handle is closed with FindClose.
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);

}  // namespace win
