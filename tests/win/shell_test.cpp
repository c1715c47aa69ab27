// The shell: special folders as Windows 5.1 and 10.0 lay them out, folder creation only on
// request, taskbar pins and "taskbarunpin", and the journal of ShellExecuteW and
// SHChangeNotify calls (also through winprefix).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/temp_prefix.h"
#include "win/emu/prefix.h"
#include "win/emu/shell.h"
#include "win/text.h"

namespace {

namespace fs = std::filesystem;
using namespace win;

std::u16string Folder(int csidl, BOOL create = FALSE) {
  WCHAR path[MAX_PATH];
  path[0] = u'#';
  if (!SHGetSpecialFolderPathW(nullptr, path, csidl, create))
    return path[0] == 0 ? u"<none>" : u"<dirty>";
  return path;
}

std::string HostOf(const std::u16string& winPath) {
  std::string host;
  DWORD error = 0;
  EXPECT_TRUE(WindowsToHostPath(winPath.c_str(), &host, &error)) << Utf16ToUtf8(winPath);
  return host;
}

struct FolderRow {
  int csidl;
  const char16_t* xp;   // 5.1, 64-bit
  const char16_t* ten;  // 10.0, 64-bit
};

// "<none>": Windows gives no folder for the code.
const FolderRow kFolders[] = {
    {CSIDL_DESKTOP, u"C:\\Documents and Settings\\user\\Desktop", u"C:\\Users\\user\\Desktop"},
    {CSIDL_INTERNET, u"<none>", u"<none>"},
    {CSIDL_PROGRAMS, u"C:\\Documents and Settings\\user\\Start Menu\\Programs",
     u"C:\\Users\\user\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {CSIDL_CONTROLS, u"<none>", u"<none>"},
    {CSIDL_PRINTERS, u"<none>", u"<none>"},
    {CSIDL_PERSONAL, u"C:\\Documents and Settings\\user\\My Documents",
     u"C:\\Users\\user\\Documents"},
    {CSIDL_BITBUCKET, u"<none>", u"<none>"},
    {CSIDL_MYMUSIC, u"C:\\Documents and Settings\\user\\My Documents\\My Music",
     u"C:\\Users\\user\\Music"},
    {0x0F, u"<none>", u"<none>"},
    {CSIDL_DESKTOPDIRECTORY, u"C:\\Documents and Settings\\user\\Desktop",
     u"C:\\Users\\user\\Desktop"},
    {CSIDL_DRIVES, u"<none>", u"<none>"},
    {CSIDL_NETWORK, u"<none>", u"<none>"},
    {CSIDL_COMMON_PROGRAMS, u"C:\\Documents and Settings\\All Users\\Start Menu\\Programs",
     u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
    {CSIDL_COMMON_DESKTOPDIRECTORY, u"C:\\Documents and Settings\\All Users\\Desktop",
     u"C:\\Users\\Public\\Desktop"},
    {CSIDL_APPDATA, u"C:\\Documents and Settings\\user\\Application Data",
     u"C:\\Users\\user\\AppData\\Roaming"},
    {CSIDL_LOCAL_APPDATA, u"C:\\Documents and Settings\\user\\Local Settings\\Application Data",
     u"C:\\Users\\user\\AppData\\Local"},
    {CSIDL_ALTSTARTUP, u"<none>", u"<none>"},
    {CSIDL_COMMON_APPDATA, u"C:\\Documents and Settings\\All Users\\Application Data",
     u"C:\\ProgramData"},
    {CSIDL_WINDOWS, u"C:\\WINDOWS", u"C:\\Windows"},
    {CSIDL_SYSTEM, u"C:\\WINDOWS\\SysWOW64", u"C:\\Windows\\SysWOW64"},
    {CSIDL_PROGRAM_FILES, u"C:\\Program Files (x86)", u"C:\\Program Files (x86)"},
    {CSIDL_PROFILE, u"C:\\Documents and Settings\\user", u"C:\\Users\\user"},
    {CSIDL_PROGRAM_FILESX86, u"C:\\Program Files (x86)", u"C:\\Program Files (x86)"},
    {CSIDL_PROGRAM_FILES_COMMON, u"C:\\Program Files (x86)\\Common Files",
     u"C:\\Program Files (x86)\\Common Files"},
    {CSIDL_COMMON_DOCUMENTS, u"C:\\Documents and Settings\\All Users\\Documents",
     u"C:\\Users\\Public\\Documents"},
    {CSIDL_CONNECTIONS, u"<none>", u"<none>"},
    {0x32, u"<none>", u"<none>"},
    {CSIDL_RESOURCES, u"C:\\WINDOWS\\Resources", u"C:\\Windows\\Resources"},
};

TEST(SpecialFolders, LaidOutAsEachWindowsVersionLaysThemOut) {
  for (const char* version : {"5.1", "10.0"}) {
    rctest::TempPrefix prefix(rctest::MachineOf(version, 64));
    bool xp = std::string(version) == "5.1";
    for (const FolderRow& row : kFolders)
      EXPECT_EQ(Folder(row.csidl), xp ? row.xp : row.ten)
          << version << " code 0x" << std::hex << row.csidl;
    // A fresh machine has every folder that a code names, so none needs creating.
    for (int csidl = 0; csidl <= 56; ++csidl) {
      std::u16string path = Folder(csidl);
      if (path != u"<none>") {
        EXPECT_TRUE(fs::is_directory(HostOf(path))) << version << " " << csidl;
      }
    }
  }
}

TEST(SpecialFolders, ThirtyTwoBitMachineHasOneProgramFilesAndSystem32) {
  rctest::TempPrefix prefix(rctest::MachineOf("6.1", 32));
  EXPECT_EQ(Folder(CSIDL_PROGRAM_FILES), u"C:\\Program Files");
  EXPECT_EQ(Folder(CSIDL_PROGRAM_FILESX86), u"C:\\Program Files");
  EXPECT_EQ(Folder(CSIDL_SYSTEM), u"C:\\Windows\\system32");
  EXPECT_EQ(Folder(CSIDL_INTERNET_CACHE),
            u"C:\\Users\\user\\AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files");
  EXPECT_FALSE(fs::exists(prefix.DriveC() + "Program Files (x86)"));
  EXPECT_FALSE(fs::exists(prefix.DriveC() + "Windows/SysWOW64"));
  EXPECT_TRUE(fs::is_directory(
      prefix.DriveC() +
      "Users/user/AppData/Roaming/Microsoft/Internet Explorer/Quick Launch/User Pinned/TaskBar"));
}

class ShellTest : public rctest::PrefixTest {};

TEST_F(ShellTest, FoldersAreCreatedOnlyWhenAsked) {
  std::u16string favorites = Folder(CSIDL_FAVORITES);
  std::string host = HostOf(favorites);
  fs::remove_all(host);
  EXPECT_EQ(Folder(CSIDL_FAVORITES), u"<none>");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(host));

  EXPECT_EQ(Folder(CSIDL_FAVORITES, TRUE), favorites);
  EXPECT_TRUE(fs::is_directory(host));
  fs::remove_all(host);
  EXPECT_EQ(Folder(CSIDL_FAVORITES | CSIDL_FLAG_CREATE), favorites);
  EXPECT_TRUE(fs::is_directory(host));

  // A folder-less code stays folder-less when asked to create.
  EXPECT_EQ(Folder(CSIDL_DRIVES, TRUE), u"<none>");
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// What a 32-bit process is told of the machine's folders in both views, machine by machine.
TEST(MachineFolders, BothViewsAndTheProfilesFolderAsEachMachineGivesThem) {
  auto text = [](auto call) {
    WCHAR buffer[MAX_PATH];
    const DWORD length = call(buffer, MAX_PATH);
    return length == 0 ? std::u16string(u"<none>") : std::u16string(buffer, length);
  };
  auto variable = [&](const char16_t* name) {
    return text([name](LPWSTR b, DWORD n) { return GetEnvironmentVariableW(name, b, n); });
  };
  struct Row {
    const char* version;
    DWORD bits;
    DWORD minor;  // the minor version the machine is given
    const char16_t* system;
    const char16_t* wow64;
    const char16_t* profiles;
    const char16_t* programFiles;
    const char16_t* programFilesX86;
    const char16_t* programW6432;
  } rows[] = {
      {"5.1", 32, 1, u"C:\\WINDOWS\\system32", u"<none>", u"C:\\Documents and Settings",
       u"C:\\Program Files", u"<none>", u"<none>"},
      {"6.1", 64, 0, u"C:\\Windows\\system32", u"C:\\Windows\\SysWOW64", u"C:\\Users",
       u"C:\\Program Files (x86)", u"C:\\Program Files (x86)",
       u"<none>"},  // 6.0: no ProgramW6432 yet
      {"6.1", 64, 1, u"C:\\Windows\\system32", u"C:\\Windows\\SysWOW64", u"C:\\Users",
       u"C:\\Program Files (x86)", u"C:\\Program Files (x86)", u"C:\\Program Files"},
      {"10.0", 32, 0, u"C:\\Windows\\system32", u"<none>", u"C:\\Users", u"C:\\Program Files",
       u"<none>", u"<none>"},
      {"10.0", 64, 0, u"C:\\Windows\\system32", u"C:\\Windows\\SysWOW64", u"C:\\Users",
       u"C:\\Program Files (x86)", u"C:\\Program Files (x86)", u"C:\\Program Files"},
  };
  for (const Row& row : rows) {
    MachineFacts facts = rctest::MachineOf(row.version, row.bits);
    facts.minorVersion = row.minor;
    rctest::TempPrefix prefix(facts);
    const std::string label =
        std::string(row.version) + "." + std::to_string(row.minor) + "/" + std::to_string(row.bits);
    EXPECT_EQ(text(GetSystemDirectoryW), row.system) << label;
    EXPECT_EQ(text(GetSystemWow64DirectoryW), row.wow64) << label;
    if (row.bits == 32) {
      EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED) << label;
    }
    WCHAR profiles[MAX_PATH];
    DWORD size = MAX_PATH;
    ASSERT_TRUE(GetProfilesDirectoryW(profiles, &size)) << label;
    EXPECT_EQ(std::u16string(profiles), row.profiles) << label;
    EXPECT_EQ(size, std::u16string(row.profiles).size() + 1) << label;
    EXPECT_EQ(variable(u"ProgramFiles"), row.programFiles) << label;
    EXPECT_EQ(variable(u"PROGRAMFILES(X86)"), row.programFilesX86) << label;
    EXPECT_EQ(variable(u"ProgramW6432"), row.programW6432) << label;
    if (std::u16string(row.programW6432) != u"<none>") {
      EXPECT_EQ(variable(u"CommonProgramW6432"),
                std::u16string(row.programW6432) + u"\\Common Files")
          << label;
    }
  }
}

TEST_F(ShellTest, FolderCallsSayWhatBufferTheyNeed) {
  WCHAR small[5] = {u'#', 0};
  const std::u16string system = u"C:\\Windows\\system32";
  EXPECT_EQ(GetSystemDirectoryW(small, 5), system.size() + 1);
  EXPECT_EQ(small[0], u'#') << "nothing is written to a buffer that is too small";
  EXPECT_EQ(GetSystemDirectoryW(nullptr, 0), system.size() + 1);
  WCHAR exact[20];
  EXPECT_EQ(GetSystemDirectoryW(exact, 20), system.size());
  EXPECT_EQ(std::u16string(exact), system);

  DWORD size = 5;
  EXPECT_FALSE(GetProfilesDirectoryW(small, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 9u);  // "C:\Users" and its terminator
  EXPECT_FALSE(GetProfilesDirectoryW(nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  EXPECT_EQ(GetEnvironmentVariableW(u"windir", small, 5), 11u);
  EXPECT_EQ(GetEnvironmentVariableW(u"PATH", exact, 20), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST_F(ShellTest, GetFolderPathVerifiesCreatesOrTrustsAsAsked) {
  const std::u16string favorites = Folder(CSIDL_FAVORITES);
  const std::string host = HostOf(favorites);
  fs::remove_all(host);
  WCHAR path[MAX_PATH] = {u'#', 0};
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_FAVORITES, nullptr, SHGFP_TYPE_CURRENT, path), E_FAIL);
  EXPECT_EQ(path[0], 0);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_FAVORITES | CSIDL_FLAG_DONT_VERIFY, nullptr,
                             SHGFP_TYPE_CURRENT, path),
            S_OK);
  EXPECT_EQ(std::u16string(path), favorites);
  EXPECT_FALSE(fs::exists(host));
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_FAVORITES | CSIDL_FLAG_CREATE, nullptr,
                             SHGFP_TYPE_DEFAULT, path),
            S_OK);
  EXPECT_TRUE(fs::is_directory(host));
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_DRIVES | CSIDL_FLAG_DONT_VERIFY, nullptr,
                             SHGFP_TYPE_CURRENT, path),
            E_INVALIDARG);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_WINDOWS, nullptr, 7, path), E_INVALIDARG);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  EXPECT_EQ(std::u16string(path), u"C:\\Windows\\SysWOW64");
}

constexpr char16_t kExe[] = u"C:\\Program Files (x86)\\pocketdock\\pocketdock.exe";
constexpr char16_t kDesktopLink[] = u"C:\\Users\\Public\\Desktop\\VelbrookPocketDock.lnk";

INT UnpinWithoutCom(const char16_t* file) {
  return static_cast<INT>(reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, u"taskbarunpin", file, nullptr, nullptr, SW_HIDE)));
}

// The verb with COM initialised around it, as the shell asks of its callers.
INT Unpin(const char16_t* file) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  EXPECT_TRUE(com == S_OK || com == S_FALSE);
  INT result = UnpinWithoutCom(file);
  CoUninitialize();
  return result;
}

// Windows 7's taskbar (10 has no unpin verb any more).
TEST(Shell, TaskbarUnpinRemovesTheMatchingPinsAndIsJournalled) {
  rctest::TempPrefix prefix(rctest::MachineOf("6.1"));
  fs::create_directories(HostOf(u"C:\\Program Files (x86)\\pocketdock"));
  fs::create_directories(HostOf(u"C:\\Tools"));
  std::ofstream(HostOf(kExe)) << "MZ";
  ASSERT_TRUE(ShellCreateShortcut(kDesktopLink, kExe));
  std::u16string target;
  ASSERT_TRUE(ShellReadShortcut(kDesktopLink, &target));
  EXPECT_EQ(target, kExe);

  const std::u16string pinned =
      u"C:\\Users\\user\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch\\User "
      u"Pinned\\TaskBar\\";
  ASSERT_TRUE(ShellPinToTaskbar(kExe));          // pocketdock.lnk -> the program
  ASSERT_TRUE(ShellPinToTaskbar(kDesktopLink));  // a copy of the desktop shortcut
  ASSERT_TRUE(
      ShellCreateShortcut((pinned + u"Renamed.lnk").c_str(), kExe));  // same target, other name
  ASSERT_TRUE(ShellCreateShortcut((pinned + u"Other.lnk").c_str(), u"C:\\Tools\\other.exe"));
  EXPECT_EQ(ShellTaskbarPins().size(), 4u);

  // The shortcut on the desktop: its pin by name and every pin of its target go.
  EXPECT_GT(Unpin(kDesktopLink), 32);
  EXPECT_EQ(ShellTaskbarPins(), std::vector<std::u16string>{pinned + u"Other.lnk"});
  // Nothing pinned any more: a missing file is "not found", an existing one has no such verb.
  fs::remove(HostOf(kDesktopLink));
  EXPECT_EQ(Unpin(kDesktopLink), SE_ERR_FNF);
  EXPECT_EQ(Unpin(kExe), SE_ERR_NOASSOC);
  // A pin given by its own path.
  EXPECT_GT(Unpin((pinned + u"other.LNK").c_str()), 32);
  EXPECT_TRUE(ShellTaskbarPins().empty());

  auto journal = ReadShellJournal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].call, "ShellExecuteW");
  EXPECT_EQ(journal[0].Field("verb"), "taskbarunpin");
  EXPECT_EQ(journal[0].Field("file"), Utf16ToUtf8(kDesktopLink));
  EXPECT_EQ(journal[0].Field("params"), "");
  EXPECT_EQ(journal[0].Field("show"), "0");
  EXPECT_EQ(journal[0].Field("result"), "42");
  EXPECT_EQ(journal[2].Field("result"), std::to_string(SE_ERR_NOASSOC));
}

// The verb's handler is a COM object: a thread without COM gets no such verb; Windows 10 has
// none at all. The pin stays in both cases. A thread in another model keeps it.
TEST(Shell, TaskbarUnpinNeedsComAndIsGoneInWindows10) {
  for (const char* version : {"6.1", "10.0"}) {
    SCOPED_TRACE(version);
    rctest::TempPrefix prefix(rctest::MachineOf(version));
    fs::create_directories(HostOf(u"C:\\Program Files (x86)\\pocketdock"));
    std::ofstream(HostOf(kExe)) << "MZ";
    ASSERT_TRUE(ShellPinToTaskbar(kExe));
    EXPECT_EQ(UnpinWithoutCom(kExe), SE_ERR_NOASSOC);
    EXPECT_EQ(ShellTaskbarPins().size(), 1u);
    EXPECT_EQ(Unpin(kExe), std::string(version) == "6.1" ? kShellExecuteDone : SE_ERR_NOASSOC);
    EXPECT_EQ(ShellTaskbarPins().size(), std::string(version) == "6.1" ? 0u : 1u);
  }
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  CoUninitialize();
  CoUninitialize();
}

TEST(Shell, NoTaskbarPinningBeforeWindows7) {
  rctest::TempPrefix prefix(rctest::MachineOf("5.1"));
  EXPECT_FALSE(ShellPinToTaskbar(u"C:\\WINDOWS\\notepad.exe"));
  EXPECT_EQ(Unpin(u"C:\\WINDOWS\\notepad.exe"), SE_ERR_NOASSOC);
  EXPECT_TRUE(
      fs::is_directory(HostOf(u"C:\\Documents and Settings\\user\\Application "
                              u"Data\\Microsoft\\Internet Explorer\\Quick Launch")));
  EXPECT_EQ(ReadShellJournal().size(), 1u);
}

TEST_F(ShellTest, ChangeNotificationsAreJournalledAndWinprefixShowsThem) {
  const char16_t item[] =
      u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}::{0F59F2BC-4FF0-44ac-8A3E-3E307CCE656C}";
  SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHW | SHCNF_FLUSHNOWAIT, item, nullptr);
  SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHW, u"C:\\我的手机\ttab 100%", nullptr);
  DWORD value = 7;
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_DWORD, &value, nullptr);

  auto journal = ReadShellJournal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].call, "SHChangeNotify");
  EXPECT_EQ(journal[0].Field("event"), "0x00001000");
  EXPECT_EQ(journal[0].Field("flags"), "0x00003005");
  EXPECT_EQ(journal[0].Field("item1"), Utf16ToUtf8(item));
  EXPECT_EQ(journal[0].Field("item2"), "");
  EXPECT_EQ(journal[1].Field("item1"), "C:\\我的手机\ttab 100%");  // survives the line format
  EXPECT_EQ(journal[2].Field("item1"), "0x00000007");

  std::string winprefix =
      rctest::BuildPath("bin/winprefix") + " --prefix '" + m_prefix.Root() + "' ";
  std::string out;
  ASSERT_EQ(rctest::RunCommand(winprefix + "journal", &out), 0);
  EXPECT_NE(out.find("SHChangeNotify\tevent=0x00001000\tflags=0x00003005\titem1=::{20D04FE0"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tab 100%25"), std::string::npos) << out;
  ASSERT_EQ(rctest::RunCommand(winprefix + "journal --clear"), 0);
  EXPECT_TRUE(ReadShellJournal().empty());

  // winprefix ps lists this test program with its Windows path.
  ASSERT_EQ(rctest::RunCommand(winprefix + "ps", &out), 0);
  char self[16];
  std::snprintf(self, sizeof self, "\n%8d ", static_cast<int>(::getpid()));
  size_t at = out.find(self);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.substr(at + 20, 3), "Z:\\");  // after "\n", two 8-wide ids and the gaps
}

}  // namespace
