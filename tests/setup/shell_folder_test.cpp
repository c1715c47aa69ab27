// The phone folder's removal: its namespace entry and class key under HKEY_CURRENT_USER, with
// every subkey, on 32-bit and 64-bit machines, whichever of them exists; HKEY_LOCAL_MACHINE's
// entries of the same identifier stay; the shell hears of the change every time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "setup/shell_folder.h"
#include "setup_fixture.h"
#include "support/temp_prefix.h"
#include "win/emu/shell.h"

namespace {

using rctest::KeyExists;
using rctest::MakeKey;

const std::u16string kId = u"{0F59F2BC-4FF0-44ac-8A3E-3E307CCE656C}";
const std::u16string kNamespaceEntry =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\Namespace\\" + kId;
const std::u16string kClassKey = u"SOFTWARE\\Classes\\CLSID\\" + kId;

struct FolderCase {
  const char* name;
  const char* version;
  win::DWORD bits;
  bool entry;     // the namespace entry exists before the call
  bool classKey;  // the class key (with subkeys) exists before the call, in every view
};
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

// From Windows 7 on, a 64-bit machine keeps the user's class keys of 32-bit and 64-bit code apart.
const FolderCase kCases[] = {
    {"Both64", "10.0", 64, true, true},         {"Both32", "10.0", 32, true, true},
    {"BothWindows7x64", "6.1", 64, true, true}, {"EntryOnly64", "10.0", 64, true, false},
    {"ClassOnly32", "10.0", 32, false, true},   {"ClassOnlyXp64", "5.1", 64, false, true},
    {"Neither64", "10.0", 64, false, false},
};
constexpr win::REGSAM kViews[] = {win::KEY_WOW64_32KEY, win::KEY_WOW64_64KEY};

class ShellFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ShellFolderTest, RemovesWhatExistsOfTheCurrentUsersFolderOnly) {
  const FolderCase& c = GetParam();
  rctest::TempPrefix prefix(rctest::MachineOf(c.version, c.bits));
  if (c.entry) MakeKey(win::HKEY_CURRENT_USER, kNamespaceEntry);
  if (c.classKey) {
    for (win::REGSAM view : kViews) {
      MakeKey(win::HKEY_CURRENT_USER, kClassKey + u"\\DefaultIcon", view);
      MakeKey(win::HKEY_CURRENT_USER, kClassKey + u"\\shell\\open\\command", view);
    }
  }
  // The same identifier registered for the machine, in both views where there are two.
  for (win::REGSAM view : kViews) {
    MakeKey(win::HKEY_LOCAL_MACHINE, kClassKey + u"\\DefaultIcon", view);
    MakeKey(win::HKEY_LOCAL_MACHINE, kNamespaceEntry, view);
  }
  MakeKey(win::HKEY_CURRENT_USER, u"SOFTWARE\\Classes\\CLSID\\{other}");

  EXPECT_EQ(RShellFolder::Instance().RemoveShellFolder(), 1);
  EXPECT_EQ(RShellFolder::Instance().RemoveShellFolder(), 1) << "a second call finds nothing";

  EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, kNamespaceEntry));
  for (win::REGSAM view : kViews) {
    EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, kClassKey, view)) << "view " << view;
  }
  EXPECT_TRUE(KeyExists(win::HKEY_CURRENT_USER, u"SOFTWARE\\Classes\\CLSID\\{other}"));
  for (win::REGSAM view : kViews) {
    EXPECT_TRUE(KeyExists(win::HKEY_LOCAL_MACHINE, kClassKey + u"\\DefaultIcon", view));
    EXPECT_TRUE(KeyExists(win::HKEY_LOCAL_MACHINE, kNamespaceEntry, view));
  }

  const std::vector<win::ShellJournalEntry> journal = win::ReadShellJournal();
  ASSERT_EQ(journal.size(), 2u);
  for (const win::ShellJournalEntry& entry : journal) {
    EXPECT_EQ(entry.call, "SHChangeNotify");
    EXPECT_EQ(entry.Field("event"), "0x00001000");
    EXPECT_EQ(entry.Field("flags"), "0x00003005");
    EXPECT_EQ(entry.Field("item1"),
              "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}::{0F59F2BC-4FF0-44ac-8A3E-3E307CCE656C}");
    EXPECT_EQ(entry.Field("item2"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, ShellFolderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
