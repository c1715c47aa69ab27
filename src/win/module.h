// Program modules of the emulated machine: the host executable, the libraries this process
// has loaded, and the module that contains the calling code.
//
// A module handle (HMODULE) is the load address of an ELF object mapped into this process, as
// Windows hands out a module's base address. The host executable's handle is the address of
// the main program. Handles returned by LoadLibraryW stay valid until the matching number of
// FreeLibrary calls. Module file names are Windows paths: C:\... for a file under the prefix's
// drive_c, Z:\... for any other host file. Every function here is thread-safe.
#pragma once

#include <string>

#include "win/base.h"

namespace win {

// The handle of the module (shared library or executable) whose code calls this function:
// every module that links this layer statically has its own copy, so a library sees its own
// load address and the host executable sees its own.
HMODULE ThisModule();

// The module that contains address, or null when no loaded module contains it.
HMODULE ModuleFromAddress(const void* address);

// Makes GetModuleFileNameW (and the name lookups of GetModuleHandleW and LoadLibraryW) report
// module as the host file hostPath, as though it had been loaded from there. A null module
// stands for the host executable. An empty hostPath removes the override. Meant for tests that
// place "this library" or "the host program" inside their prefix; the module's code is not
// moved.
void SetModulePathOverride(HMODULE module, const std::string& hostPath);
// Removes every path override (not the ThisModule one).
void ClearModulePathOverrides();

// Makes ThisModule() answer module (null: the truth again) for the callers in the same module
// as this call. Together with SetModulePathOverride it lets a test program stand for a library
// whose handle and file differ from the host executable's: pick a handle no module has (e.g.
// reinterpret_cast<HMODULE>(0x10000000)) and give it a path; GetModuleFileNameW and
// GetModuleHandleW then treat it as a loaded module of that file.
void SetThisModuleOverride(HMODULE module);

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
// GetModuleHandleW and GetModuleFileNameW no longer know it, even where the dynamic linker
// keeps its pages mapped (libraries with unique symbols are never unmapped).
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
// ERROR_PROC_NOT_FOUND (no such export, or an ordinal, which ELF objects do not have) or
// ERROR_MOD_NOT_FOUND (an unknown module handle).
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

}  // namespace win
