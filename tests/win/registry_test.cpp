#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_prefix.h"
#include "win/emu/prefix.h"
#include "win/emu/registry.h"
#include "win/text.h"

extern char** environ;

using namespace win;

namespace {

// Closes the key it holds.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (m_key) RegCloseKey(m_key);
  }
  HKEY* operator&() { return &m_key; }
  operator HKEY() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

LONG Create(HKEY root, const char16_t* path, HKEY* out, REGSAM sam = KEY_ALL_ACCESS,
            DWORD* disposition = nullptr) {
  return RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, out,
                         disposition);
}

LONG SetSz(HKEY key, const char16_t* name, std::u16string_view text) {
  std::u16string data(text);
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * 2));
}

LONG SetDword(HKEY key, const char16_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

// The string value under root\path, opened with the given view flags; nullopt when absent.
std::optional<std::u16string> ReadSz(HKEY root, const char16_t* path, const char16_t* name,
                                     REGSAM view = 0) {
  Key key;
  if (RegOpenKeyExW(root, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return std::nullopt;
  char16_t buf[256] = {};
  DWORD size = sizeof buf - 2, type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::u16string(buf);
}

bool Exists(HKEY root, const char16_t* path, REGSAM view = 0) {
  Key key;
  return RegOpenKeyExW(root, path, 0, KEY_READ | view, &key) == ERROR_SUCCESS;
}

std::vector<std::u16string> SubkeyNames(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.emplace_back(name, len);
  }
  return names;
}

class Registry : public rctest::PrefixTest {};

// ---------------------------------------------------------------------------------------------
// Views

TEST_F(Registry, SoftwareHasTwoViewsOnA64BitMachine) {
  {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock", &key), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(key, u"Install Path", u"C:\\32"), ERROR_SUCCESS);
  }
  {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock", &key,
                     KEY_ALL_ACCESS | KEY_WOW64_64KEY),
              ERROR_SUCCESS);
    ASSERT_EQ(SetSz(key, u"Install Path", u"C:\\64"), ERROR_SUCCESS);
  }
  // No flag: the 32-bit view, kept where Windows keeps it.
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock", u"Install Path"),
            u"C:\\32");
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock", u"Install Path",
                   KEY_WOW64_32KEY),
            u"C:\\32");
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Velbrook\\pocketdock",
                   u"Install Path", KEY_WOW64_64KEY),
            u"C:\\32");
  // Naming WOW6432Node from the 32-bit view does not redirect twice.
  EXPECT_EQ(
      ReadSz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Velbrook\\pocketdock", u"Install Path"),
      u"C:\\32");
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock", u"Install Path",
                   KEY_WOW64_64KEY),
            u"C:\\64");

  // Outside HKLM\SOFTWARE there is one key for both views.
  {
    Key key;
    ASSERT_EQ(
        Create(HKEY_CURRENT_USER, u"Software\\Shared", &key, KEY_ALL_ACCESS | KEY_WOW64_32KEY),
        ERROR_SUCCESS);
    ASSERT_EQ(SetSz(key, u"v", u"one"), ERROR_SUCCESS);
  }
  EXPECT_EQ(ReadSz(HKEY_CURRENT_USER, u"Software\\Shared", u"v", KEY_WOW64_64KEY), u"one");
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                     KEY_WOW64_32KEY));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                     KEY_WOW64_64KEY));
}

TEST_F(Registry, HandlesKeepTheirView) {
  // A 64-bit handle to HKLM: paths below it without a flag stay 64-bit.
  Key machine64;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &machine64),
            ERROR_SUCCESS);
  {
    Key key;
    ASSERT_EQ(Create(machine64, u"SOFTWARE\\Only64", &key), ERROR_SUCCESS);
  }
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Only64", KEY_WOW64_64KEY));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Only64"));

  // A 32-bit handle to SOFTWARE names WOW6432Node; its subkeys live there.
  Key software32;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_ALL_ACCESS, &software32),
            ERROR_SUCCESS);
  {
    Key key;
    ASSERT_EQ(Create(software32, u"Only32", &key), ERROR_SUCCESS);
  }
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Only32", KEY_WOW64_64KEY));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Only32", KEY_WOW64_64KEY));
  // An explicit flag on a call overrides the handle's view.
  EXPECT_TRUE(Exists(machine64, u"SOFTWARE\\Only32", KEY_WOW64_32KEY));
  // Both flags at once are a contradiction.
  Key both;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0,
                          KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY, &both),
            ERROR_INVALID_PARAMETER);
}

TEST(RegistryViews, A32BitMachineHasOneView) {
  rctest::TempPrefix prefix(rctest::MachineOf("6.1", 32));
  {
    Key key;
    ASSERT_EQ(
        Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook", &key, KEY_ALL_ACCESS | KEY_WOW64_64KEY),
        ERROR_SUCCESS);
    ASSERT_EQ(SetSz(key, u"v", u"x"), ERROR_SUCCESS);
  }
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook", u"v"), u"x");
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook", u"v", KEY_WOW64_32KEY), u"x");
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node"));
}

TEST_F(Registry, ClassesRootIsMachineSoftwareClasses) {
  {
    Key key;
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u".pdk", &key), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(key, nullptr, u"pdkfile"), ERROR_SUCCESS);
  }
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.pdk", u""), u"pdkfile");
  EXPECT_EQ(ReadSz(HKEY_CLASSES_ROOT, u".PDK", nullptr), u"pdkfile");
}

// ---------------------------------------------------------------------------------------------
// Names

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirs) {
  Key key;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\MixedCase\\Straße\\Привет", &key), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(key, u"ValueName", u"first"), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(key, u"VALUENAME", u"second"), ERROR_SUCCESS);  // the same value

  EXPECT_EQ(ReadSz(HKEY_CURRENT_USER, u"SOFTWARE\\mixedcase\\STRASSE\\привет", u"valuename"),
            std::nullopt)
      << "ß folds to itself, not to SS";
  EXPECT_EQ(ReadSz(HKEY_CURRENT_USER, u"SOFTWARE\\mixedcase\\STRAßE\\ПРИВЕТ", u"valuename"),
            u"second");

  DWORD disposition = 0;
  Key again;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"software\\MIXEDCASE", &again, KEY_ALL_ACCESS, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  Key software;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &software), ERROR_SUCCESS);
  auto names = SubkeyNames(software);
  EXPECT_NE(std::find(names.begin(), names.end(), u"MixedCase"), names.end());

  char16_t name[64];
  DWORD len = 64, values = 0;
  ASSERT_EQ(RegEnumValueW(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, len), u"ValueName");
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 1u);
}

// ---------------------------------------------------------------------------------------------
// Buffer rules and result codes

struct QueryCase {
  const char* what;
  const char16_t* name;
  bool withData;
  DWORD capacity;
  LONG rc;
  DWORD size;  // *lpcbData afterwards
  DWORD type;
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.what; }

class RegistryQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(RegistryQuery, FollowsTheBufferRules) {
  rctest::TempPrefix prefix;
  const QueryCase& c = GetParam();
  Key key;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Q", &key), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(key, u"s", u"abc"), ERROR_SUCCESS);  // 8 bytes with its terminator
  ASSERT_EQ(RegSetValueExW(key, u"raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"abc"), 6),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, u"d", 7), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);

  BYTE buf[64];
  std::memset(buf, 0xEE, sizeof buf);
  DWORD size = c.capacity, type = 0xDEAD;
  LONG rc = RegQueryValueExW(key, c.name, nullptr, &type, c.withData ? buf : nullptr, &size);
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(size, c.size);
  if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    EXPECT_EQ(type, c.type);
  }
  if (rc == ERROR_SUCCESS && c.withData) {
    if (c.type == REG_SZ) {
      EXPECT_EQ(std::memcmp(buf, u"abc", c.size), 0);
    }
    EXPECT_EQ(buf[c.size], 0xEE) << "nothing written past the data";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryQuery,
    ::testing::Values(QueryCase{"size_only", u"s", false, 0, ERROR_SUCCESS, 8, REG_SZ},
                      QueryCase{"exact", u"s", true, 8, ERROR_SUCCESS, 8, REG_SZ},
                      QueryCase{"roomy", u"s", true, 64, ERROR_SUCCESS, 8, REG_SZ},
                      QueryCase{"one_short", u"s", true, 7, ERROR_MORE_DATA, 8, REG_SZ},
                      QueryCase{"other_case", u"S", true, 64, ERROR_SUCCESS, 8, REG_SZ},
                      QueryCase{"stored_without_terminator", u"raw", true, 64, ERROR_SUCCESS, 6,
                                REG_SZ},
                      QueryCase{"dword", u"d", true, 4, ERROR_SUCCESS, 4, REG_DWORD},
                      QueryCase{"dword_short", u"d", true, 3, ERROR_MORE_DATA, 4, REG_DWORD},
                      QueryCase{"empty_data", u"empty", true, 64, ERROR_SUCCESS, 0, REG_BINARY},
                      QueryCase{"missing", u"nope", true, 64, ERROR_FILE_NOT_FOUND, 64, 0},
                      QueryCase{"unset_default", nullptr, true, 64, ERROR_FILE_NOT_FOUND, 64, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Registry, BadCallsGetTheirCodes) {
  Key key;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Codes", &key), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, u"d", 1), ERROR_SUCCESS);
  BYTE buf[8];
  DWORD size = sizeof buf, reserved = 0;

  HKEY out = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Nope", 0, KEY_READ, &out),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, KEY_READ, &out), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key, u"d", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key, u"d", &reserved, nullptr, buf, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(nullptr, u"d", nullptr, nullptr, buf, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteValueW(key, u"nope"), ERROR_FILE_NOT_FOUND);

  // Rights of a handle.
  Key readOnly;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Codes", 0, KEY_QUERY_VALUE, &readOnly),
            ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(readOnly, u"d", nullptr, nullptr, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(readOnly, u"d", 2), ERROR_ACCESS_DENIED);
  char16_t name[16];
  DWORD len = 16;
  EXPECT_EQ(RegEnumKeyExW(readOnly, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_ACCESS_DENIED);
  HKEY child = nullptr;
  EXPECT_EQ(Create(readOnly, u"Child", &child), ERROR_ACCESS_DENIED);

  // A closed handle is no handle, and closing it again says so.
  HKEY closed = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Codes", 0, KEY_READ, &closed),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(closed, u"d", nullptr, nullptr, buf, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

  // RegOpenKeyW with no path hands the same handle back.
  HKEY same = nullptr;
  EXPECT_EQ(RegOpenKeyW(key, nullptr, &same), ERROR_SUCCESS);
  EXPECT_EQ(same, static_cast<HKEY>(key));
}

struct AnsiCase {
  const char* what;
  UINT codePage;
  std::u16string stored;
  std::string narrow;  // without terminator
};

void PrintTo(const AnsiCase& c, std::ostream* os) { *os << c.what; }

class RegistryAnsi : public ::testing::TestWithParam<AnsiCase> {};

TEST_P(RegistryAnsi, ConvertsThroughTheAnsiCodePage) {
  const AnsiCase& c = GetParam();
  MachineFacts facts = rctest::MachineOf("10.0");
  facts.ansiCodePage = c.codePage;
  rctest::TempPrefix prefix(facts);
  {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Ansi\\名", &key), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(key, u"text", c.stored), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"num", 0x01020304), ERROR_SUCCESS);
  }
  Key key;
  const char* path = c.codePage == 936 ? "Software\\Ansi\\\xC3\xFB" : nullptr;  // 名 in GBK
  ASSERT_EQ(path ? RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key)
                 : RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Ansi\\名", 0, KEY_READ, &key),
            ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExA(key, "TEXT", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, c.narrow.size() + 1) << "the narrow size, terminator included";
  char buf[64] = {};
  DWORD shortSize = size - 1;
  EXPECT_EQ(
      RegQueryValueExA(key, "text", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &shortSize),
      ERROR_MORE_DATA);
  EXPECT_EQ(shortSize, size);
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(key, "text", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf, size), c.narrow + std::string(1, '\0'));

  DWORD num = 0;
  size = sizeof num;
  ASSERT_EQ(RegQueryValueExA(key, "num", nullptr, &type, reinterpret_cast<BYTE*>(&num), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(num, 0x01020304u);
}

INSTANTIATE_TEST_SUITE_P(CodePages, RegistryAnsi,
                         ::testing::Values(AnsiCase{"gbk", 936, u"中文", "\xD6\xD0\xCE\xC4"},
                                           AnsiCase{"western", 1252, u"café", "caf\xE9"},
                                           AnsiCase{"unmappable", 936, u"\u0980x\U0001F600",
                                                    "?x?"}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------------------
// Enumeration

TEST_F(Registry, EnumeratesKeysByNameAndValuesInOrderSet) {
  Key key;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Enum", &key), ERROR_SUCCESS);
  for (const char16_t* name : {u"b", u"A", u"Charlie"}) {
    Key sub;
    ASSERT_EQ(Create(key, name, &sub), ERROR_SUCCESS);
  }
  EXPECT_EQ(SubkeyNames(key), (std::vector<std::u16string>{u"A", u"b", u"Charlie"}));
  char16_t name[8];
  DWORD len = 7;  // "Charlie" needs 8 with its terminator
  EXPECT_EQ(RegEnumKeyExW(key, 2, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  len = 8;
  EXPECT_EQ(RegEnumKeyExW(key, 2, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(RegEnumKeyExW(key, 3, name, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);

  ASSERT_EQ(SetSz(key, u"zeta", u"last name, first set"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, u"alpha", 5), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(key, u"zeta", u"again"), ERROR_SUCCESS);  // keeps its place
  struct Seen {
    std::u16string name;
    DWORD type;
    DWORD size;
  };
  std::vector<Seen> seen;
  for (DWORD i = 0;; ++i) {
    char16_t vname[16];
    DWORD vlen = 16, type = 0, size = 0;
    LONG rc = RegEnumValueW(key, i, vname, &vlen, nullptr, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    seen.push_back({std::u16string(vname, vlen), type, size});
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, u"zeta");
  EXPECT_EQ(seen[0].size, 12u);
  EXPECT_EQ(seen[1].name, u"alpha");
  EXPECT_EQ(seen[1].type, static_cast<DWORD>(REG_DWORD));

  char16_t vname[16];
  DWORD vlen = 16, size = 4;
  BYTE data[4];
  EXPECT_EQ(RegEnumValueW(key, 0, vname, &vlen, nullptr, nullptr, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);

  DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values,
                             &maxName, &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(maxSub, 7u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxName, 5u);
  EXPECT_EQ(maxData, 12u);
}

// ---------------------------------------------------------------------------------------------
// Deletion

TEST_F(Registry, DeletionRulesAndDeletedHandles) {
  Key parent, child, grandchild;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Del", &parent), ERROR_SUCCESS);
  ASSERT_EQ(Create(parent, u"Child", &child), ERROR_SUCCESS);
  ASSERT_EQ(Create(child, u"Grand", &grandchild), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(grandchild, u"v", 1), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKeyW(parent, u"Child"), ERROR_ACCESS_DENIED) << "a key with subkeys stays";
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\Del\\Child\\Grand"));
  EXPECT_EQ(RegDeleteKeyW(parent, u"Nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SHDeleteKeyW(HKEY_USERS, SubkeyNames(HKEY_USERS).at(0).c_str()), ERROR_ACCESS_DENIED)
      << "a hive stays";

  ASSERT_EQ(RegDeleteKeyW(child, u"Grand"), ERROR_SUCCESS);
  // The handle names the key itself, not its name: a new key of that name is another key.
  Key recreated;
  ASSERT_EQ(Create(child, u"Grand", &recreated), ERROR_SUCCESS);
  DWORD size = 4, value = 0;
  EXPECT_EQ(
      RegQueryValueExW(grandchild, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
      ERROR_KEY_DELETED);
  EXPECT_EQ(SetDword(grandchild, u"v", 2), ERROR_KEY_DELETED);
  EXPECT_EQ(
      RegQueryValueExW(recreated, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
      ERROR_FILE_NOT_FOUND)
      << "values went with the deleted key";

  ASSERT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\Del"));
  EXPECT_EQ(SetDword(recreated, u"v", 3), ERROR_KEY_DELETED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegOpenKeyExW(child, u"", 0, KEY_READ, &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS) << "a deleted key's handle still closes";
  *&child = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Rights of a user who is not elevated

TEST_F(Registry, UserWhoIsNotElevatedCannotChangeTheMachine) {
  {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock\\Sub", &key),
              ERROR_SUCCESS);
    ASSERT_EQ(SetSz(key, u"v", u"machine"), ERROR_SUCCESS);
  }
  MachineFacts facts = Facts();
  facts.elevated = false;
  ASSERT_TRUE(SetFacts(facts));

  const char16_t* kKey = u"SOFTWARE\\Velbrook\\pocketdock";
  Key readable;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &readable), ERROR_SUCCESS);
  Key most;
  ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, kKey, &most), ERROR_SUCCESS);
  EXPECT_EQ(ReadSz(most, u"Sub", u"v"), u"machine");
  Key existing;
  DWORD disposition = 0;
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, kKey, &existing, KEY_READ, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  struct Refused {
    const char* what;
    LONG rc;
  };
  HKEY h = nullptr;
  const Refused refused[] = {
      {"create a new key", Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", &h)},
      {"open existing for all access", Create(HKEY_LOCAL_MACHINE, kKey, &h)},
      {"open with set-value", RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &h)},
      {"set through a read handle", SetSz(readable, u"v", u"x")},
      {"set through the most-allowed handle", SetSz(most, u"v", u"x")},
      {"set on the root", SetSz(HKEY_LOCAL_MACHINE, u"v", u"x")},
      {"delete a value", RegDeleteValueW(HKEY_LOCAL_MACHINE, u"v")},
      {"delete a key", RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock\\Sub")},
      {"delete a tree", SHDeleteKeyW(HKEY_LOCAL_MACHINE, kKey)},
      {"create in another user's hive", Create(HKEY_USERS, u"S-1-5-18\\Software", &h)},
  };
  for (const Refused& r : refused) EXPECT_EQ(r.rc, ERROR_ACCESS_DENIED) << r.what;
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock\\Sub"));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New"));

  // The user's own hive stays theirs, through HKEY_CURRENT_USER and through HKEY_USERS.
  Key mine;
  EXPECT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Mine", &mine), ERROR_SUCCESS);
  std::u16string hive = SubkeyNames(HKEY_USERS).at(0);
  Key viaUsers;
  EXPECT_EQ(Create(HKEY_USERS, (hive + u"\\Software\\Mine\\Deeper").c_str(), &viaUsers),
            ERROR_SUCCESS);
  EXPECT_EQ(SetSz(viaUsers, u"v", u"ok"), ERROR_SUCCESS);
  EXPECT_EQ(ReadSz(HKEY_CURRENT_USER, u"Software\\Mine\\Deeper", u"v"), u"ok");
}

// ---------------------------------------------------------------------------------------------
// Several processes

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kCount = 300;
  std::string helper = rctest::BuildPath("bin/rc_helper_reg_writer");
  pid_t a = Spawn({helper, "a", std::to_string(kCount)});
  pid_t b = Spawn({helper, "b", std::to_string(kCount)});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // This process writes meanwhile too.
  {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Race", &key), ERROR_SUCCESS);
    for (int i = 0; i < kCount; ++i) {
      std::u16string name = Utf8ToUtf16("c_" + std::to_string(i));
      ASSERT_EQ(SetDword(key, name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
    }
  }
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed: " << status;
  }
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Race", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD subKeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 3u * kCount);
  EXPECT_EQ(subKeys, 2u * kCount);
  for (const char* tag : {"a", "b", "c"}) {
    for (int i = 0; i < kCount; i += 37) {
      std::u16string name = Utf8ToUtf16(std::string(tag) + "_" + std::to_string(i));
      DWORD value = 0, size = 4;
      ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(&value), &size),
                ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<DWORD>(i));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A store that cannot be used

struct BrokenCase {
  const char* what;
  void (*make)(const std::string& dbPath);
  LONG rc;
  bool initMakesStore;  // RegInitStore may lay a store there (nothing is there to lose)
};

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.what; }

class RegistryBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(RegistryBroken, IsAnErrorFromEveryCall) {
  rctest::TempPrefix prefix;
  // A second machine beside the first, with the same facts and a spoilt store.
  std::string root = prefix.Root() + "/broken";
  std::filesystem::create_directories(root);
  std::filesystem::copy_file(prefix.Root() + "/machine.conf", root + "/machine.conf");
  std::string db = root + "/registry.db";
  GetParam().make(db);
  std::string before = std::filesystem::is_regular_file(db) ? ReadAll(db) : "";
  SetPrefixRoot(root);

  LONG want = GetParam().rc;
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key), want);
  EXPECT_EQ(Create(HKEY_CURRENT_USER, u"Software\\New", &key), want);
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, u"v", 1), want);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(HKEY_LOCAL_MACHINE, u"v", nullptr, nullptr, nullptr, &size), want);
  EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, u"Software"), want);
  char16_t name[64];
  DWORD len = 64;
  EXPECT_EQ(RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
            want);

  // Initialising never lays a fresh store over data that is there.
  if (GetParam().initMakesStore) {
    EXPECT_TRUE(RegInitStore());
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software"));
  } else {
    EXPECT_FALSE(RegInitStore());
    if (std::filesystem::is_regular_file(db)) {
      EXPECT_EQ(ReadAll(db), before);
    }
  }
  SetPrefixRoot(prefix.Root());
}

INSTANTIATE_TEST_SUITE_P(
    Stores, RegistryBroken,
    ::testing::Values(BrokenCase{"not_a_database",
                                 [](const std::string& p) { WriteText(p, std::string(4096, 'x')); },
                                 static_cast<LONG>(ERROR_BADDB), false},
                      BrokenCase{"empty_file", [](const std::string& p) { WriteText(p, ""); },
                                 static_cast<LONG>(ERROR_BADDB), true},
                      BrokenCase{"another_database",
                                 [](const std::string& p) {
                                   sqlite3* db = nullptr;
                                   sqlite3_open(p.c_str(), &db);
                                   sqlite3_exec(db, "CREATE TABLE t(x);", nullptr, nullptr,
                                                nullptr);
                                   sqlite3_close(db);
                                 },
                                 static_cast<LONG>(ERROR_BADDB), false},
                      BrokenCase{"a_folder",
                                 [](const std::string& p) { std::filesystem::create_directory(p); },
                                 static_cast<LONG>(ERROR_REGISTRY_IO_FAILED), false},
                      BrokenCase{"missing", [](const std::string&) {},
                                 static_cast<LONG>(ERROR_REGISTRY_IO_FAILED), true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(RegistryNoPrefix, IsAnError) {
  SetPrefixRoot("/nonexistent/rc-no-prefix");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key),
            ERROR_REGISTRY_IO_FAILED);
  EXPECT_FALSE(RegInitStore());
}

// ---------------------------------------------------------------------------------------------
// The fresh installation and the failure seam

struct FreshCase {
  const char* version;
  DWORD bits;
  const char16_t* currentVersion;
  const char16_t* build;
};

void PrintTo(const FreshCase& c, std::ostream* os) { *os << c.version; }

class RegistryFresh : public ::testing::TestWithParam<FreshCase> {};

TEST_P(RegistryFresh, HoldsTheKeysOfTheVersion) {
  const FreshCase& c = GetParam();
  rctest::TempPrefix prefix(rctest::MachineOf(c.version, c.bits));
  const char16_t* nt = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, nt, u"CurrentVersion", view), c.currentVersion);
    EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, nt, u"CurrentBuildNumber", view), c.build);
    EXPECT_NE(ReadSz(HKEY_LOCAL_MACHINE, nt, u"ProductName", view), std::nullopt);
    EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", view));
  }
  EXPECT_EQ(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node", KEY_WOW64_64KEY), c.bits == 64);
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER,
                     u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"));
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u""));

  // Initialising again keeps what is there and follows changed facts.
  {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook", &key), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(key, u"kept", u"yes"), ERROR_SUCCESS);
  }
  MachineFacts facts = Facts();
  facts.buildNumber = 1234;
  ASSERT_TRUE(SetFacts(facts));
  ASSERT_TRUE(RegInitStore());
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook", u"kept"), u"yes");
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, nt, u"CurrentBuildNumber"), u"1234");
}

INSTANTIATE_TEST_SUITE_P(Versions, RegistryFresh,
                         ::testing::Values(FreshCase{"5.1", 32, u"5.1", u"2600"},
                                           FreshCase{"6.1", 64, u"6.1", u"7601"},
                                           FreshCase{"10.0", 64, u"6.3", u"19045"}),
                         [](const auto& info) { return "v" + std::to_string(info.index); });

TEST_F(Registry, InjectedWriteFailuresChangeNothing) {
  RegFailNextWrites(2, ERROR_DISK_FULL);
  HKEY key = nullptr;
  DWORD size = 0;
  // Reads and opening what exists do not use up the failures.
  EXPECT_EQ(RegQueryValueExW(HKEY_LOCAL_MACHINE, u"none", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  Key software;
  EXPECT_EQ(Create(HKEY_CURRENT_USER, u"Software", &software), ERROR_SUCCESS);
  EXPECT_EQ(Create(HKEY_CURRENT_USER, u"Software\\A\\B", &key), ERROR_DISK_FULL);
  EXPECT_EQ(key, nullptr);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\A")) << "no half-made path";
  EXPECT_EQ(SetDword(software, u"v", 1), ERROR_DISK_FULL);
  EXPECT_EQ(SetDword(software, u"v", 2), ERROR_SUCCESS);
  DWORD value = 0;
  size = 4;
  EXPECT_EQ(
      RegQueryValueExW(software, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(value, 2u);
}

}  // namespace
