// Threads, critical sections, counters and events inside one process.
#include <gtest/gtest.h>

#include <vector>

#include "win/emu/sync.h"

namespace {

using namespace win;

struct Gate {
  HANDLE release;
  DWORD seenId = 0;
};

DWORD WaitAtGate(LPVOID p) {
  auto* gate = static_cast<Gate*>(p);
  gate->seenId = GetCurrentThreadId();
  WaitForSingleObject(gate->release, INFINITE);
  return 42;
}

TEST(Thread, HandleIsSignalledWithTheExitCodeWhenTheRoutineReturns) {
  Gate gate{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, GetCurrentThreadId());

  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 10), WAIT_TIMEOUT);

  SetEvent(gate.release);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(gate.seenId, id);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(CloseHandle(t));
  EXPECT_FALSE(CloseHandle(t));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(gate.release);
}

TEST(Thread, RefusalsAndInjectedFailure) {
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  FailNextCreateThreads(1);
  EXPECT_EQ(CreateThread(nullptr, 0, WaitAtGate, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(event, &code));  // an event is not a thread
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

struct Shared {
  CRITICAL_SECTION lock;
  long counter = 0;  // guarded by lock, deliberately not atomic
  LONG atomicCounter = 0;
};
constexpr int kRounds = 20000;

DWORD CountUnderLock(LPVOID p) {
  auto* s = static_cast<Shared*>(p);
  for (int i = 0; i < kRounds; ++i) {
    EnterCriticalSection(&s->lock);
    EnterCriticalSection(&s->lock);  // recursive entry by the owner
    long v = s->counter;
    s->counter = v + 1;
    LeaveCriticalSection(&s->lock);
    LeaveCriticalSection(&s->lock);
    InterlockedIncrement(&s->atomicCounter);
  }
  return 0;
}

DWORD TryFromOtherThread(LPVOID p) {
  return TryEnterCriticalSection(&static_cast<Shared*>(p)->lock) ? 1 : 0;
}

TEST(CriticalSection, ExcludesOtherThreadsAndLetsTheOwnerReenter) {
  Shared s;
  InitializeCriticalSection(&s.lock);
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i)
    threads.push_back(CreateThread(nullptr, 0, CountUnderLock, &s, 0, nullptr));
  for (HANDLE t : threads) {
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  EXPECT_EQ(s.counter, 4L * kRounds);
  EXPECT_EQ(s.atomicCounter, 4 * kRounds);
  EXPECT_EQ(InterlockedDecrement(&s.atomicCounter), 4 * kRounds - 1);

  EnterCriticalSection(&s.lock);
  HANDLE t = CreateThread(nullptr, 0, TryFromOtherThread, &s, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  DWORD got = 9;
  GetExitCodeThread(t, &got);
  EXPECT_EQ(got, 0u) << "another thread entered a held section";
  CloseHandle(t);
  LeaveCriticalSection(&s.lock);
  DeleteCriticalSection(&s.lock);
}

struct Waiters {
  HANDLE event;
  LONG woken = 0;
};

DWORD WaitThenCount(LPVOID p) {
  auto* w = static_cast<Waiters*>(p);
  DWORD r = WaitForSingleObject(w->event, INFINITE);
  InterlockedIncrement(&w->woken);
  return r;
}

TEST(Event, ManualAndAutoResetStates) {
  struct Case {
    BOOL manual, initial;
    DWORD first, second;  // two waits without time-out in a row
  } cases[] = {
      {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    HANDLE e = CreateEventW(nullptr, c.manual, c.initial, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.first) << c.manual << c.initial;
    EXPECT_EQ(WaitForSingleObject(e, 0), c.second) << c.manual << c.initial;
    SetEvent(e);
    ResetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
    CloseHandle(e);
  }
}

TEST(Event, AutoResetWakesOneWaiterPerSetManualResetWakesAll) {
  for (BOOL manual : {FALSE, TRUE}) {
    Waiters w{CreateEventW(nullptr, manual, FALSE, nullptr)};
    std::vector<HANDLE> threads;
    for (int i = 0; i < 3; ++i)
      threads.push_back(CreateThread(nullptr, 0, WaitThenCount, &w, 0, nullptr));
    SetEvent(w.event);
    if (manual) {
      for (HANDLE t : threads) EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
      EXPECT_EQ(w.woken, 3);
    } else {
      while (__atomic_load_n(&w.woken, __ATOMIC_SEQ_CST) == 0) Sleep(1);
      // The released waiter reset the event: nobody else can pass until the next set.
      EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_TIMEOUT);
      EXPECT_EQ(w.woken, 1);
      for (LONG next = 2; next <= 3; ++next) {
        SetEvent(w.event);  // one more set per waiter: a set while signalled would add nothing
        while (__atomic_load_n(&w.woken, __ATOMIC_SEQ_CST) < next) Sleep(1);
      }
      for (HANDLE t : threads) EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
      EXPECT_EQ(w.woken, 3);
    }
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(w.event);
  }
}

TEST(Event, HandleErrorsAndInjectedFailure) {
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
  EXPECT_FALSE(SetEvent(thread));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ResetEvent(reinterpret_cast<HANDLE>(0x7777)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x7777), 0), WAIT_FAILED);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);

  FailNextCreateEvents(1);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(e, nullptr);
  CloseHandle(e);
}

TEST(Time, LocalAndUniversalTimeAgreeInUtc) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  SYSTEMTIME local{}, utc{};
  GetLocalTime(&local);
  GetSystemTime(&utc);
  EXPECT_EQ(local.wYear, utc.wYear);
  EXPECT_EQ(local.wDay, utc.wDay);
  EXPECT_EQ(local.wHour, utc.wHour);
  EXPECT_GE(local.wYear, 2020);
  EXPECT_TRUE(local.wMonth >= 1 && local.wMonth <= 12 && local.wDayOfWeek <= 6 &&
              local.wMilliseconds <= 999);
  ULONGLONG before = GetTickCount64();
  EXPECT_LE(GetTickCount() - static_cast<DWORD>(before), 1000u);  // the low 32 bits of one clock
}

}  // namespace
