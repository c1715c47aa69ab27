#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "drive_fixture.h"
#include "support/temp_prefix.h"
#include "win/emu/file.h"
#include "win/emu/prefix.h"
#include "win/registry.h"
#include "win/text.h"

namespace {

using namespace win;

class PendingRenameTest : public rctest::DriveTest {
 protected:
  // The raw value as the registry holds it.
  std::u16string RawList() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
      return u"<no key>";
    }
    DWORD type = 0, size = 0;
    std::u16string data;
    if (RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type, nullptr, &size) ==
        ERROR_SUCCESS) {
      EXPECT_EQ(type, REG_MULTI_SZ);
      data.resize(size / 2);
      RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type,
                       reinterpret_cast<BYTE*>(data.data()), &size);
    } else {
      data = u"<no value>";
    }
    RegCloseKey(key);
    return data;
  }
  int Winprefix(const std::string& args, std::string* out = nullptr) {
    return rctest::RunCommand(rctest::BuildPath("bin/winprefix") + " " + args + " 2>&1", out);
  }
};

TEST_F(PendingRenameTest, ListIsKeptAsWindowsKeepsIt) {
  Put("a.txt", "a");
  ASSERT_TRUE(MoveFileExW(u"C:\\a.txt", u"c:\\dir\\B.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExW(u"C:/a.txt", u"C:\\c.txt",
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  ASSERT_TRUE(MoveFileExW(u"C:\\gone.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  std::u16string expected;
  for (const char16_t* part : {u"\\??\\C:\\a.txt", u"\\??\\C:\\dir\\B.txt", u"\\??\\C:\\a.txt",
                               u"!\\??\\C:\\c.txt", u"\\??\\C:\\gone.txt", u""}) {
    expected += part;
    expected.push_back(u'\0');
  }
  expected.push_back(u'\0');  // the list's end
  EXPECT_EQ(RawList(), expected);
  std::vector<PendingRename> entries = GetPendingRenames();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].source, u"C:\\a.txt");
  EXPECT_EQ(entries[1].target, u"C:\\c.txt");
  EXPECT_TRUE(entries[1].replace);
  EXPECT_TRUE(entries[2].target.empty());
  // Nothing moved yet.
  EXPECT_EQ(Get("a.txt"), "a");

  // Flags Windows refuses together, and a move at restart without the rights to schedule it.
  EXPECT_FALSE(
      MoveFileExW(u"C:\\a.txt", u"C:\\x", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  MachineFacts facts = Facts();
  facts.elevated = false;
  ASSERT_TRUE(SetFacts(facts));
  EXPECT_FALSE(MoveFileExW(u"C:\\a.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetPendingRenames().size(), 3u);
}

TEST_F(PendingRenameTest, RebootCarriesOutTheListInOrder) {
  std::filesystem::create_directories(C("app/old"));
  Put("app/core.dll0", "new core");
  Put("app/core.dll", "old core");
  Put("app/aside", "aside");
  Put("app/first", "1");
  Put("app/keep", "keep");
  Put("app/old/leftover", "x");
  // Renamed twice in a row: the order decides the result.
  ASSERT_TRUE(MoveFileExW(u"C:\\app\\first", u"C:\\app\\second", MOVEFILE_DELAY_UNTIL_REBOOT));
  // C:\app\second does not exist yet. Sources are not checked when scheduled, since an earlier
  // entry may make them.
  ASSERT_TRUE(MoveFileExW(u"C:\\app\\second", u"C:\\app\\third", MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExW(u"C:\\app\\core.dll0", u"C:\\app\\core.dll",
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  ASSERT_TRUE(MoveFileExW(u"C:\\app\\aside", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // Without the replace flag an existing target stays; a folder that is not empty stays.
  ASSERT_TRUE(MoveFileExW(u"C:\\app\\third", u"C:\\app\\keep", MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExW(u"C:\\app\\old", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));

  std::string out;
  EXPECT_EQ(Winprefix("pendmoves", &out), 0);
  EXPECT_EQ(out,
            "rename C:\\app\\first C:\\app\\second\n"
            "rename C:\\app\\second C:\\app\\third\n"
            "replace C:\\app\\core.dll0 C:\\app\\core.dll\n"
            "delete C:\\app\\aside\n"
            "rename C:\\app\\third C:\\app\\keep\n"
            "delete C:\\app\\old\n");
  // A failed entry does not stop the ones after it, and the exit code is 1 if any failed.
  EXPECT_EQ(Winprefix("reboot", &out), 1) << out;  // two entries could not be carried out
  EXPECT_NE(out.find("C:\\app\\keep: target exists"), std::string::npos) << out;
  EXPECT_NE(out.find("C:\\app\\old: cannot delete"), std::string::npos) << out;

  EXPECT_EQ(Get("app/core.dll"), "new core");
  EXPECT_FALSE(std::filesystem::exists(C("app/core.dll0")));
  EXPECT_FALSE(std::filesystem::exists(C("app/aside")));
  // The content went from first to second to third and stopped there, because keep already
  // existed.
  EXPECT_EQ(Get("app/third"), "1");
  EXPECT_EQ(Get("app/keep"), "keep");
  EXPECT_TRUE(std::filesystem::exists(C("app/old/leftover")));
  // The failed entries are dropped as well, so the next reboot has nothing to retry and returns 0.
  EXPECT_TRUE(GetPendingRenames().empty());
  EXPECT_EQ(Winprefix("pendmoves", &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Winprefix("reboot", &out), 0);
}

TEST_F(PendingRenameTest, FilesInUseAndReadOnlyNoLongerMatterAtRestart) {
  Put("ro.dll", "old");
  Put("ro.dll0", "new");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.dll", FILE_ATTRIBUTE_READONLY));
  HANDLE h = CreateFileW(u"C:\\ro.dll", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(MoveFileExW(u"C:\\ro.dll0", u"C:\\ro.dll",
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  std::string out;
  EXPECT_EQ(Winprefix("reboot", &out), 0) << out;
  CloseHandle(h);
  EXPECT_EQ(Get("ro.dll"), "new");
}

TEST_F(PendingRenameTest, WinprefixVerbs) {
  std::string out;
  // Outside quotes the shell turns each doubled backslash into one, so the tool receives C:\x.txt.
  EXPECT_EQ(Winprefix("movefile C:\\\\x.txt C:\\\\y.txt", &out), 0) << out;
  EXPECT_EQ(Winprefix("movefile --replace C:\\\\y.txt C:\\\\z.txt", &out), 0) << out;
  // The quoted empty argument stands for no target, which schedules a deletion.
  EXPECT_EQ(Winprefix("movefile C:\\\\z.txt ''", &out), 0) << out;
  EXPECT_EQ(Winprefix("pendmoves", &out), 0);
  EXPECT_EQ(out, "rename C:\\x.txt C:\\y.txt\nreplace C:\\y.txt C:\\z.txt\ndelete C:\\z.txt\n");
  // Wrong usage exits with 2, apart from the 1 of an operation that failed.
  EXPECT_EQ(Winprefix("movefile onlyone", &out), 2);
  EXPECT_EQ(Winprefix("path 'c:\\Windows'", &out), 0);
  EXPECT_EQ(out, m_prefix.Root() + "/drive_c/Windows\n");
  EXPECT_EQ(Winprefix("path '\\\\server\\share'", &out), 1);
  EXPECT_NE(out.find(": The network path was not found."), std::string::npos) << out;
  EXPECT_EQ(Winprefix("winpath " + m_prefix.Root() + "/drive_c/Windows/System32", &out), 0);
  EXPECT_EQ(out, "C:\\Windows\\System32\n");
  EXPECT_EQ(Winprefix("winpath /usr/bin", &out), 0);
  EXPECT_EQ(out, "Z:\\usr\\bin\n");
  for (const char* verb : {"path", "winpath", "movefile", "pendmoves", "reboot", "acl"}) {
    EXPECT_EQ(Winprefix(std::string(verb) + " --help", &out), 0) << verb;
    EXPECT_NE(out.find("usage: winprefix"), std::string::npos) << verb;
  }
}

}  // namespace
