// Program modules: the host executable, the libraries this process has loaded, and the module
// that contains the calling code.
//
// A module handle (HMODULE) is the module's load address. Handles returned by LoadLibraryW stay
// valid until the matching number of FreeLibrary calls. Module file names are full Windows
// paths. Every function here is thread-safe.
#pragma once

#include "win/base.h"

namespace win {

// The handle of the module (shared library or executable) whose code calls this function:
// every module that links this layer statically has its own copy, so a library sees its own
// load address and the host executable sees its own.
HMODULE ThisModule();

// The module that contains address, or null when no loaded module contains it.
HMODULE ModuleFromAddress(const void* address);

// Writes the full Windows path of module (null: the host executable) into buffer, which holds
// size characters, and returns the number of characters written without the terminator.
// - path shorter than size: copied with its terminator; last error unchanged.
// - otherwise: the first size - 1 characters and a terminator are written (nothing for size 0)
//   and the result is size, with ERROR_INSUFFICIENT_BUFFER.
// - an unknown handle: 0 with ERROR_MOD_NOT_FOUND; a null buffer with a non-zero size: 0 with
//   ERROR_INVALID_PARAMETER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// Loads a library and returns its handle (the same handle for a module already loaded, whose
// load count goes up). A name without an extension gets ".dll"; a name ending in '.' gets none.
// A full Windows path loads that file. A bare name is first matched against the file names of
// the loaded modules and otherwise searched, in this order, in: the application's folder (the
// host executable's folder), the system folder (C:\Windows\System32, which a 32-bit process
// on a 64-bit machine sees redirected to C:\Windows\SysWOW64), C:\Windows\System, the Windows
// folder C:\Windows, the current folder. A relative path with folders is searched the same way.
// Failures: null with ERROR_INVALID_PARAMETER (null or empty name), ERROR_MOD_NOT_FOUND (no
// such file on the search path), ERROR_BAD_EXE_FORMAT (the file is not a loadable library), or
// the path error of a malformed Windows path.
HMODULE LoadLibraryW(LPCWSTR fileName);

// Drops one load of a module LoadLibraryW loaded. When the last goes the module is unloaded:
// GetModuleHandleW and GetModuleFileNameW no longer know it.
// FALSE with ERROR_MOD_NOT_FOUND for a handle that LoadLibraryW did not hand out (or was freed
// as often as loaded).
BOOL FreeLibrary(HMODULE module);

// GetModuleHandleExW flags: name is an address inside the module rather than its name; the load
// count stays as it is (otherwise the call adds a load that FreeLibrary gives back).
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// The handle of a loaded module named as for GetModuleHandleW, or, with
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, the one that contains the address name. Without
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT the module gains one load, so that it stays
// loaded until the matching FreeLibrary, whoever else frees it meanwhile (how a thread keeps
// the library its code lies in). FALSE with *module null and ERROR_MOD_NOT_FOUND when no loaded
// module matches; ERROR_INVALID_PARAMETER for a null module or an unknown flag.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);

// The handle of an already loaded module, without loading anything or changing its load count.
// Null names the host executable. A name without extension gets ".dll". A path is compared
// with the modules' full Windows paths, a bare name with their file names, both ignoring case.
// Null with ERROR_MOD_NOT_FOUND when no loaded module matches.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// The address of an exported function or variable of module, or null with
// ERROR_PROC_NOT_FOUND (no such export) or ERROR_MOD_NOT_FOUND (an unknown module handle).
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

}  // namespace win
