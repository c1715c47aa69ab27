// File mappings backed by the page file: shared memory, optionally named.
//
// A named mapping is machine-wide like a named event (win/sync.h): every process of the machine
// that opens the name maps the same bytes, and the mapping lives while some process holds a
// handle to it or a view of it; the next creation after that starts from zeros. Names share
// their name space with events. Views stay valid after the mapping's handle is closed, until
// UnmapViewOfFile. Every function here is thread-safe.
#pragma once

#include "win/base.h"

namespace win {

using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Page protections of a mapping.
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_WRITECOPY = 0x08;
constexpr DWORD SEC_COMMIT = 0x08000000;

// Access to a mapping and its views.
constexpr DWORD FILE_MAP_COPY = 0x0001;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

constexpr DWORD ERROR_MAPPED_ALIGNMENT = 1132;

// CreateFileMappingW: a mapping of sizeHigh:sizeLow bytes, zero-filled. file must be
// INVALID_HANDLE_VALUE (the page file; mappings of files are not provided: ERROR_NOT_SUPPORTED).
// For a name that already names a mapping, that mapping is opened (its size stays) and the last
// error is ERROR_ALREADY_EXISTS; otherwise ERROR_SUCCESS. The security descriptor of attributes
// is kept with a new named mapping and decides who may open it. Null with the last error set:
// ERROR_INVALID_PARAMETER for size 0 or an unknown protection, ERROR_INVALID_HANDLE for a name
// taken by another kind of object, the name errors of CreateEventW, ERROR_DISK_FULL when the
// disk has no room for a new named mapping's bytes (they are all reserved at its
// creation, so writing through a view never fails for want of space),
// ERROR_NOT_ENOUGH_MEMORY when the bytes cannot be had otherwise, ERROR_ACCESS_DENIED when an
// existing mapping's descriptor does not grant FILE_MAP_ALL_ACCESS.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD sizeHigh, DWORD sizeLow, LPCWSTR name);
// OpenFileMappingW: a handle with desiredAccess (FILE_MAP_READ, FILE_MAP_WRITE,
// FILE_MAP_ALL_ACCESS) to an existing named mapping. Null with ERROR_INVALID_PARAMETER for a
// null or empty name, ERROR_FILE_NOT_FOUND when none exists, ERROR_INVALID_HANDLE for another
// kind of object, ERROR_ACCESS_DENIED when its descriptor refuses the rights.
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// MapViewOfFile: maps bytes bytes (0: to the end) from offsetHigh:offsetLow into this process
// and returns their address. FILE_MAP_WRITE and FILE_MAP_ALL_ACCESS give a shared read-write
// view, FILE_MAP_READ a read-only one, FILE_MAP_COPY a private copy-on-write one. Null with the
// last error set: ERROR_INVALID_HANDLE (not a mapping), ERROR_ACCESS_DENIED (the handle lacks the
// right, a read-only mapping asked for writing, or the view would run past the end),
// ERROR_MAPPED_ALIGNMENT (offset not a multiple of 64 KiB), ERROR_INVALID_PARAMETER (no access
// asked), ERROR_NOT_ENOUGH_MEMORY.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes);
// Unmaps a view by the address MapViewOfFile returned; FALSE with ERROR_INVALID_ADDRESS for
// any other address.
BOOL UnmapViewOfFile(LPCVOID baseAddress);

}  // namespace win
