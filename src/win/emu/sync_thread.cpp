// Threads, critical sections, interlocked counters, time and ids.
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "win/emu/sync.h"
#include "win/emu/sync_internal.h"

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

// A critical section: a futex word (0 free, 1 held, 2 held with sleepers), the owning thread
// and its depth. A thread that finds it held spins a little before it sleeps, as Windows'
// sections do, since the sections of the system guard only short steps.
struct SectionState {
  std::atomic<uint32_t> word{0};
  std::atomic<uintptr_t> owner{0};
  uint32_t depth = 0;
};

constexpr int kSectionSpins = 40;

SectionState* StateOf(LPCRITICAL_SECTION section) {
  static_assert(sizeof(SectionState) <= sizeof(CRITICAL_SECTION::opaque));
  static_assert(alignof(SectionState) <= alignof(CRITICAL_SECTION));
  return std::launder(reinterpret_cast<SectionState*>(section->opaque));
}

// A value that names the calling thread while it lives (never 0).
uintptr_t ThreadKey() {
  thread_local char key;
  return reinterpret_cast<uintptr_t>(&key);
}

long SectionFutex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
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

void InitializeCriticalSection(LPCRITICAL_SECTION section) { new (section->opaque) SectionState(); }

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  SectionState* state = StateOf(section);
  const uintptr_t self = ThreadKey();
  if (state->owner.load(std::memory_order_relaxed) == self) {
    ++state->depth;
    return;
  }
  for (int i = 0;; ++i) {
    uint32_t expected = 0;
    if (state->word.load(std::memory_order_relaxed) == 0 &&
        state->word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      state->owner.store(self, std::memory_order_relaxed);
      state->depth = 1;
      return;
    }
    if (i >= kSectionSpins) break;
    CpuRelax();
  }
  while (state->word.exchange(2, std::memory_order_acquire) != 0) {
    SectionFutex(&state->word, FUTEX_WAIT_PRIVATE, 2);
  }
  state->owner.store(self, std::memory_order_relaxed);
  state->depth = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  SectionState* state = StateOf(section);
  const uintptr_t self = ThreadKey();
  if (state->owner.load(std::memory_order_relaxed) == self) {
    ++state->depth;
    return TRUE;
  }
  uint32_t expected = 0;
  if (!state->word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return FALSE;
  state->owner.store(self, std::memory_order_relaxed);
  state->depth = 1;
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  SectionState* state = StateOf(section);
  if (--state->depth != 0) return;
  state->owner.store(0, std::memory_order_relaxed);
  if (state->word.exchange(0, std::memory_order_release) == 2) {
    SectionFutex(&state->word, FUTEX_WAKE_PRIVATE, 1);
  }
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) { StateOf(section)->~SectionState(); }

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
