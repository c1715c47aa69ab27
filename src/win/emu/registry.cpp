/*
 * Implements the registry functions on a transactional key store. A call turns its handle into an
 * Origin, follows the key path from there with Walk, which applies the 32-bit redirection, and
 * checks rights before it touches the key. All store work runs inside StoreCall, or RegInitStore's
 * own transaction, under the store's lock; results reach the caller's buffers only afterwards.
 * Opened handles live in a separate table with its own lock, which may be taken while the store's
 * lock is held, so never take the two the other way round.
 */
#include "win/emu/registry.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "win/codepage.h"
#include "win/emu/prefix.h"
#include "win/emu/registry_store.h"
#include "win/text.h"

namespace win {

namespace {

using regstore::kMachineRoot;
using regstore::kUsersRoot;
using regstore::Store;
using regstore::StoreError;
using regstore::Transaction;

// Only k32 changes how Walk follows a path. kNone is the view on a 32-bit machine and for keys
// seeded outside the redirected trees.
enum class View : uint8_t { kNone, k32, k64 };

constexpr char16_t kWowNode[] = u"WOW6432Node";
// The hive of the machine's one user below HKEY_USERS; HKEY_CURRENT_USER names it.
constexpr char16_t kUserSid[] = u"S-1-5-21-1801674531-1482476501-725345543-1001";
// Rights that OpenOrCreate refuses on a locked key. They are compared after MapGeneric, so generic
// rights count too.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
// These bits choose a view and grant nothing, so MapGeneric strips them from the access kept with
// a handle.
constexpr REGSAM kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

using Path = std::vector<std::u16string>;

// What an opened handle names.
struct OpenKey {
  // Walk returns 0 for a missing key, so a registered handle never carries 0.
  int64_t id = 0;
  // Fixed when the key is opened; later calls through the handle use it unless they pass a view
  // flag.
  View view = View::kNone;
  // The rights as granted, with generic ones already mapped. KeyOf tests the later calls against
  // them.
  REGSAM access = 0;
  bool machine = false;  // only an elevated user may change it
  std::string root;      // the prefix it belongs to
};

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, OpenKey> open;
  uintptr_t next = 0x1000;  // never reused, so a closed handle stays invalid
};

HandleTable& Handles() {
  // Allocated once and never freed, so code running during process exit can still use handles.
  static HandleTable* table = new HandleTable;
  return *table;
}

// Handles are plain numbers in steps of four (0x1000, 0x1004 and so on), not pointers, so a stale
// one is simply not found.
HKEY Register(const OpenKey& key) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> guard(t.lock);
  uintptr_t value = t.next;
  t.next += 4;
  t.open.emplace(value, key);
  return reinterpret_cast<HKEY>(value);
}

// Copies the entry out, since another thread may close the handle as soon as the lock is released.
bool LookupOpen(HKEY h, OpenKey* key) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.open.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.open.end()) return false;
  *key = it->second;
  return true;
}

bool Is64BitMachine() { return Facts().nativeBits == 64; }
// The user's class registrations (HKEY_CURRENT_USER\Software\Classes\CLSID) are redirected for
// 32-bit code on a 64-bit machine from Windows 7 on.
bool ClassesRedirected() {
  const MachineFacts f = Facts();
  // Version 6.0 gives 60 and stays out; 6.1 gives 61 and 10.0 gives 100.
  return f.nativeBits == 64 && f.majorVersion * 10 + f.minorVersion >= 61;
}
// Callers count as 32-bit code, so on a 64-bit machine the predefined roots start in the 32-bit
// view.
View DefaultView() { return Is64BitMachine() ? View::k32 : View::kNone; }
bool Locked(bool machine) { return machine && !Facts().elevated; }
REGSAM MostAllowed(bool machine) { return Locked(machine) ? KEY_READ : KEY_ALL_ACCESS; }

// Replaces generic rights with the registry rights they stand for: GENERIC_READ with
// KEY_WOW64_64KEY becomes just KEY_READ.
REGSAM MapGeneric(REGSAM sam) {
  REGSAM out = sam & ~(kViewFlags | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (sam & GENERIC_READ) out |= KEY_READ;
  if (sam & GENERIC_WRITE) out |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) out |= KEY_EXECUTE;
  if (sam & GENERIC_ALL) out |= KEY_ALL_ACCESS;
  return out;
}

// Splits a key path at backslashes. A leading backslash is refused; empty parts (a trailing or
// doubled backslash) are skipped.
LONG SplitPath(std::u16string_view path, Path* out) {
  out->clear();
  if (!path.empty() && path[0] == u'\\') return ERROR_BAD_PATHNAME;
  size_t start = 0;
  // The last part sets start to size + 1, which ends the loop. For "a\" one more round runs at
  // start == size and finds an empty part. An empty path gives no parts and so names the starting
  // key itself.
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) out->emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// A string_view must not be built from null. Null becomes the empty name, which stands for the
// default value or for the handle's own key.
std::u16string_view View16(LPCWSTR text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

// Where a path given with a handle starts: the handle's key, or for a root the key the root
// stands for (start + lead).
struct Origin {
  int64_t start = 0;
  // Key names still to be followed from start. OriginOf doesn't check that they exist; that shows
  // only in Walk.
  Path lead;
  View view = View::kNone;
  REGSAM access = 0;
  bool machine = false;
  // Set for the predefined roots. They have no opened rights to test, and an empty path must not
  // delete them.
  bool predefined = false;
};

// Fills o for a predefined root or an opened handle. It reads the handle table while the caller
// holds the store's lock.
LONG OriginOf(Store& s, HKEY h, Origin* o) {
  if (h == HKEY_LOCAL_MACHINE) {
    o->start = kMachineRoot;
    o->machine = true;
  } else if (h == HKEY_USERS) {
    o->start = kUsersRoot;
    o->machine = true;
  } else if (h == HKEY_CURRENT_USER) {
    // machine stays false here, so the user may write below this root without being elevated.
    o->start = kUsersRoot;
    o->lead = {kUserSid};
  } else if (h == HKEY_CLASSES_ROOT) {
    o->start = kMachineRoot;
    o->lead = {u"SOFTWARE", u"Classes"};
    o->machine = true;
  } else {
    OpenKey key;
    // Key ids mean something only in the store they came from, so a handle opened under another
    // prefix is refused.
    if (!h || !LookupOpen(h, &key) || key.root != PrefixRoot()) return ERROR_INVALID_HANDLE;
    // A handle stays in the table when its key is deleted, so the key must be checked on each use.
    if (!s.KeyExists(key.id)) return ERROR_KEY_DELETED;
    o->start = key.id;
    o->view = key.view;
    o->access = key.access;
    o->machine = key.machine;
    return ERROR_SUCCESS;
  }
  o->predefined = true;
  o->view = DefaultView();
  o->access = MostAllowed(o->machine);
  return ERROR_SUCCESS;
}

// Below HKEY_USERS only the user's own hive is theirs to change.
bool MachineTree(const Origin& o, const Path& full) {
  // An empty path is HKEY_USERS itself and counts as machine. HKEY_CURRENT_USER always has the
  // user's hive as first part, so it doesn't.
  if (o.start == kUsersRoot) return full.empty() || !EqualsNoCase(full[0], kUserSid);
  return o.machine;
}

// A view flag of the call beats the handle's view; on a 32-bit machine both are ignored.
View ViewFor(REGSAM sam, View handleView) {
  if (!Is64BitMachine()) return View::kNone;
  if (sam & KEY_WOW64_64KEY) return View::k64;
  if (sam & KEY_WOW64_32KEY) return View::k32;
  return handleView;
}

// Follows path from start. In the 32-bit view, HKEY_LOCAL_MACHINE\SOFTWARE leads into its
// WOW6432Node (unless the path names WOW6432Node itself). With create, missing keys are made and
// *created tells whether the last one was; without, 0 when a key is missing.
int64_t Walk(Store& s, int64_t start, View view, const Path& path, bool create, bool* created) {
  int64_t cur = start;
  if (created) *created = false;
  // Moves cur one level down. *created is overwritten at each step, so in the end it speaks of the
  // last one.
  auto step = [&](std::u16string_view name) {
    int64_t next = s.FindChild(cur, name);
    bool made = false;
    if (!next) {
      if (!create) return false;
      next = s.CreateChild(cur, name);
      made = true;
    }
    cur = next;
    if (created) *created = made;
    return true;
  };
  // From Windows 7 on, a user's HKEY_CURRENT_USER\Software\Classes\CLSID has a 32-bit view
  // of its own too: Software\Classes\Wow6432Node\CLSID.
  const bool userClasses = view == View::k32 && start == kUsersRoot && path.size() >= 4 &&
                           EqualsNoCase(path[1], u"Software") &&
                           EqualsNoCase(path[2], u"Classes") && EqualsNoCase(path[3], u"CLSID") &&
                           ClassesRedirected();
  for (size_t i = 0; i < path.size(); ++i) {
    // Decided before the step, while cur is still the machine root. SOFTWARE\X becomes
    // SOFTWARE\WOW6432Node\X, but a path that already names the node isn't given a second one. A
    // walk that starts at an opened key below the root is not redirected again.
    bool redirect = view == View::k32 && cur == kMachineRoot &&
                    EqualsNoCase(path[i], u"SOFTWARE") &&
                    !(i + 1 < path.size() && EqualsNoCase(path[i + 1], kWowNode));
    // Index 3 is CLSID, behind the hive, Software and Classes, so the node goes in just before it.
    if (userClasses && i == 3 && !step(kWowNode)) return 0;
    if (!step(path[i])) return 0;
    if (redirect && !step(kWowNode)) return 0;
  }
  return cur;
}

// Puts the root's lead in front, so that Walk and MachineTree see the path from the store's root,
// which their tests depend on.
Path Join(const Path& lead, const Path& rest) {
  Path full = lead;
  full.insert(full.end(), rest.begin(), rest.end());
  return full;
}

// The key a handle names, checked for the rights `need`.
LONG KeyOf(Store& s, HKEY h, REGSAM need, int64_t* id) {
  Origin o;
  // ERROR_SUCCESS is 0, so the condition holds only for a failure. The same form is used
  // throughout.
  if (LONG rc = OriginOf(s, h, &o)) return rc;
  *id = o.lead.empty() ? o.start : Walk(s, o.start, o.view, o.lead, false, nullptr);
  if (!*id) return ERROR_FILE_NOT_FOUND;
  // Each right in need must be there, not just one of them.
  if ((o.access & need) != need) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Runs body (Store&) -> LONG in one transaction of the prefix's store, committed when the body
// succeeds; store failures become their codes.
template <class Body>
LONG StoreCall(bool write, Body&& body) {
  // The lock is an ordinary mutex held for the whole body, so a body must not call StoreCall or a
  // registry function that uses it; the thread would wait for itself.
  Store& s = Store::Instance();
  std::lock_guard<std::mutex> guard(s.Lock());
  try {
    s.Connect(false);
    Transaction txn(s, write);
    LONG rc = body(s);
    // A body that returns an error leaves without a commit, so check everything before the first
    // change or return the error.
    if (rc == ERROR_SUCCESS) txn.Commit();
    return rc;
  } catch (const StoreError& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
}

// The type and data of a value of the key h names.
LONG ReadValue(HKEY h, std::u16string_view name, DWORD* type, std::string* data) {
  // Copies the value out, so that conversion and the caller's buffer are dealt with after the
  // transaction.
  return StoreCall(false, [&](Store& s) -> LONG {
    int64_t id = 0;
    if (LONG rc = KeyOf(s, h, KEY_QUERY_VALUE, &id)) return rc;
    return s.GetValue(id, name, type, data) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

// Hands data out under the query functions' buffer rules.
LONG CopyOut(DWORD type, const std::string& data, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  // Set before the size test, so that a caller told ERROR_MORE_DATA knows the type as well.
  if (lpType) *lpType = type;
  if (!lpcbData) return ERROR_SUCCESS;
  auto size = static_cast<DWORD>(data.size());
  // With 10 bytes of data and room for 4, the count becomes 10 and the buffer stays untouched.
  // Without a buffer the call is a size query and succeeds with the same count.
  if (lpData && *lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (lpData && size) std::memcpy(lpData, data.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

// *cch counts the terminator on the way in but not on the way out: "Name" needs 5 and returns 4.
// Unlike CopyOut, a failure leaves the count as it was.
LONG CopyName(const std::u16string& name, LPWSTR out, DWORD* cch) {
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::memcpy(out, name.data(), name.size() * sizeof(char16_t));
  out[name.size()] = 0;
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

void SetFileTime(int64_t ticks, FILETIME* ft) {
  if (!ft) return;
  ft->dwLowDateTime = static_cast<DWORD>(ticks);
  // Unsigned before the shift, so that the upper half is taken without sign extension: 0x100000002
  // splits into high 1 and low 2.
  ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
}

// Text of the narrow functions, in the machine's ANSI code page. False when it cannot be
// converted at all.
bool AnsiToWide(std::string_view text, std::u16string* out) {
  out->clear();
  // The conversion call reports a length of 0 as an error, so empty text is settled here.
  if (text.empty()) return true;
  int size = static_cast<int>(text.size());
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_ACP, 0, text.data(), size, out->data(), n) == n;
}

// Characters the code page lacks become '?'.
bool WideToAnsi(std::u16string_view text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  // An explicit length carries zeros inside the text along, which REG_MULTI_SZ data needs.
  int size = static_cast<int>(text.size());
  int n = WideCharToMultiByte(CP_ACP, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return WideCharToMultiByte(CP_ACP, 0, text.data(), size, out->data(), n, nullptr, nullptr) == n;
}

// Types whose data is UTF-16 text and which the narrow query converts; the others are handed out
// byte for byte.
bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Shared by the open and create functions. mostAllowed ignores the rights in sam and grants what
// the key's tree permits; sam still supplies the view flags.
LONG OpenOrCreate(HKEY h, std::u16string_view subKey, REGSAM sam, bool create, bool mostAllowed,
                  PHKEY phkResult, DWORD* disposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  // The two flags ask for opposite views.
  if ((sam & kViewFlags) == kViewFlags) return ERROR_INVALID_PARAMETER;
  Path path;
  if (LONG rc = SplitPath(subKey, &path)) return rc;
  if (sam & MAXIMUM_ALLOWED) mostAllowed = true;
  OpenKey made;
  DWORD how = REG_OPENED_EXISTING_KEY;
  LONG rc = StoreCall(create, [&](Store& s) -> LONG {
    Origin o;
    if (LONG rc = OriginOf(s, h, &o)) return rc;
    View view = ViewFor(sam, o.view);
    Path full = Join(o.lead, path);
    bool machine = MachineTree(o, full);
    REGSAM granted = mostAllowed ? MostAllowed(machine) : MapGeneric(sam);
    // Looks without creating first. That tells an existing key from a new one for the disposition
    // and lets the rights be checked before anything is made.
    int64_t id = Walk(s, o.start, view, full, false, nullptr);
    if (!id) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      // A predefined root has no KEY_CREATE_SUB_KEY to test; for it the Locked test decides alone.
      if (Locked(machine) || (!o.predefined && !(o.access & KEY_CREATE_SUB_KEY)))
        return ERROR_ACCESS_DENIED;
      // Makes missing keys along the way too, not just the last one.
      id = Walk(s, o.start, view, full, true, nullptr);
      how = REG_CREATED_NEW_KEY;
    }
    // Tests the granted rights rather than sam. Without elevation GENERIC_WRITE on a machine key
    // fails here, while MAXIMUM_ALLOWED was already cut down to KEY_READ and passes.
    if (Locked(machine) && (granted & kWriteRights)) return ERROR_ACCESS_DENIED;
    made = OpenKey{id, view, granted, machine, PrefixRoot()};
    return ERROR_SUCCESS;
  });
  // The handle is registered only after the commit, so a failed call leaves nothing in the table
  // and *phkResult null.
  if (rc != ERROR_SUCCESS) return rc;
  *phkResult = Register(made);
  if (disposition) *disposition = how;
  return ERROR_SUCCESS;
}

// Deletes subKey below h; withSubkeys: its whole tree, else only a key without subkeys.
// view: the view flags of the call (none: the handle's view).
LONG DeleteKey(HKEY h, LPCWSTR subKey, bool withSubkeys, REGSAM view = 0) {
  // Null is refused, but an empty string is valid and names the key of h itself.
  if (!subKey) return ERROR_INVALID_PARAMETER;
  Path path;
  if (LONG rc = SplitPath(subKey, &path)) return rc;
  return StoreCall(true, [&](Store& s) -> LONG {
    Origin o;
    if (LONG rc = OriginOf(s, h, &o)) return rc;
    // Deleting the handle's own key takes the DELETE right, and a predefined root can't be deleted
    // this way at all.
    if (path.empty() && (o.predefined || !(o.access & DELETE))) return ERROR_ACCESS_DENIED;
    Path full = Join(o.lead, path);
    // A view flag matters here as it does for opening: it decides which of two keys with the same
    // path is deleted.
    int64_t id = Walk(s, o.start, ViewFor(view, o.view), full, false, nullptr);
    if (!id) return ERROR_FILE_NOT_FOUND;
    if (Locked(MachineTree(o, full))) return ERROR_ACCESS_DENIED;
    // Roots and hives stay.
    if (id == kMachineRoot || id == kUsersRoot || s.ParentOf(id) == kUsersRoot)
      return ERROR_ACCESS_DENIED;
    // The caller must delete the subkeys first or use SHDeleteKeyW.
    if (!withSubkeys && s.HasChildren(id)) return ERROR_ACCESS_DENIED;
    s.DeleteTree(id);
    return ERROR_SUCCESS;
  });
}

void SetString(Store& s, int64_t key, std::u16string_view name, std::u16string_view text) {
  // A view need not end in a zero, but c_str() does. The stored size includes that terminator:
  // "6.3" takes 4 characters, so 8 bytes.
  std::u16string data(text);
  s.SetValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
             static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
}

void SetDword(Store& s, int64_t key, std::u16string_view name, DWORD value) {
  s.SetValue(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

std::u16string ProductName(const MachineFacts& f) {
  // 6.1 becomes 61. Version 10.0 becomes 100 and lands in the default branch, which looks at the
  // major version alone.
  unsigned v = f.majorVersion * 10 + f.minorVersion;
  switch (v) {
    case 50:
      return u"Microsoft Windows 2000";
    case 51:
      return u"Microsoft Windows XP";
    case 52:
      return u"Microsoft Windows Server 2003";
    case 60:
      return u"Windows Vista (TM) Business";
    case 61:
      return u"Windows 7 Professional";
    case 62:
      return u"Windows 8 Pro";
    case 63:
      return u"Windows 8.1 Pro";
    default:
      return f.majorVersion >= 10 ? u"Windows 10 Pro" : u"Windows";
  }
}

}  // namespace

// Seeds the keys and values that are expected to exist. It can run again on a filled store: Walk
// reuses existing keys, and the version values are rewritten from the current facts. One
// transaction covers it all, so a failure commits no part of it.
BOOL RegInitStore() {
  Store& s = Store::Instance();
  std::lock_guard<std::mutex> guard(s.Lock());
  try {
    s.Connect(true);
    Transaction txn(s, true);
    MachineFacts facts = Facts();
    auto key = [&](int64_t start, View view, const Path& path) {
      return Walk(s, start, view, path, true, nullptr);
    };
    // On a 64-bit machine both views get the values, as a reader may come through either; the
    // 32-bit copy lies below WOW6432Node.
    std::vector<View> views =
        Is64BitMachine() ? std::vector<View>{View::k64, View::k32} : std::vector<View>{View::kNone};
    for (View view : views) {
      int64_t nt =
          key(kMachineRoot, view, {u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion"});
      SetString(s, nt, u"ProductName", ProductName(facts));
      // Windows 10 and later keep "6.3" here and give the real numbers in two DWORDs.
      std::string version = facts.majorVersion >= 10 ? "6.3"
                                                     : std::to_string(facts.majorVersion) + "." +
                                                           std::to_string(facts.minorVersion);
      SetString(s, nt, u"CurrentVersion", Utf8ToUtf16(version));
      std::u16string build = Utf8ToUtf16(std::to_string(facts.buildNumber));
      SetString(s, nt, u"CurrentBuildNumber", build);
      SetString(s, nt, u"CurrentBuild", build);
      if (facts.majorVersion >= 10) {
        SetDword(s, nt, u"CurrentMajorVersionNumber", facts.majorVersion);
        SetDword(s, nt, u"CurrentMinorVersionNumber", facts.minorVersion);
      } else {
        // Removes what an earlier run with version 10 or later may have left in the store.
        s.DeleteValue(nt, u"CurrentMajorVersionNumber");
        s.DeleteValue(nt, u"CurrentMinorVersionNumber");
      }
      key(kMachineRoot, view, {u"SOFTWARE", u"Microsoft", u"Windows", u"CurrentVersion"});
      // HKEY_CLASSES_ROOT stands for this key; without it, KeyOf on that root would report a
      // missing file.
      key(kMachineRoot, view, {u"SOFTWARE", u"Classes"});
    }
    // SYSTEM isn't redirected, so one pass without a view is enough.
    key(kMachineRoot, View::kNone,
        {u"SYSTEM", u"CurrentControlSet", u"Control", u"Session Manager"});
    int64_t inet = key(
        kUsersRoot, View::kNone,
        {kUserSid, u"Software", u"Microsoft", u"Windows", u"CurrentVersion", u"Internet Settings"});
    DWORD type = 0;
    std::string data;
    // Written only when absent, so a setting changed since then survives the next start.
    if (!s.GetValue(inet, u"ProxyEnable", &type, &data)) SetDword(s, inet, u"ProxyEnable", 0);
    key(kUsersRoot, View::kNone, {kUserSid, u"Software", u"Classes"});
    txn.Commit();
    return TRUE;
  } catch (const StoreError&) {
    return FALSE;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
}

LONG RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  // Without a subkey the caller gets hKey itself back, not a new handle, so closing one closes the
  // other. The store call below only checks that the handle is still usable.
  if (lpSubKey && *lpSubKey)
    return OpenOrCreate(hKey, lpSubKey, 0, false, true, phkResult, nullptr);
  *phkResult = nullptr;
  LONG rc = StoreCall(false, [&](Store& s) {
    Origin o;
    return OriginOf(s, hKey, &o);
  });
  if (rc == ERROR_SUCCESS) *phkResult = hKey;
  return rc;
}

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult) {
  // Unlike RegOpenKeyW, an empty or null subkey gives a new handle to the same key, with its own
  // rights and view.
  return OpenOrCreate(hKey, View16(lpSubKey), samDesired, false, false, phkResult, nullptr);
}

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult) {
  std::u16string wide;
  if (lpSubKey && !AnsiToWide(lpSubKey, &wide)) {
    // OpenOrCreate isn't reached here, so the result has to be cleared by hand.
    if (phkResult) *phkResult = nullptr;
    return ERROR_NO_UNICODE_TRANSLATION;
  }
  return OpenOrCreate(hKey, wide, samDesired, false, false, phkResult, nullptr);
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                     PHKEY phkResult, DWORD* lpdwDisposition) {
  // Creating needs a name pointer, whereas RegOpenKeyExW takes null as empty. An empty string is
  // still accepted and opens the key of hKey.
  if (!lpSubKey) {
    if (phkResult) *phkResult = nullptr;
    return ERROR_INVALID_PARAMETER;
  }
  return OpenOrCreate(hKey, lpSubKey, samDesired, true, false, phkResult, lpdwDisposition);
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType,
                      BYTE* lpData, DWORD* lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  std::u16string_view name = View16(lpValueName);
  DWORD type = 0;
  std::string data;
  if (LONG rc = ReadValue(hKey, name, &type, &data)) return rc;
  return CopyOut(type, data, lpType, lpData, lpcbData);
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  std::u16string name;
  if (lpValueName && !AnsiToWide(lpValueName, &name)) return ERROR_NO_UNICODE_TRANSLATION;
  DWORD type = 0;
  std::string data;
  if (LONG rc = ReadValue(hKey, name, &type, &data)) return rc;
  // Converted before CopyOut, so sizes count narrow bytes: "ab" with its terminator is 6 bytes in
  // the store and 3 here in a single-byte code page.
  if (IsStringType(type)) {
    // Copying into a u16string gives properly aligned characters; halving the size drops an odd
    // last byte.
    std::u16string wide(data.size() / 2, u'\0');
    std::memcpy(wide.data(), data.data(), wide.size() * 2);
    std::string narrow;
    if (!WideToAnsi(wide, &narrow)) return ERROR_NO_UNICODE_TRANSLATION;
    data = std::move(narrow);
  }
  return CopyOut(type, data, lpType, lpData, lpcbData);
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                    const BYTE* lpData, DWORD cbData) {
  // Null data with a count of 0 is allowed and stores an empty value.
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  std::u16string_view name = View16(lpValueName);
  return StoreCall(true, [&](Store& s) -> LONG {
    int64_t id = 0;
    if (LONG rc = KeyOf(s, hKey, KEY_SET_VALUE, &id)) return rc;
    s.SetValue(id, name, dwType, lpData, cbData);
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved,
                   LPWSTR lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
  if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
  std::u16string name;
  int64_t written = 0;
  LONG rc = StoreCall(false, [&](Store& s) -> LONG {
    int64_t id = 0;
    if (LONG rc = KeyOf(s, hKey, KEY_ENUMERATE_SUB_KEYS, &id)) return rc;
    // ERROR_NO_MORE_ITEMS is how a caller counting dwIndex up from 0 learns that it is done.
    return s.ChildAt(id, dwIndex, &name, &written) ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  // Comes before the other outputs, so a name buffer that is too small leaves them all untouched.
  if (LONG more = CopyName(name, lpName, lpcchName)) return more;
  // No class is kept for a key, so it is reported as empty.
  if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
  if (lpcchClass) *lpcchClass = 0;
  SetFileTime(written, lpftLastWriteTime);
  return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName,
                   DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData))
    return ERROR_INVALID_PARAMETER;
  regstore::ValueRow row;
  LONG rc = StoreCall(false, [&](Store& s) -> LONG {
    int64_t id = 0;
    if (LONG rc = KeyOf(s, hKey, KEY_QUERY_VALUE, &id)) return rc;
    return s.ValueAt(id, dwIndex, &row) ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  // The name goes out before the data. If only the data doesn't fit, *lpcchValueName already holds
  // the name's length, say 4 for "Path", and a retry must set it back to the buffer's size.
  if (LONG more = CopyName(row.name, lpValueName, lpcchValueName)) return more;
  return CopyOut(row.type, row.data, lpType, lpData, lpcbData);
}

LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, DWORD* lpcchClass, DWORD* lpReserved,
                      DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                      DWORD* lpcValues, DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                      DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  regstore::KeyStats stats;
  LONG rc = StoreCall(false, [&](Store& s) -> LONG {
    int64_t id = 0;
    if (LONG rc = KeyOf(s, hKey, KEY_QUERY_VALUE, &id)) return rc;
    // Copied out as a whole, so the optional outputs below are filled after the transaction and
    // only on success.
    stats = s.Stats(id);
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
  if (lpcchClass) *lpcchClass = 0;
  if (lpcSubKeys) *lpcSubKeys = stats.subKeys;
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = stats.maxSubKeyLen;
  if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
  if (lpcValues) *lpcValues = stats.values;
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = stats.maxValueNameLen;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = stats.maxValueLen;
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  SetFileTime(stats.written, lpftLastWriteTime);
  return ERROR_SUCCESS;
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return DeleteKey(hKey, lpSubKey, false); }

LONG RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
  // samDesired may carry view flags only; other rights are refused rather than ignored.
  if (Reserved != 0 || (samDesired & ~kViewFlags)) return ERROR_INVALID_PARAMETER;
  return DeleteKey(hKey, lpSubKey, false, samDesired);
}

LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey) { return DeleteKey(hKey, pszSubKey, true); }

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  // A null name deletes the default value, which is stored under the empty name.
  std::u16string_view name = View16(lpValueName);
  return StoreCall(true, [&](Store& s) -> LONG {
    int64_t id = 0;
    if (LONG rc = KeyOf(s, hKey, KEY_SET_VALUE, &id)) return rc;
    return s.DeleteValue(id, name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LONG RegCloseKey(HKEY hKey) {
  // Predefined roots are not in the handle table. Closing them succeeds and changes nothing.
  if (hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE ||
      hKey == HKEY_USERS)
    return ERROR_SUCCESS;
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> guard(t.lock);
  // Doesn't touch the store, so a handle can be closed after its key was deleted. Closing it twice
  // gives ERROR_INVALID_HANDLE, since values aren't reused.
  return t.open.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

void RegFailNextWrites(DWORD count, LONG code, DWORD skip) {
  Store& s = Store::Instance();
  // Taken so that the setting can't change in the middle of another call's transaction.
  std::lock_guard<std::mutex> guard(s.Lock());
  s.FailNextWrites(count, code, skip);
}

}  // namespace win
