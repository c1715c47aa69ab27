// Events and the state words every waitable object of the layer sleeps on.
#include "win/emu/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "win/emu/security.h"
#include "win/emu/sync_internal.h"

namespace win {

namespace detail {

namespace {

// A thin syscall wrapper that leaves errors in errno. Both callers ignore the result: the waiter
// re-reads the word and decides from that, whatever ended the sleep.
long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// The monotonic clock keeps a deadline unaffected by changes to the wall clock.
int64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

DWORD WaitOnStateWord(uint32_t* word, bool autoReset, bool shared, DWORD timeoutMs) {
  std::atomic_ref<uint32_t> state(*word);
  const int waitOp = shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE;
  // The clock is read only once the word is found unsignalled: a test of a signalled object
  // costs one load.
  int64_t deadline = -1;
  uint32_t seen = state.load();
  // The count lets a manual-reset waiter notice a signal that is already gone. Starting from word
  // 4 (count 2, unsignalled), a set makes it 7 and a reset 6; the waiter wakes to count 3, not 2,
  // and returns satisfied.
  const uint32_t startCount = seen >> 1;
  for (;;) {
    if (seen & 1) {
      if (!autoReset) return WAIT_OBJECT_0;
      // Only the thread whose exchange clears bit 0 takes the signal, so one set releases at most
      // one auto-reset waiter.
      if (state.compare_exchange_weak(seen, seen & ~1u)) return WAIT_OBJECT_0;
      continue;  // seen was reloaded
    }
    if (!autoReset && (seen >> 1) != startCount) return WAIT_OBJECT_0;  // set, then reset
    timespec rel{};
    const timespec* timeout = nullptr;
    // Tested after the signalled bit, so a zero time-out still takes a signal that is present, and
    // polls without a clock read or a sleep.
    if (timeoutMs == 0) return WAIT_TIMEOUT;
    if (timeoutMs != INFINITE) {
      const int64_t now = MonotonicMs();
      // Fixed on the first pass only, so wake-ups that do not satisfy the wait cannot extend it.
      // The 64-bit sum cannot wrap for a DWORD time-out.
      if (deadline < 0) deadline = now + timeoutMs;
      int64_t left = deadline - now;
      if (left <= 0) return WAIT_TIMEOUT;
      rel.tv_sec = left / 1000;
      // The kernel wants a relative time with nanoseconds below one second: 1500 ms left becomes 1
      // s and 500000000 ns.
      rel.tv_nsec = (left % 1000) * 1000000;
      timeout = &rel;
    }
    // The kernel sleeps only if the word still equals seen, so a set that lands between the load
    // and this call is not lost.
    Futex(word, waitOp, seen, timeout);  // returns on a wake, a change, a signal or time-out
    seen = state.load();
  }
}

void SignalStateWord(uint32_t* word, bool shared) {
  std::atomic_ref<uint32_t> state(*word);
  uint32_t seen = state.load();
  // Count and flag change in one exchange: 0 becomes 3, and a second set makes it 5. An
  // overflowing count wraps to zero, which is harmless because waiters only compare it for
  // inequality.
  while (!state.compare_exchange_weak(seen, (((seen >> 1) + 1) << 1) | 1u)) {
  }
  // Waking follows the store, so a woken thread sees the new word. The shared choice must match
  // the waiter's, since private and shared futexes do not meet.
  Futex(word, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

// Clears the flag but keeps the count, which manual-reset waiters still compare. Nobody sleeps for
// a reset, so there is no wake.
void ResetStateWord(uint32_t* word) { std::atomic_ref<uint32_t>(*word).fetch_and(~1u); }

bool IsStateWordSignalled(const uint32_t* word) {
  return (std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(word)).load() & 1) != 0;
}

}  // namespace detail

namespace {

std::atomic<int> g_failNextEvents{0};

// One handle to an event. An unnamed event keeps its state word here; a named one in its
// object file, shared by every process.
class EventObject : public HandleObject {
 public:
  EventObject(bool manualReset, bool signalled, DWORD access)
      : m_word(signalled ? 1 : 0), m_manual(manualReset), m_access(access) {}
  // The reset mode comes from the header, so every handle to a named event follows its creator's
  // choice.
  EventObject(std::shared_ptr<detail::NamedObject> named, DWORD access)
      : m_named(std::move(named)),
        m_manual(m_named->Header()->manualReset != 0),
        m_access(access) {}

  DWORD Wait(DWORD timeoutMs) override {
    if (!(m_access & SYNCHRONIZE)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return WAIT_FAILED;
    }
    return detail::WaitOnStateWord(Word(), !m_manual, m_named != nullptr, timeoutMs);
  }

  BOOL Modify(bool set) {
    if (!(m_access & EVENT_MODIFY_STATE)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (set) {
      detail::SignalStateWord(Word(), m_named != nullptr);
    } else {
      detail::ResetStateWord(Word());
    }
    return TRUE;
  }

 private:
  // The pointer into the mapped header stays valid because m_named keeps the mapping alive.
  uint32_t* Word() { return m_named ? &m_named->Header()->state : &m_word; }

  // Must stay declared before m_manual, whose initialiser reads the header through it.
  std::shared_ptr<detail::NamedObject> m_named;
  uint32_t m_word = 0;
  bool m_manual;
  DWORD m_access;
};

struct EventInit {
  bool manualReset;
  bool initialState;
  const void* descriptor;
};

// Runs inside OpenNamedObject before the magic is written and while the store guard is held, so
// plain writes suffice. A failure code makes the store remove the new file.
DWORD InitEventHeader(detail::ObjectHeader* header, int, const void* context) {
  const auto* init = static_cast<const EventInit*>(context);
  header->kind = static_cast<uint32_t>(detail::ObjectKind::kEvent);
  header->manualReset = init->manualReset ? 1 : 0;
  header->state = init->initialState ? 1 : 0;
  return init->descriptor ? detail::StoreDescriptor(header, init->descriptor) : ERROR_SUCCESS;
}

// What the generic rights mean for an event.
constexpr GENERIC_MAPPING kEventMapping = {READ_CONTROL | 0x0001, READ_CONTROL | EVENT_MODIFY_STATE,
                                           READ_CONTROL | SYNCHRONIZE, EVENT_ALL_ACCESS};

bool MayOpen(const detail::NamedObject& named, DWORD desired) {
  return AccessCheckForUser(named.Descriptor(), desired, &kEventMapping);
}

HANDLE Fail(DWORD code) {
  SetLastError(code);
  return nullptr;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
  if (detail::TakeInjectedFailure(g_failNextEvents)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  // An empty name counts as no name, so such an event is private to the process.
  if (!name || !*name) {
    HANDLE h = NewHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE,
                                                       EVENT_ALL_ACCESS));
    SetLastError(ERROR_SUCCESS);
    return h;
  }
  EventInit init{manualReset != FALSE, initialState != FALSE,
                 attributes ? attributes->lpSecurityDescriptor : nullptr};
  bool existed = false;
  DWORD code = ERROR_SUCCESS;
  auto named = detail::OpenNamedObject(name, detail::ObjectKind::kEvent, InitEventHeader, &init,
                                       &existed, &code);
  if (!named) return Fail(code);
  // Only an event that was already there is checked; its creator gets full access whatever
  // descriptor it supplied. For an existing event the init never runs, so the caller's reset mode
  // and initial state are ignored.
  if (existed && !MayOpen(*named, EVENT_ALL_ACCESS)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  HANDLE h = NewHandle(std::make_shared<EventObject>(std::move(named), EVENT_ALL_ACCESS));
  // Set last, so a caller can tell from a valid handle whether the event is new.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL, LPCWSTR name) {
  DWORD granted = 0;
  auto named = detail::OpenNamedForAccess(name, detail::ObjectKind::kEvent, desiredAccess,
                                          kEventMapping, &granted);
  if (!named) return nullptr;
  HANDLE h = NewHandle(std::make_shared<EventObject>(std::move(named), granted));
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL SetEvent(HANDLE event) {
  auto obj = LookupHandleAs<EventObject>(event);
  return obj ? obj->Modify(true) : FALSE;
}

BOOL ResetEvent(HANDLE event) {
  auto obj = LookupHandleAs<EventObject>(event);
  return obj ? obj->Modify(false) : FALSE;
}

// A missing object is a successful answer with exists left false; only a bad name or an unusable
// store returns false.
bool InspectNamedEvent(LPCWSTR name, NamedEventInfo* info) {
  *info = NamedEventInfo();
  detail::HeaderPage page;
  DWORD code = ERROR_SUCCESS;
  if (!detail::PeekNamedObject(name, &page, &code)) {
    if (code == ERROR_FILE_NOT_FOUND) return true;
    if (code != ERROR_INVALID_HANDLE) {
      SetLastError(code);
      return false;
    }
    info->exists = true;  // something unreadable or of another kind holds the name
    return true;
  }
  const detail::ObjectHeader* header = page.Get();
  info->exists = true;
  info->isEvent = header->kind == static_cast<uint32_t>(detail::ObjectKind::kEvent);
  // For another kind the remaining fields keep their defaults, as the state word belongs to
  // events.
  if (!info->isEvent) return true;
  info->manualReset = header->manualReset != 0;
  info->signalled = detail::IsStateWordSignalled(&header->state);
  if (header->descriptorLength) {
    info->hasDescriptor = true;
    info->descriptorText = DescribeSecurityDescriptor(header->descriptor);
  }
  return true;
}

// Replaces any count still pending; a negative one acts as zero.
void FailNextCreateEvents(int count) { g_failNextEvents.store(count > 0 ? count : 0); }

}  // namespace win
