// Events, threads, critical sections, clocks: the kernel's own.
#include "win/native/sdk.h"

#include <new>

namespace win {
namespace {
::LPSECURITY_ATTRIBUTES SA(LPSECURITY_ATTRIBUTES sa) {
  return reinterpret_cast<::LPSECURITY_ATTRIBUTES>(sa);
}
::LPCRITICAL_SECTION CS(LPCRITICAL_SECTION section) {
  return reinterpret_cast<::LPCRITICAL_SECTION>(section);
}
::LPSYSTEMTIME ST(LPSYSTEMTIME time) { return reinterpret_cast<::LPSYSTEMTIME>(time); }

// The layer's thread routine has the default calling convention; the kernel's takes __stdcall.
struct ThreadStart {
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
};
::DWORD WINAPI RunThread(LPVOID raw) {
  ThreadStart s = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  return s.start(s.parameter);
}
}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
  return ::CreateEventW(SA(attributes), manualReset, initialState, native::W(name));
}
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) {
  return ::OpenEventW(desiredAccess, inheritHandle, native::W(name));
}
BOOL SetEvent(HANDLE event) { return ::SetEvent(event); }
BOOL ResetEvent(HANDLE event) { return ::ResetEvent(event); }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId) {
  auto* s = new (std::nothrow) ThreadStart{start, parameter};
  if (!s) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE thread = ::CreateThread(SA(attributes), stackSize, RunThread, s, creationFlags, threadId);
  if (!thread) delete s;
  return thread;
}
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  return ::GetExitCodeThread(thread, exitCode);
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  ::InitializeCriticalSection(CS(section));
}
void EnterCriticalSection(LPCRITICAL_SECTION section) { ::EnterCriticalSection(CS(section)); }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return ::TryEnterCriticalSection(CS(section));
}
void LeaveCriticalSection(LPCRITICAL_SECTION section) { ::LeaveCriticalSection(CS(section)); }
void DeleteCriticalSection(LPCRITICAL_SECTION section) { ::DeleteCriticalSection(CS(section)); }

LONG InterlockedIncrement(LONG volatile* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(LONG volatile* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

void Sleep(DWORD ms) { ::Sleep(ms); }
DWORD GetTickCount() { return ::GetTickCount(); }
ULONGLONG GetTickCount64() { return ::GetTickCount64(); }
void GetLocalTime(LPSYSTEMTIME time) { ::GetLocalTime(ST(time)); }
void GetSystemTime(LPSYSTEMTIME time) { ::GetSystemTime(ST(time)); }
DWORD GetCurrentProcessId() { return ::GetCurrentProcessId(); }
DWORD GetCurrentThreadId() { return ::GetCurrentThreadId(); }

}  // namespace win
