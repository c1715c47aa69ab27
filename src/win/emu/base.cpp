#include "win/emu/base.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace win {

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

// The handles are spread over a few tables by value, so that threads opening and closing files
// at once seldom meet on one lock. Look-ups share a table's lock, so threads that test the same
// handle at once (every log line tests the log's enable event) do not queue behind each other;
// entering and closing take it alone.
struct HandleTable {
  std::shared_mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
};

constexpr size_t kHandleTables = 16;
struct HandleTables {
  std::atomic<uintptr_t> next{0x100};
  HandleTable tables[kHandleTables];
};

HandleTables& Tables() {
  static HandleTables* tables = new HandleTables;  // lives until exit, never destroyed
  return *tables;
}

// The table that holds (or would hold) h. Handle values are multiples of four.
HandleTable& Table(HANDLE h) {
  return Tables().tables[(reinterpret_cast<uintptr_t>(h) >> 2) % kHandleTables];
}

// The table's entry for h, or null (last error ERROR_INVALID_HANDLE). REQUIRES: the table's
// lock is held, shared or alone.
std::shared_ptr<HandleObject>* FindEntry(HandleTable& table, HANDLE h) {
  auto it = table.objects.find(reinterpret_cast<uintptr_t>(h));
  if (it != table.objects.end()) return &it->second;
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

DWORD HandleObject::Wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

HANDLE NewHandle(std::shared_ptr<HandleObject> obj) {
  if (!obj) return nullptr;
  // Handle values are multiples of four, as Windows hands them out.
  const uintptr_t value = Tables().next.fetch_add(4);
  HANDLE h = reinterpret_cast<HANDLE>(value);
  HandleTable& table = Table(h);
  std::unique_lock<std::shared_mutex> guard(table.lock);
  table.objects.emplace(value, std::move(obj));
  return h;
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE h) {
  HandleTable& table = Table(h);
  std::shared_lock<std::shared_mutex> guard(table.lock);
  std::shared_ptr<HandleObject>* entry = FindEntry(table, h);
  return entry ? *entry : nullptr;
}

BOOL CloseHandle(HANDLE h) {
  // The pseudo handles of the current process (-1) and thread (-2) close without effect.
  if (h == INVALID_HANDLE_VALUE || h == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2))) {
    return TRUE;
  }
  std::shared_ptr<HandleObject> dropped;  // released outside the table lock
  {
    HandleTable& table = Table(h);
    std::unique_lock<std::shared_mutex> guard(table.lock);
    std::shared_ptr<HandleObject>* entry = FindEntry(table, h);
    if (!entry) return FALSE;
    dropped = std::move(*entry);
    table.objects.erase(reinterpret_cast<uintptr_t>(h));
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs) {
  if (timeoutMs == 0) {
    // A test without waiting is asked while the table holds the object, which a close on
    // another thread cannot drop meanwhile, so no reference is taken for it.
    HandleTable& table = Table(h);
    std::shared_lock<std::shared_mutex> guard(table.lock);
    std::shared_ptr<HandleObject>* entry = FindEntry(table, h);
    return entry ? (*entry)->Wait(0) : WAIT_FAILED;
  }
  std::shared_ptr<HandleObject> obj = LookupHandle(h);
  if (!obj) return WAIT_FAILED;
  return obj->Wait(timeoutMs);
}

}  // namespace win
