// Threads, critical sections, interlocked counters, time and ids.
#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "win/sync.h"
#include "win/sync_internal.h"

namespace win {

namespace {

std::atomic<int> g_failNextThreads{0};

// What a thread and its handles share. The thread holds one reference until it ends.
struct ThreadState {
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  uint32_t started = 0;  // state word: signalled once tid is known
  uint32_t done = 0;     // state word: signalled once exitCode is final
  std::atomic<DWORD> tid{0};
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
};

class ThreadObject : public HandleObject {
 public:
  explicit ThreadObject(std::shared_ptr<ThreadState> state) : m_state(std::move(state)) {}
  DWORD Wait(DWORD timeoutMs) override {
    return detail::WaitOnStateWord(&m_state->done, false, false, timeoutMs);
  }
  DWORD ExitCode() const { return m_state->exitCode.load(); }

 private:
  std::shared_ptr<ThreadState> m_state;
};

void* ThreadMain(void* arg) {
  auto* held = static_cast<std::shared_ptr<ThreadState>*>(arg);
  std::shared_ptr<ThreadState> state = std::move(*held);
  delete held;
  state->tid.store(GetCurrentThreadId());
  detail::SignalStateWord(&state->started, false);
  DWORD code = state->start(state->parameter);
  state->exitCode.store(code);
  detail::SignalStateWord(&state->done, false);
  return nullptr;
}

std::recursive_mutex* MutexOf(LPCRITICAL_SECTION section) {
  static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::opaque));
  static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION));
  return std::launder(reinterpret_cast<std::recursive_mutex*>(section->opaque));
}

// The current time broken down by split (localtime_r or gmtime_r).
void FillNow(LPSYSTEMTIME out, struct tm* (*split)(const time_t*, struct tm*)) {
  if (!out) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t {};
  split(&ts.tv_sec, &t);
  out->wYear = static_cast<WORD>(t.tm_year + 1900);
  out->wMonth = static_cast<WORD>(t.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  out->wDay = static_cast<WORD>(t.tm_mday);
  out->wHour = static_cast<WORD>(t.tm_hour);
  out->wMinute = static_cast<WORD>(t.tm_min);
  out->wSecond = static_cast<WORD>(t.tm_sec > 59 ? 59 : t.tm_sec);  // no leap second
  out->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (creationFlags & CREATE_SUSPENDED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (detail::TakeInjectedFailure(g_failNextThreads)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto state = std::make_shared<ThreadState>();
  state->start = start;
  state->parameter = parameter;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize) {
    const SIZE_T least = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, stackSize < least ? least : stackSize);
  }
  auto* arg = new std::shared_ptr<ThreadState>(state);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ThreadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE h = NewHandle(std::make_shared<ThreadObject>(state));
  if (threadId) {
    detail::WaitOnStateWord(&state->started, false, false, INFINITE);
    *threadId = state->tid.load();
  }
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto obj = LookupHandleAs<ThreadObject>(thread);
  if (!obj) return FALSE;
  *exitCode = obj->ExitCode();
  return TRUE;
}

void FailNextCreateThreads(int count) { g_failNextThreads.store(count > 0 ? count : 0); }

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  new (section->opaque) std::recursive_mutex();
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { MutexOf(section)->lock(); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return MutexOf(section)->try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { MutexOf(section)->unlock(); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  MutexOf(section)->~recursive_mutex();
}

LONG InterlockedIncrement(LONG volatile* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(LONG volatile* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

void Sleep(DWORD ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms == INFINITE) {
    for (;;) ::pause();
  }
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

ULONGLONG GetTickCount64() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void GetLocalTime(LPSYSTEMTIME time) { FillNow(time, ::localtime_r); }

void GetSystemTime(LPSYSTEMTIME time) { FillNow(time, ::gmtime_r); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

}  // namespace win
