// Events, threads, critical sections, interlocked counters, time and process/thread ids.
//
// Events are waited on through WaitForSingleObject and released through CloseHandle
// (win/base.h). An unnamed event lives in this process only. A named event is machine-wide:
// every process of the machine that opens the same name shares one signalled state, and the
// event exists while some process holds a handle to it. A process that ends holds none: not
// after a normal end, and not from the moment it is killed (SIGKILL), even while the kernel
// is still taking it down.
// Names are case-sensitive; "Global\" names form one namespace, "Local\" names and bare names
// another, both shared by the whole machine. An object name space is shared by events and file
// mappings (win/mapping.h): a name taken by one kind cannot be opened as the other.
//
// Every function here is thread-safe.
#pragma once

#include "win/base.h"

namespace win {

using LPDWORD = DWORD*;
using LPBOOL = BOOL*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Event access rights.
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;

// CreateEventW: an event, manual-reset (stays signalled until ResetEvent) or auto-reset (a
// satisfied wait resets it; SetEvent releases one waiter), with the given initial state.
// name may be null or empty (an unnamed event). For a name that already names an event, the
// existing event is opened (manualReset and initialState are ignored) and the last error is
// ERROR_ALREADY_EXISTS; otherwise it is ERROR_SUCCESS. The security descriptor of attributes
// is kept with a new named event and decides who may open it later (see OpenEventW).
// Returns null with the last error set on failure: ERROR_INVALID_HANDLE when the name is
// taken by another kind of object, ERROR_PATH_NOT_FOUND for a name with a backslash after
// its namespace, ERROR_FILENAME_EXCED_RANGE for a name of more than MAX_PATH characters,
// ERROR_INVALID_SECURITY_DESCR for a descriptor the layer cannot read, ERROR_ACCESS_DENIED
// when an existing event's descriptor does not grant EVENT_ALL_ACCESS to the machine's user,
// ERROR_DISK_FULL when the disk has no room for a new named event.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
// OpenEventW: a handle with the requested rights to an existing named event. Null with
// ERROR_INVALID_PARAMETER for a null or empty name, ERROR_FILE_NOT_FOUND when no such object
// exists, ERROR_INVALID_HANDLE when the name belongs to another kind of object,
// ERROR_ACCESS_DENIED when the event's descriptor does not grant every requested right to the
// machine's user. SetEvent and ResetEvent need EVENT_MODIFY_STATE, waiting needs SYNCHRONIZE.
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// FALSE with ERROR_INVALID_HANDLE for a handle that is not an event, ERROR_ACCESS_DENIED
// without EVENT_MODIFY_STATE.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Threads.
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

// CreateThread: starts start(parameter) on a new thread and returns a waitable handle (the
// wait is satisfied when the routine has returned). *threadId, when given, receives the new
// thread's id as GetCurrentThreadId reports it there. stackSize 0 takes the default size.
// attributes are ignored. Null with ERROR_INVALID_PARAMETER for a null routine,
// ERROR_NOT_SUPPORTED for CREATE_SUSPENDED, ERROR_NOT_ENOUGH_MEMORY when no thread can be made.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);
// The routine's result once it has returned, STILL_ACTIVE before. FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a thread, ERROR_INVALID_PARAMETER for null.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// Critical sections: recursive locks (the owning thread may enter again and must leave as
// often as it entered). The storage belongs to the caller; the layer keeps nothing else.
struct CRITICAL_SECTION {
  alignas(16) BYTE opaque[64];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
// TRUE when the lock was taken (or already held by this thread), FALSE when another owns it.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
// REQUIRES: no thread holds the section.
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// Atomic counters; both return the new value.
LONG InterlockedIncrement(LONG volatile* value);
LONG InterlockedDecrement(LONG volatile* value);

// Time.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1..12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

// Suspends the calling thread for at least ms milliseconds (INFINITE: for ever; 0: yields).
void Sleep(DWORD ms);
// Milliseconds since the machine started: 32 bits that wrap after 49.7 days, and the full count.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// The current time in the host's time zone, and in UTC.
void GetLocalTime(LPSYSTEMTIME time);
void GetSystemTime(LPSYSTEMTIME time);

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

}  // namespace win
