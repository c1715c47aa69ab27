/*
 * Keeps registry keys and values as rows of one SQLite database and answers lookups by key id and
 * case-folded name. Connect opens and checks the file, then a Transaction brackets the work, and
 * the Store methods run cached statements through Query, which resets them afterwards. The
 * connection, the statement cache and the injected-failure counters are shared by the whole
 * process, so calls rely on the caller holding Lock(). SQLite errors leave as StoreError, and the
 * Transaction's destructor then rolls back what was done so far.
 */
#include "win/emu/registry_store.h"

#include <time.h>

#include <cstring>

#include "win/emu/prefix.h"
#include "win/text.h"

namespace win::regstore {

namespace {

// Long enough for another process's transaction (even a large subtree deletion) to end.
constexpr int kBusyTimeoutMs = 30000;
// Must equal the value Connect inserts into meta, which is spelled out there as a literal. A store
// with a different value is answered with ERROR_BADDB.
constexpr const char* kFormat = "1";

// The roots get fixed ids 1 and 2, so with AUTOINCREMENT the first key created afterwards gets id
// 3. Lookups by parent and fold cannot find a root, because its parent is NULL; roots are reached
// by id. The unique indexes refuse two names under one key that differ in case alone.
const char* const kSchema =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL, fold TEXT NOT NULL, written INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX keys_by_name ON keys(parent, fold);"
    "CREATE TABLE vals(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL, fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX vals_by_name ON vals(key, fold);"
    "INSERT INTO keys(id, parent, name, fold) VALUES(1, NULL, 'HKEY_LOCAL_MACHINE', "
    "'HKEY_LOCAL_MACHINE');"
    "INSERT INTO keys(id, parent, name, fold) VALUES(2, NULL, 'HKEY_USERS', 'HKEY_USERS');";

// The low byte is SQLite's primary code, so extended codes fall into the same cases: 267 & 0xFF is
// 11, SQLITE_CORRUPT. A lock not obtained within the busy timeout and a broken constraint both end
// in the default.
LONG MapSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return static_cast<LONG>(ERROR_BADDB);
    case SQLITE_NOMEM:
      return static_cast<LONG>(ERROR_OUTOFMEMORY);
    default:
      return static_cast<LONG>(ERROR_REGISTRY_IO_FAILED);
  }
}

[[noreturn]] void Fail(int rc) { throw StoreError{MapSqlite(rc)}; }

std::string Utf8(std::u16string_view text) { return Utf16ToUtf8(text); }
std::string Fold(std::u16string_view text) { return Utf16ToUtf8(FoldCase(text)); }

std::u16string ColumnText(sqlite3_stmt* st, int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return text ? Utf8ToUtf16(std::string_view(text, sqlite3_column_bytes(st, col)))
              : std::u16string();
}

// SQLite returns a null pointer for a blob of length zero, so an empty value comes back as an
// empty string. The size is asked after the blob, since fetching the blob may convert the column.
std::string ColumnBlob(sqlite3_stmt* st, int col) {
  const void* blob = sqlite3_column_blob(st, col);
  int size = sqlite3_column_bytes(st, col);
  return blob ? std::string(static_cast<const char*>(blob), size) : std::string();
}

// A prepared statement in use: bound on construction, reset on destruction.
class Query {
 public:
  explicit Query(sqlite3_stmt* st) : m_st(st) {}
  // Statements outlive the Query in the cache. Without the reset, one left on a row would keep its
  // read open and refuse new bindings; without clearing, old arguments would stay for the next
  // user.
  ~Query() {
    sqlite3_reset(m_st);
    sqlite3_clear_bindings(m_st);
  }
  // Each Bind takes the next parameter number, so the order of the calls must follow ?1, ?2 and so
  // on in the SQL.
  Query& Bind(int64_t v) {
    Check(sqlite3_bind_int64(m_st, ++m_arg, v));
    return *this;
  }
  Query& Bind(const std::string& text) {
    Check(sqlite3_bind_text(m_st, ++m_arg, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Query& BindBlob(const BYTE* data, DWORD size) {
    // A null pointer would bind SQL NULL, which the NOT NULL data column refuses. Pointing at a
    // dummy byte with size 0 stores an empty blob instead.
    static const BYTE kEmpty = 0;
    Check(sqlite3_bind_blob(m_st, ++m_arg, size ? data : &kEmpty, static_cast<int>(size),
                            SQLITE_TRANSIENT));
    return *this;
  }
  // True while a row is there.
  bool Step() {
    int rc = sqlite3_step(m_st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(rc);
  }
  sqlite3_stmt* operator*() const { return m_st; }

 private:
  static void Check(int rc) {
    if (rc != SQLITE_OK) Fail(rc);
  }
  sqlite3_stmt* m_st;
  int m_arg = 0;
};

}  // namespace

// Shifts the Unix clock by the seconds between 1601 and 1970 and scales to 100 ns units: second 0
// of 1970 gives 116444736000000000.
int64_t NowFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

Store& Store::Instance() {
  static Store* store = new Store;  // never destroyed: registry calls may run during exit
  return *store;
}

// Statements belong to their connection, so they are finalized before it is closed. Clearing m_db
// and m_root makes the next Connect open the store again.
void Store::Disconnect() {
  for (auto& [sql, st] : m_statements) sqlite3_finalize(st);
  m_statements.clear();
  if (m_db) sqlite3_close_v2(m_db);
  m_db = nullptr;
  m_root.clear();
}

void Store::Exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) Fail(rc);
}

// Returns one shared statement per SQL text, so two Query objects for the same text must not be
// alive at once: the second would rebind the first one's statement.
sqlite3_stmt* Store::Prepare(const char* sql) {
  auto it = m_statements.find(sql);
  if (it != m_statements.end()) return it->second;
  // The slot is made before the statement, so that a prepared statement always has its place.
  it = m_statements.emplace(sql, nullptr).first;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    m_statements.erase(it);
    Fail(rc);
  }
  it->second = st;
  return st;
}

void Store::Connect(bool create) {
  std::string root = PrefixRoot();
  // Asking with create reconnects even to the same prefix, so that the table check below runs
  // again.
  if (m_db && root == m_root && !create) return;
  Disconnect();
  std::string path = root + "/registry.db";
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails, and it has to be closed too.
    sqlite3_close_v2(db);
    throw StoreError{
        static_cast<LONG>(rc == SQLITE_NOTADB ? ERROR_BADDB : ERROR_REGISTRY_IO_FAILED)};
  }
  m_db = db;
  try {
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    // Foreign keys are a setting of the connection, not of the file. DeleteTree depends on them:
    // without the cascade, subkeys and values would not go with their key.
    Exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;");
    bool fresh = false;
    {
      // The inner scope ends the count before the journal mode changes and the transaction begins.
      // It also frees the cached statement, which the second count reuses.
      Query q(Prepare("SELECT count(*) FROM sqlite_master"));
      fresh = q.Step() && sqlite3_column_int64(*q, 0) == 0;
    }
    if (fresh && create) {
      // The journal mode cannot switch to WAL inside a transaction, so this comes before BEGIN.
      Exec("PRAGMA journal_mode=WAL;");
      Exec("BEGIN IMMEDIATE;");
      try {
        // Another process may have laid the tables down meanwhile.
        Query q(Prepare("SELECT count(*) FROM sqlite_master"));
        if (q.Step() && sqlite3_column_int64(*q, 0) == 0) {
          Exec(kSchema);
          Exec("INSERT INTO meta(name, value) VALUES('format', '1');");
        }
      } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
      }
      Exec("COMMIT;");
      for (auto& [sql, st] : m_statements) sqlite3_finalize(st);
      m_statements.clear();
    }
    // A database that is not ours (or a store without its tables) is not a registry.
    sqlite3_stmt* st = nullptr;
    // Prepared outside the cache to see the raw code: SQLITE_ERROR here means the table is
    // missing, which is ERROR_BADDB. An empty file opened without create ends here as well.
    rc = sqlite3_prepare_v2(m_db, "SELECT value FROM meta WHERE name = 'format'", -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      throw StoreError{rc == SQLITE_ERROR ? static_cast<LONG>(ERROR_BADDB) : MapSqlite(rc)};
    }
    rc = sqlite3_step(st);
    bool ours =
        rc == SQLITE_ROW &&
        std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), kFormat) == 0;
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(rc);
    if (!ours) throw StoreError{static_cast<LONG>(ERROR_BADDB)};
  } catch (...) {
    Disconnect();
    throw;
  }
  m_root = root;
}

void Store::FailNextWrites(DWORD count, LONG code, DWORD skip) {
  m_failSkip = count ? skip : 0;
  m_failCount = count;
  m_failCode = code;
}

// Counts a registry call once however many rows it changes, as the flag is cleared when a
// Transaction starts. With skip 1 and count 1 the first writing transaction passes, the second
// throws and the third passes. It has to run ahead of the change.
void Store::BeforeWrite() {
  if (m_writeChecked) return;
  m_writeChecked = true;
  if (m_failCount == 0) return;
  if (m_failSkip > 0) {
    --m_failSkip;
    return;
  }
  --m_failCount;
  throw StoreError{m_failCode};
}

void Store::Touch(int64_t id) {
  Query q(Prepare("UPDATE keys SET written = ?1 WHERE id = ?2"));
  q.Bind(NowFileTime()).Bind(id).Step();
}

int64_t Store::FindChild(int64_t parent, std::u16string_view name) {
  Query q(Prepare("SELECT id FROM keys WHERE parent = ?1 AND fold = ?2"));
  q.Bind(parent).Bind(Fold(name));
  return q.Step() ? sqlite3_column_int64(*q, 0) : 0;
}

// The name must not exist yet under this parent: a duplicate breaks the unique index and throws
// ERROR_REGISTRY_IO_FAILED, so callers look with FindChild first.
int64_t Store::CreateChild(int64_t parent, std::u16string_view name) {
  BeforeWrite();
  Query q(Prepare("INSERT INTO keys(parent, name, fold, written) VALUES(?1, ?2, ?3, ?4)"));
  q.Bind(parent).Bind(Utf8(name)).Bind(Fold(name)).Bind(NowFileTime()).Step();
  return sqlite3_last_insert_rowid(m_db);
}

bool Store::KeyExists(int64_t id) {
  Query q(Prepare("SELECT 1 FROM keys WHERE id = ?1"));
  return q.Bind(id).Step();
}

int64_t Store::ParentOf(int64_t id) {
  Query q(Prepare("SELECT parent FROM keys WHERE id = ?1"));
  // A root's NULL parent reads as 0, the same answer as for a missing row.
  return q.Bind(id).Step() ? sqlite3_column_int64(*q, 0) : 0;
}

// The index is a position in the order of folded names, so creating or deleting a sibling can
// shift it between calls. Past the end the outputs stay untouched.
bool Store::ChildAt(int64_t parent, int64_t index, std::u16string* name, int64_t* written) {
  Query q(
      Prepare("SELECT name, written FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2"));
  if (!q.Bind(parent).Bind(index).Step()) return false;
  *name = ColumnText(*q, 0);
  *written = sqlite3_column_int64(*q, 1);
  return true;
}

bool Store::HasChildren(int64_t id) {
  Query q(Prepare("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1"));
  return q.Bind(id).Step();
}

void Store::DeleteTree(int64_t id) {
  BeforeWrite();
  Query q(Prepare("DELETE FROM keys WHERE id = ?1"));
  q.Bind(id).Step();
}

KeyStats Store::Stats(int64_t id) {
  KeyStats stats;
  {
    Query q(Prepare("SELECT name FROM keys WHERE parent = ?1"));
    q.Bind(id);
    while (q.Step()) {
      ++stats.subKeys;
      // Measured after conversion because SQL length() counts code points: a character beyond
      // U+FFFF is 1 there but 2 UTF-16 units.
      stats.maxSubKeyLen =
          std::max<DWORD>(stats.maxSubKeyLen, static_cast<DWORD>(ColumnText(*q, 0).size()));
    }
  }
  {
    Query q(Prepare("SELECT name, length(data) FROM vals WHERE key = ?1"));
    q.Bind(id);
    while (q.Step()) {
      ++stats.values;
      stats.maxValueNameLen =
          std::max<DWORD>(stats.maxValueNameLen, static_cast<DWORD>(ColumnText(*q, 0).size()));
      stats.maxValueLen =
          std::max<DWORD>(stats.maxValueLen, static_cast<DWORD>(sqlite3_column_int64(*q, 1)));
    }
  }
  {
    Query q(Prepare("SELECT written FROM keys WHERE id = ?1"));
    if (q.Bind(id).Step()) stats.written = sqlite3_column_int64(*q, 0);
  }
  return stats;
}

bool Store::GetValue(int64_t key, std::u16string_view name, DWORD* type, std::string* data) {
  Query q(Prepare("SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2"));
  if (!q.Bind(key).Bind(Fold(name)).Step()) return false;
  *type = static_cast<DWORD>(sqlite3_column_int64(*q, 0));
  *data = ColumnBlob(*q, 1);
  return true;
}

void Store::SetValue(int64_t key, std::u16string_view name, DWORD type, const BYTE* data,
                     DWORD size) {
  BeforeWrite();
  {
    Query q(
        Prepare("INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data"));
    q.Bind(key).Bind(Utf8(name)).Bind(Fold(name)).Bind(type).BindBlob(data, size).Step();
  }
  Touch(key);
}

bool Store::DeleteValue(int64_t key, std::u16string_view name) {
  BeforeWrite();
  {
    Query q(Prepare("DELETE FROM vals WHERE key = ?1 AND fold = ?2"));
    q.Bind(key).Bind(Fold(name)).Step();
  }
  // Reads the row count of the DELETE, so it must come before Touch, whose UPDATE would replace
  // it.
  if (sqlite3_changes(m_db) == 0) return false;
  Touch(key);
  return true;
}

bool Store::ValueAt(int64_t key, int64_t index, ValueRow* row) {
  Query q(
      Prepare("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2"));
  if (!q.Bind(key).Bind(index).Step()) return false;
  row->name = ColumnText(*q, 0);
  row->type = static_cast<DWORD>(sqlite3_column_int64(*q, 1));
  row->data = ColumnBlob(*q, 2);
  return true;
}

// A plain BEGIN takes no lock until the first read. BEGIN IMMEDIATE waits for the write lock here,
// up to the busy timeout.
Transaction::Transaction(Store& store, bool write) : m_store(store) {
  store.Exec(write ? "BEGIN IMMEDIATE;" : "BEGIN;");
  m_open = true;
  store.m_writeChecked = false;
}

Transaction::~Transaction() {
  // Calls SQLite directly because Exec throws, which a destructor must not do while another
  // exception may be under way.
  if (m_open) sqlite3_exec(m_store.m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
}

// If COMMIT throws, m_open stays true and the destructor rolls back.
void Transaction::Commit() {
  m_store.Exec("COMMIT;");
  m_open = false;
}

}  // namespace win::regstore
