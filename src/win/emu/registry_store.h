// The registry's SQLite store: keys and values of the prefix in use, for the registry functions
// of this folder only.
//
// Layout: table "keys" (id, parent, name, fold, written) holds one row per key, the roots
// HKEY_LOCAL_MACHINE (id 1) and HKEY_USERS (id 2) without a parent; table "vals" (id, key, name,
// fold, type, data) one row per value. "fold" is the case-folded name that lookups compare; ids
// are never reused, so a handle that names a deleted key can tell. Deleting a key deletes its
// subtree and values (foreign keys cascade).
//
// Callers hold Lock() for the whole of a registry call and run it inside one Transaction. Every
// failure throws StoreError with the Win32 code the call answers.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win/emu/base.h"

namespace win::regstore {

struct StoreError {
  LONG code;
};

constexpr int64_t kMachineRoot = 1;
constexpr int64_t kUsersRoot = 2;

struct ValueRow {
  std::u16string name;
  DWORD type = 0;
  std::string data;
};

struct KeyStats {
  DWORD subKeys = 0;
  DWORD maxSubKeyLen = 0;  // characters, without terminator
  DWORD values = 0;
  DWORD maxValueNameLen = 0;
  DWORD maxValueLen = 0;  // bytes
  int64_t written = 0;    // FILETIME ticks
};

class Store {
 public:
  static Store& Instance();

  // Serialises every registry call of the process.
  std::mutex& Lock() { return m_lock; }

  // Connects to "<prefix>/registry.db" of the prefix in use (again after the prefix changed).
  // create: make the file and its tables when missing; otherwise a missing file is an error.
  // Throws ERROR_REGISTRY_IO_FAILED (cannot open) or ERROR_BADDB (not a registry store).
  void Connect(bool create);

  // Injected failures of writing calls (see RegFailNextWrites).
  void FailNextWrites(DWORD count, LONG code, DWORD skip);

  // Keys. Names are compared without regard to case.
  int64_t FindChild(int64_t parent, std::u16string_view name);  // 0 when absent
  int64_t CreateChild(int64_t parent, std::u16string_view name);
  bool KeyExists(int64_t id);
  int64_t ParentOf(int64_t id);  // 0 for a root or a missing key
  bool ChildAt(int64_t parent, int64_t index, std::u16string* name, int64_t* written);
  bool HasChildren(int64_t id);
  void DeleteTree(int64_t id);
  KeyStats Stats(int64_t id);

  // Values. A value that is set again keeps its row (its enumeration place and name case).
  bool GetValue(int64_t key, std::u16string_view name, DWORD* type, std::string* data);
  void SetValue(int64_t key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size);
  bool DeleteValue(int64_t key, std::u16string_view name);
  bool ValueAt(int64_t key, int64_t index, ValueRow* row);

 private:
  friend class Transaction;
  Store() = default;
  void Disconnect();
  void Exec(const char* sql);
  sqlite3_stmt* Prepare(const char* sql);
  void BeforeWrite();
  void Touch(int64_t id);

  std::mutex m_lock;
  sqlite3* m_db = nullptr;
  std::string m_root;
  std::map<std::string, sqlite3_stmt*> m_statements;
  bool m_writeChecked = false;  // the injected failure was looked at in this transaction
  DWORD m_failSkip = 0;
  DWORD m_failCount = 0;
  LONG m_failCode = 0;
};

// One transaction of one registry call. write: take the write lock at once (other processes
// wait for it), so the call never fails half-way for lack of it. Rolls back unless committed.
class Transaction {
 public:
  Transaction(Store& store, bool write);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Store& m_store;
  bool m_open = false;
};

// FILETIME ticks (100 ns since 1601) of the current time.
int64_t NowFileTime();

}  // namespace win::regstore
