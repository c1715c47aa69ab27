#include "util/reg_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_prefix.h"
#include "win/emu/prefix.h"
#include "win/emu/registry.h"

using namespace win;

namespace {

bool Exists(HKEY root, const char16_t* path, REGSAM view = 0) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

LONG SetRaw(HKEY key, const char16_t* name, DWORD type, const void* data, DWORD size) {
  return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
}

class RegKey : public rctest::PrefixTest {};

TEST_F(RegKey, WritesAndReadsStringsInTheDefaultView) {
  RRegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock"), 1);
  ASSERT_EQ(key.WriteString(u"Install Path", u"C:\\Program Files\\pocketdock"), 1);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExW(key.Handle(), u"Install Path", nullptr, &type, nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 2u * (27 + 1)) << "the terminator is stored";

  // The library's keys live in the 32-bit view of a 64-bit machine.
  EXPECT_TRUE(
      Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Velbrook\\pocketdock", KEY_WOW64_64KEY));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook", KEY_WOW64_64KEY));

  RRegKey again;
  ASSERT_EQ(again.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock"), 1);
  std::u16string value;
  ASSERT_EQ(again.ReadString(u"install path", value), 1);
  EXPECT_EQ(value, u"C:\\Program Files\\pocketdock");

  // Opening again lets go of the key held before.
  HKEY before = again.Handle();
  ASSERT_EQ(again.Open(HKEY_CURRENT_USER, u"Software"), 1);
  EXPECT_EQ(RegQueryInfoKeyW(before, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_INVALID_HANDLE);
  again.Close();
  EXPECT_EQ(again.Handle(), nullptr);
  EXPECT_EQ(again.ReadString(u"x", value), 0);
  EXPECT_EQ(again.WriteString(u"x", u"y"), 0);
  EXPECT_EQ(again.Open(HKEY_CURRENT_USER, u"Software\\Absent"), 0);
  EXPECT_EQ(again.Handle(), nullptr);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\Absent"));
}

struct ReadCase {
  const char* what;
  DWORD type;
  std::u16string data;  // stored bytes: these characters
  DWORD extraBytes;     // bytes of the next character stored as well (an odd size)
  int result;
  std::u16string value;  // afterwards ("untouched" when the call must leave it)
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class RegKeyRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RegKeyRead, ReadStringTakesOnlyStrings) {
  rctest::TempPrefix prefix;
  const ReadCase& c = GetParam();
  RRegKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Software\\R"), 1);
  std::u16string stored = c.data + u"Z";
  ASSERT_EQ(SetRaw(key.Handle(), u"v", c.type, stored.data(),
                   static_cast<DWORD>(c.data.size() * 2 + c.extraBytes)),
            ERROR_SUCCESS);
  std::u16string value = u"untouched";
  EXPECT_EQ(key.ReadString(u"v", value), c.result);
  EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RegKeyRead,
    ::testing::Values(
        ReadCase{"sz", REG_SZ, std::u16string(u"text\0", 5), 0, 1, u"text"},
        ReadCase{"expand_sz_stays_unexpanded", REG_EXPAND_SZ, std::u16string(u"%TEMP%\\x\0", 9), 0,
                 1, u"%TEMP%\\x"},
        ReadCase{"no_terminator", REG_SZ, u"abc", 0, 1, u"abc"},
        ReadCase{"embedded_terminator", REG_SZ, std::u16string(u"ab\0cd\0", 6), 0, 1, u"ab"},
        ReadCase{"odd_size", REG_SZ, u"ab", 1, 1, u"ab"}, ReadCase{"empty", REG_SZ, u"", 0, 1, u""},
        ReadCase{"dword", REG_DWORD, u"\x0001\x0000", 0, 0, u"untouched"},
        ReadCase{"multi_sz", REG_MULTI_SZ, std::u16string(u"a\0b\0\0", 5), 0, 0, u"untouched"},
        ReadCase{"binary", REG_BINARY, u"ab", 0, 0, u"untouched"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(RegKey, MissingValueLeavesTheOutput) {
  RRegKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Software\\R"), 1);
  std::u16string value = u"untouched";
  EXPECT_EQ(key.ReadString(u"absent", value), 0);
  EXPECT_EQ(value, u"untouched");
}

TEST_F(RegKey, UserWhoIsNotElevatedReadsButCannotWriteTheMachine) {
  {
    RRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock"), 1);
    ASSERT_EQ(key.WriteString(u"Install Path", u"C:\\pd"), 1);
  }
  MachineFacts facts = Facts();
  facts.elevated = false;
  ASSERT_TRUE(SetFacts(facts));

  RRegKey key;
  EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock"), 0)
      << "full access is refused";
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock"), 1);
  std::u16string value;
  EXPECT_EQ(key.ReadString(u"Install Path", value), 1);
  EXPECT_EQ(value, u"C:\\pd");
  EXPECT_EQ(key.WriteString(u"Install Path", u"C:\\other"), 0);
  EXPECT_EQ(DeleteKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook"),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock"));
}

// root\Velbrook with a tree of keys and values below it, and a sibling.
void MakeTree() {
  for (const char16_t* path : {u"Software\\Velbrook\\pocketdock\\componnent\\7\\files",
                               u"Software\\Velbrook\\pocketdock\\componnent\\65536",
                               u"Software\\Velbrook\\Pluma\\0", u"Software\\Sibling"}) {
    RRegKey key;
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, path), 1);
    ASSERT_EQ(key.WriteString(u"v", path), 1);
  }
}

TEST_F(RegKey, DeleteKeyTreeRemovesEverythingBelow) {
  MakeTree();
  EXPECT_EQ(DeleteKeyTree(HKEY_CURRENT_USER, u"Software\\Velbrook"), 0);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\Velbrook"));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\Sibling"));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software"));
  EXPECT_EQ(DeleteKeyTree(HKEY_CURRENT_USER, u"Software\\Velbrook"),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\Sibling"));
}

TEST_F(RegKey, DeleteKeyTreeStopsAtTheFirstFailure) {
  // Deletion order below Velbrook: Pluma\0, Pluma, pocketdock\componnent\65536,
  // pocketdock\componnent\7\files, ...
  struct Case {
    DWORD okWrites;  // deletions that succeed before the failing one
    std::vector<const char16_t*> gone, kept;
  };
  const Case cases[] = {
      {0, {}, {u"Software\\Velbrook\\Pluma\\0"}},
      {1,
       {u"Software\\Velbrook\\Pluma\\0"},
       {u"Software\\Velbrook\\Pluma", u"Software\\Velbrook\\pocketdock\\componnent\\65536"}},
      {3,
       {u"Software\\Velbrook\\Pluma", u"Software\\Velbrook\\pocketdock\\componnent\\65536"},
       {u"Software\\Velbrook\\pocketdock\\componnent\\7\\files"}},
  };
  for (const Case& c : cases) {
    MakeTree();
    RegFailNextWrites(1, ERROR_ACCESS_DENIED, c.okWrites);
    EXPECT_EQ(DeleteKeyTree(HKEY_CURRENT_USER, u"Software\\Velbrook"),
              static_cast<LONG>(ERROR_ACCESS_DENIED));
    for (const char16_t* path : c.gone) EXPECT_FALSE(Exists(HKEY_CURRENT_USER, path)) << c.okWrites;
    for (const char16_t* path : c.kept) EXPECT_TRUE(Exists(HKEY_CURRENT_USER, path)) << c.okWrites;
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\Velbrook"));
  }
  RegFailNextWrites(0, 0);
  EXPECT_EQ(DeleteKeyTree(HKEY_CURRENT_USER, u"Software\\Velbrook"), 0);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\Velbrook"));
}

}  // namespace
