// Files and folders: the machine's own file system.
#include "win/native/sdk.h"

namespace win {
namespace {
::SECURITY_ATTRIBUTES* SA(const SECURITY_ATTRIBUTES* sa) {
  // The const is dropped only because the Win32 functions take a non-const pointer. No field is
  // copied, so both structures must share one layout.
  return reinterpret_cast<::SECURITY_ATTRIBUTES*>(const_cast<SECURITY_ATTRIBUTES*>(sa));
}
::OVERLAPPED* OV(OVERLAPPED* ov) { return reinterpret_cast<::OVERLAPPED*>(ov); }
::FILETIME* FT(FILETIME* ft) { return reinterpret_cast<::FILETIME*>(ft); }
const ::FILETIME* FT(const FILETIME* ft) { return reinterpret_cast<const ::FILETIME*>(ft); }
}  // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES* security, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  // Failure is INVALID_HANDLE_VALUE, not null, so a null test misses it.
  return ::CreateFileW(native::W(fileName), desiredAccess, shareMode, SA(security),
                       creationDisposition, flagsAndAttributes, templateFile);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  // OV keeps the caller's own address: an overlapped read can finish after this returns, so the
  // structure and buffer must live until then.
  return ::ReadFile(file, buffer, toRead, read, OV(overlapped));
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
  return ::WriteFile(file, buffer, toWrite, written, OV(overlapped));
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD moveMethod) {
  ::LARGE_INTEGER d;
  // The distance is passed by value, so it is carried over through QuadPart instead of a pointer
  // cast.
  d.QuadPart = distance.QuadPart;
  ::LARGE_INTEGER p{};
  BOOL ok = ::SetFilePointerEx(file, d, &p, moveMethod);
  // On failure *newPosition keeps its old value.
  if (ok && newPosition) newPosition->QuadPart = p.QuadPart;
  return ok;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
  ::LONG high = distanceHigh ? *distanceHigh : 0;
  // A null distanceHigh must stay null, because it decides how distance is read. With null, -1
  // moves back one byte; with a high half of 0, the same bits mean 4294967295 bytes forward.
  DWORD r = ::SetFilePointer(file, distance, distanceHigh ? &high : nullptr, moveMethod);
  if (distanceHigh) *distanceHigh = high;
  // This is only the low half of the new position: 0x1FFFFFFFF returns 0xFFFFFFFF with a high half
  // of 1, so that value alone does not prove failure.
  return r;
}

// Cuts or extends the file at the current file pointer, so the pointer must be set first.
BOOL SetEndOfFile(HANDLE file) { return ::SetEndOfFile(file); }

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  ::LARGE_INTEGER s{};
  BOOL ok = ::GetFileSizeEx(file, &s);
  // The query fills the local s, so a null size still returns the call's own result.
  if (ok && size) size->QuadPart = s.QuadPart;
  return ok;
}

DWORD GetFileSize(HANDLE file, DWORD* high) { return ::GetFileSize(file, high); }

BOOL FlushFileBuffers(HANDLE file) { return ::FlushFileBuffers(file); }

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  return ::GetFileTime(file, FT(creation), FT(lastAccess), FT(lastWrite));
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
  // A null time leaves that stamp of the file as it is.
  return ::SetFileTime(file, FT(creation), FT(lastAccess), FT(lastWrite));
}

BOOL CopyFileW(LPCWSTR existingFile, LPCWSTR newFile, BOOL failIfExists) {
  return ::CopyFileW(native::W(existingFile), native::W(newFile), failIfExists);
}

BOOL MoveFileW(LPCWSTR existingFile, LPCWSTR newFile) {
  return ::MoveFileW(native::W(existingFile), native::W(newFile));
}

BOOL MoveFileExW(LPCWSTR existingFile, LPCWSTR newFile, DWORD flags) {
  return ::MoveFileExW(native::W(existingFile), native::W(newFile), flags);
}

BOOL DeleteFileW(LPCWSTR fileName) { return ::DeleteFileW(native::W(fileName)); }

DWORD GetFileAttributesW(LPCWSTR fileName) { return ::GetFileAttributesW(native::W(fileName)); }

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  // The level is converted by number, so both enumerations must agree in their values; info is
  // filled in Windows' own layout.
  return ::GetFileAttributesExW(native::W(fileName), static_cast<::GET_FILEEX_INFO_LEVELS>(level),
                                info);
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
  return ::SetFileAttributesW(native::W(fileName), attributes);
}

BOOL CreateDirectoryW(LPCWSTR pathName, SECURITY_ATTRIBUTES* security) {
  return ::CreateDirectoryW(native::W(pathName), SA(security));
}

BOOL RemoveDirectoryW(LPCWSTR pathName) { return ::RemoveDirectoryW(native::W(pathName)); }

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  return ::FindFirstFileW(native::W(pattern), reinterpret_cast<::WIN32_FIND_DATAW*>(data));
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  // FALSE also marks the normal end of the listing, with ERROR_NO_MORE_FILES as the last error.
  return ::FindNextFileW(find, reinterpret_cast<::WIN32_FIND_DATAW*>(data));
}

// Search handles are released here, not through CloseHandle.
BOOL FindClose(HANDLE find) { return ::FindClose(find); }

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileInformationByHandle(file, reinterpret_cast<::BY_HANDLE_FILE_INFORMATION*>(info));
}

}  // namespace win
