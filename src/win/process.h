// Processes of the machine: the Toolhelp process snapshot, process handles, their executable
// paths, termination and waiting.
//
// Executable paths are full Windows paths. Snapshot and process handles are kernel handles:
// CloseHandle closes them and WaitForSingleObject waits on a process handle until the process
// has ended (an exited process that its parent has not reaped yet counts as ended). Every
// function here is thread-safe.
#pragma once

#include "win/base.h"

namespace win {

// Process access rights.
constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;

// CreateToolhelp32Snapshot flags.
constexpr DWORD TH32CS_SNAPHEAPLIST = 0x00000001;
constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
constexpr DWORD TH32CS_SNAPTHREAD = 0x00000004;
constexpr DWORD TH32CS_SNAPMODULE = 0x00000008;

struct PROCESSENTRY32W {
  DWORD dwSize;  // set to sizeof(PROCESSENTRY32W) before the first call
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];  // the executable's file name, without folders
};

// A snapshot of the processes running now. Only TH32CS_SNAPPROCESS is supported (processId is
// ignored for it); any other request gives INVALID_HANDLE_VALUE with ERROR_NOT_SUPPORTED, and a
// process list that cannot be read gives INVALID_HANDLE_VALUE with ERROR_ACCESS_DENIED.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);

// The first (or next) process of a snapshot into *entry. FALSE with ERROR_BAD_LENGTH (24) when
// entry->dwSize is smaller than sizeof(PROCESSENTRY32W), ERROR_NO_MORE_FILES after the last
// process, ERROR_INVALID_HANDLE for a handle that is no snapshot.
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);

// A handle to a running process with the given access rights. Refusals, as Windows gives them:
// ERROR_INVALID_PARAMETER for process id 0 or a process that does not exist (any more), and
// ERROR_ACCESS_DENIED for a process of another user (unless the caller runs as root).
// The rights are checked by the calls that need them: TerminateProcess needs
// PROCESS_TERMINATE, GetModuleFileNameExW needs PROCESS_QUERY_INFORMATION (or
// PROCESS_QUERY_LIMITED_INFORMATION) and PROCESS_VM_READ, WaitForSingleObject needs
// SYNCHRONIZE, GetExitCodeProcess needs one of the query rights; each fails with
// ERROR_ACCESS_DENIED otherwise.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);

// The pseudo handle of the calling process: all access, valid in this process only, never
// closed.
HANDLE GetCurrentProcess();

// The full Windows path of a process's executable (module null), or of one of the calling
// process's own modules. Writes at most size - 1 characters and a terminator and returns the
// number written without it; a longer path is cut short (that is no error). 0 with
// ERROR_INSUFFICIENT_BUFFER for size 0, ERROR_ACCESS_DENIED for missing rights, ERROR_PARTIAL_COPY
// when the process has ended, ERROR_INVALID_HANDLE for a module of another process or a bad
// handle.
DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR buffer, DWORD size);

// Ends the process at once (SIGKILL) and records exitCode as its exit code for this process's
// handles. FALSE with ERROR_ACCESS_DENIED without PROCESS_TERMINATE or when the process has
// already ended. Termination is asynchronous: wait on the handle to know it has ended.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// STILL_ACTIVE while the process runs; afterwards the code TerminateProcess recorded, else the
// exit status of a child of this process that has not been reaped yet (1 for a child ended by a
// signal), else 0.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

}  // namespace win
