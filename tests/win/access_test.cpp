// What a standard user may do to the files and folders of a fresh machine, and where the
// writes of a virtualized process go.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "drive_fixture.h"
#include "win/crt.h"
#include "win/emu/prefix.h"
#include "win/emu/security.h"
#include "win/file.h"
#include "win/shell.h"
#include "win/text.h"

namespace {

using namespace win;

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

std::string UserSidText() {
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(CurrentUserSid(), &text));
  std::string out = Utf16ToUtf8(text);
  LocalFree(text);
  return out;
}

std::string ListOf(const std::u16string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return "<unreadable>";
  }
  std::string text = DescribeSecurityDescriptor(sd);
  LocalFree(sd);
  return text;
}

// Writes a whole file through the layer: 0, or the error of the step that failed.
DWORD WriteWhole(const std::u16string& path, const std::string& content,
                 DWORD disposition = CREATE_ALWAYS) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  BOOL ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  DWORD error = ok ? 0 : GetLastError();
  CloseHandle(h);
  return error;
}

std::string ReadWhole(const std::u16string& path) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<" + std::to_string(GetLastError()) + ">";
  std::string out(4096, '\0');
  DWORD read = 0;
  ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &read, nullptr);
  CloseHandle(h);
  out.resize(read);
  return out;
}

std::u16string Special(int csidl) {
  WCHAR path[MAX_PATH] = {};
  EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, path, csidl, FALSE)) << csidl;
  return path;
}

void BecomeStandardUser(bool virtualized = false) {
  MachineFacts facts = Facts();
  facts.elevated = false;
  facts.virtualization = virtualized;
  ASSERT_TRUE(SetFacts(facts));
}

// The program folder of an installation an administrator made, with one data file in it.
constexpr char16_t kApp[] = u"C:\\Program Files (x86)\\pocketdock";
std::u16string InApp(const std::u16string& name) { return std::u16string(kApp) + u"\\" + name; }

void InstallApp() {
  ASSERT_TRUE(CreateDirectoryW(kApp, nullptr));
  ASSERT_EQ(WriteWhole(InApp(u"readme.txt"), "installed"), 0u);
}

TEST(FreshMachineLists, ProtectedFoldersLetUsersOnlyReadAndTheProfileIsTheUsers) {
  rctest::TempPrefix prefix(rctest::MachineOf("10.0", 64));
  const std::string user = UserSidText();
  const std::string usersRead = "(A;OICI;0x1200a9;;;S-1-5-32-545)";
  const struct {
    std::u16string path;
    std::vector<std::string> parts;  // in the list's text, in order
  } cases[] = {
      {u"C:\\Program Files",
       {"D:P", "(A;;0x1200a9;;;S-1-5-32-545)(A;OICIIO;0xa0000000;;;S-1-5-32-545)",
        "(A;OICIIO;0x10000000;;;S-1-3-0)"}},
      {u"C:\\Program Files (x86)", {"D:P", "(A;;0x1200a9;;;S-1-5-32-545)"}},
      {Special(CSIDL_COMMON_DESKTOPDIRECTORY), {"D:P", usersRead}},
      {Special(CSIDL_COMMON_STARTMENU), {"D:P", usersRead}},
      {Special(CSIDL_PROFILE), {"O:" + user, "D:P", "(A;OICI;0x1f01ff;;;" + user + ")"}},
      // Below them, the entries are inherited.
      {Special(CSIDL_COMMON_PROGRAMS), {"D:AI", "(A;OICIID;0x1200a9;;;S-1-5-32-545)"}},
      {Special(CSIDL_LOCAL_APPDATA), {"D:AI", "(A;OICIID;0x1f01ff;;;" + user + ")"}},
  };
  for (const auto& c : cases) {
    const std::string list = ListOf(c.path);
    size_t at = 0;
    for (const std::string& part : c.parts) {
      size_t found = list.find(part, at);
      EXPECT_NE(found, std::string::npos) << U8(c.path) << ": " << part << " in " << list;
      if (found != std::string::npos) at = found + part.size();
    }
  }
  // A 5.x machine keeps what everything inherits from the drive.
  rctest::TempPrefix xp(rctest::MachineOf("5.1", 32));
  EXPECT_EQ(ListOf(u"C:\\Program Files").find("D:P"), std::string::npos);
}

// Each operation on a protected folder and on the user's own, for a standard user and for an
// elevated one (and for a standard user of 5.x, whose fresh machine protects nothing).
TEST(StandardUser, MayReadButNotChangeProtectedFoldersAndMayChangeTheirOwn) {
  struct Machine {
    const char* version;
    bool elevated;
    bool protectedFolders;  // the protected folders refuse this user
  } machines[] = {
      {"10.0", false, true}, {"6.1", false, true}, {"10.0", true, false}, {"5.1", false, false}};
  for (const Machine& m : machines) {
    SCOPED_TRACE(std::string(m.version) + (m.elevated ? " elevated" : " standard"));
    rctest::TempPrefix prefix(rctest::MachineOf(m.version, 64));
    const std::u16string app = u"C:\\Program Files (x86)\\pocketdock";
    const std::u16string own = Special(CSIDL_LOCAL_APPDATA) + u"\\pocketdock";
    const std::u16string desktop = Special(CSIDL_COMMON_DESKTOPDIRECTORY);
    const std::u16string programs = Special(CSIDL_COMMON_PROGRAMS);
    for (const std::u16string& folder : {app, own}) {
      ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
      ASSERT_EQ(WriteWhole(folder + u"\\a.txt", "old"), 0u);
    }
    if (!m.elevated) BecomeStandardUser();
    const DWORD refused = m.protectedFolders ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    auto result = [](BOOL ok) { return ok ? ERROR_SUCCESS : GetLastError(); };
    for (const std::u16string& folder : {app, own}) {
      const DWORD expected = folder == app ? refused : ERROR_SUCCESS;
      SCOPED_TRACE(U8(folder));
      EXPECT_EQ(ReadWhole(folder + u"\\a.txt"), "old");
      EXPECT_EQ(WriteWhole(folder + u"\\a.txt", "new", OPEN_EXISTING), expected);
      EXPECT_EQ(WriteWhole(folder + u"\\b.txt", "new"), expected);
      EXPECT_EQ(
          result(CopyFileW((folder + u"\\a.txt").c_str(), (folder + u"\\c.txt").c_str(), FALSE)),
          expected);
      EXPECT_EQ(result(CreateDirectoryW((folder + u"\\sub").c_str(), nullptr)), expected);
      EXPECT_EQ(result(SetFileAttributesW((folder + u"\\a.txt").c_str(), FILE_ATTRIBUTE_HIDDEN)),
                expected);
      EXPECT_EQ(
          result(MoveFileW((folder + u"\\a.txt").c_str(), (folder + u"\\a.txt_del_1").c_str())),
          expected);
      EXPECT_EQ(result(DeleteFileW((folder + (expected ? u"\\a.txt" : u"\\a.txt_del_1")).c_str())),
                expected);
      WIN32_FIND_DATAW data;
      HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &data);
      EXPECT_NE(find, INVALID_HANDLE_VALUE);
      FindClose(find);
    }
    EXPECT_EQ(WriteWhole(desktop + u"\\VelbrookPocketDock.lnk", "link"), refused);
    EXPECT_EQ(result(CreateDirectoryW((programs + u"\\VelbrookPocketDock").c_str(), nullptr)),
              refused);
    EXPECT_EQ(result(CreateDirectoryW(u"C:\\Program Files\\other", nullptr)), refused);
  }
}

TEST(StandardUser, WhatTheyMakeTheyOwnAndInheritsItsFoldersList) {
  rctest::TempPrefix prefix(rctest::MachineOf("10.0", 64));
  BecomeStandardUser();
  const std::string user = UserSidText();
  // ProgramData lets Users add folders, and CREATOR OWNER gives the maker full control.
  const std::u16string shared = Special(CSIDL_COMMON_APPDATA) + u"\\pocketdock";
  ASSERT_TRUE(CreateDirectoryW(shared.c_str(), nullptr));
  const std::string list = ListOf(shared);
  EXPECT_EQ(list.rfind("O:" + user, 0), 0u) << list;
  EXPECT_NE(list.find("(A;ID;0x1f01ff;;;" + user + ")"), std::string::npos) << list;
  EXPECT_NE(list.find("(A;OICIIOID;0x10000000;;;S-1-3-0)"), std::string::npos) << list;
  EXPECT_NE(list.find("(A;OICIID;0x1200a9;;;S-1-5-32-545)"), std::string::npos) << list;
  EXPECT_EQ(WriteWhole(shared + u"\\state.dat", "mine"), 0u);
  EXPECT_EQ(ReadWhole(shared + u"\\state.dat"), "mine");
  // A file takes the object-inherit entries only, without inheritance flags of its own.
  const std::string file = ListOf(shared + u"\\state.dat");
  EXPECT_NE(file.find("(A;ID;0x1f01ff;;;" + user + ")"), std::string::npos) << file;
  EXPECT_EQ(file.find("OI"), std::string::npos) << file;
  // The file is not the other users' to change: Users only read it.
  EXPECT_NE(file.find("(A;ID;0x1200a9;;;S-1-5-32-545)"), std::string::npos) << file;
}

TEST(StandardUser, EntriesDecideInOrderAndDenialsComeFirst) {
  rctest::TempPrefix prefix(rctest::MachineOf("10.0", 64));
  const std::u16string file = Special(CSIDL_LOCAL_APPDATA) + u"\\f.txt";
  BecomeStandardUser();
  ASSERT_EQ(WriteWhole(file, "x"), 0u);  // the user's own file
  struct Case {
    const char* name;
    std::vector<EXPLICIT_ACCESS_W> entries;  // applied in order by SetEntriesInAclW
    bool protect;                            // without the inherited entries
    DWORD write, read;
  };
  auto entry = [](ACCESS_MODE mode, DWORD rights, const char16_t* who) {
    EXPLICIT_ACCESS_W e{};
    e.grfAccessMode = mode;
    e.grfAccessPermissions = rights;
    e.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    e.Trustee.ptstrName = const_cast<LPWSTR>(who);
    return e;
  };
  const Case cases[] = {
      // A denial of writing to Users beats the user's inherited full control; reading stays.
      {"deny-users-write",
       {entry(DENY_ACCESS, FILE_WRITE_DATA, u"Users")},
       false,
       ERROR_ACCESS_DENIED,
       0},
      // Only what the list allows: Users may read, so the user reads but may not write.
      {"only-read",
       {entry(GRANT_ACCESS, FILE_GENERIC_READ, u"Users")},
       true,
       ERROR_ACCESS_DENIED,
       0},
      // An entry for Administrators does nothing for a standard user.
      {"admins-only",
       {entry(GRANT_ACCESS, FILE_ALL_ACCESS, u"Administrators")},
       true,
       ERROR_ACCESS_DENIED,
       ERROR_ACCESS_DENIED},
      {"everyone", {entry(GRANT_ACCESS, GENERIC_ALL, u"Everyone")}, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PACL acl = nullptr;
    std::vector<EXPLICIT_ACCESS_W> entries = c.entries;
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL old = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &old, nullptr, &sd),
              ERROR_SUCCESS);
    ASSERT_EQ(SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(),
                               c.protect ? nullptr : old, &acl),
              ERROR_SUCCESS);
    LocalFree(sd);
    std::u16string name = file;
    // The owner may always change the list, whatever it says (restoring it below too).
    ASSERT_EQ(SetNamedSecurityInfoW(
                  name.data(), SE_FILE_OBJECT,
                  DACL_SECURITY_INFORMATION | (c.protect ? PROTECTED_DACL_SECURITY_INFORMATION : 0),
                  nullptr, nullptr, acl, nullptr),
              ERROR_SUCCESS);
    LocalFree(acl);
    EXPECT_EQ(WriteWhole(file, "y", OPEN_EXISTING), c.write);
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    EXPECT_EQ(h == INVALID_HANDLE_VALUE ? GetLastError() : 0, c.read);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // Back to the inherited list for the next case.
    std::u16string restore = file;
    EXPLICIT_ACCESS_W all = entry(GRANT_ACCESS, FILE_ALL_ACCESS, u"CURRENT_USER");
    PACL mine = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &all, nullptr, &mine), ERROR_SUCCESS);
    ASSERT_EQ(
        SetNamedSecurityInfoW(restore.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, mine, nullptr),
        ERROR_SUCCESS);
    LocalFree(mine);
  }
}

class Virtualization : public ::testing::Test {
 protected:
  Virtualization() : m_prefix(rctest::MachineOf("10.0", 64)) {}
  void SetUp() override {
    InstallApp();
    BecomeStandardUser(true);
  }
  // The VirtualStore copy of a file of the installation.
  std::u16string Store(const std::u16string& name) const {
    return Special(CSIDL_LOCAL_APPDATA) + u"\\VirtualStore\\Program Files (x86)\\pocketdock\\" +
           name;
  }
  std::string Host(const std::u16string& path) const {
    std::string host;
    DWORD error = 0;
    EXPECT_TRUE(WindowsToHostPath(path.c_str(), &host, &error));
    return host;
  }
  rctest::TempPrefix m_prefix;
};

TEST_F(Virtualization, WritesTheUserMayNotMakeGoToTheVirtualStoreAndAreSeenFirst) {
  // A new file: made in the VirtualStore, not in the installation.
  EXPECT_EQ(WriteWhole(InApp(u"settings.ini"), "mine"), 0u);
  EXPECT_FALSE(std::filesystem::exists(Host(InApp(u"settings.ini"))));
  EXPECT_EQ(ReadWhole(Store(u"settings.ini")), "mine");
  EXPECT_EQ(ReadWhole(InApp(u"settings.ini")), "mine");
  EXPECT_EQ(_waccess(InApp(u"settings.ini").c_str(), 0), 0);
  // An existing file opened for writing: copied first, the real one stays.
  HANDLE h = CreateFileW(InApp(u"readme.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string text(9, '\0');
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, text.data(), 9, &n, nullptr));
  EXPECT_EQ(text, "installed");
  ASSERT_TRUE(WriteFile(h, "+more", 5, &n, nullptr));
  CloseHandle(h);
  EXPECT_EQ(ReadWhole(InApp(u"readme.txt")), "installed+more");
  EXPECT_EQ(ReadWhole(Store(u"readme.txt")), "installed+more");
  std::ifstream real(Host(InApp(u"readme.txt")));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(real), {}), "installed");
  // Copies, renames, folders and listings see the merged view.
  EXPECT_TRUE(CopyFileW(InApp(u"readme.txt").c_str(), InApp(u"copy.txt").c_str(), FALSE));
  EXPECT_EQ(ReadWhole(Store(u"copy.txt")), "installed+more");
  EXPECT_TRUE(MoveFileExW(InApp(u"copy.txt").c_str(), InApp(u"moved.txt").c_str(), 0));
  EXPECT_EQ(GetFileAttributesW(Store(u"copy.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(InApp(u"moved.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(CreateDirectoryW(InApp(u"cache").c_str(), nullptr));
  EXPECT_NE(GetFileAttributesW(Store(u"cache").c_str()), INVALID_FILE_ATTRIBUTES);
  // What only the VirtualStore holds takes what is made in it.
  EXPECT_TRUE(CreateDirectoryW(InApp(u"cache\\sub").c_str(), nullptr));
  EXPECT_EQ(WriteWhole(InApp(u"cache\\sub\\x.txt"), "x"), 0u);
  EXPECT_EQ(ReadWhole(Store(u"cache\\sub\\x.txt")), "x");
  std::vector<std::string> listed;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(InApp(u"*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do listed.push_back(U8(data.cFileName));
  while (FindNextFileW(find, &data));
  FindClose(find);
  EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "cache", "moved.txt", "readme.txt",
                                              "settings.ini"}));
  // Deleting removes the user's copy, and the installed file shows again.
  EXPECT_TRUE(DeleteFileW(InApp(u"readme.txt").c_str()));
  EXPECT_EQ(ReadWhole(InApp(u"readme.txt")), "installed");
  EXPECT_FALSE(DeleteFileW(InApp(u"readme.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Virtualization, NeverForImagesElevatedUsersOrOlderWindows) {
  // Executable images are not virtualized: the write is refused.
  EXPECT_EQ(WriteWhole(InApp(u"rcomponent.dll"), "lib"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(WriteWhole(InApp(u"pocketdock.exe"), "exe"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetFileAttributesW(Store(u"rcomponent.dll").c_str()), INVALID_FILE_ATTRIBUTES);
  // A file the user may write is written where it is.
  const std::u16string own = Special(CSIDL_APPDATA) + u"\\own.txt";
  EXPECT_EQ(WriteWhole(own, "x"), 0u);
  EXPECT_TRUE(std::filesystem::exists(Host(own)));

  MachineFacts facts = Facts();
  facts.elevated = true;
  ASSERT_TRUE(SetFacts(facts));
  EXPECT_EQ(WriteWhole(InApp(u"elevated.txt"), "x"), 0u);
  EXPECT_TRUE(std::filesystem::exists(Host(InApp(u"elevated.txt"))));

  rctest::TempPrefix xp(rctest::MachineOf("5.1", 32, false));
  facts = Facts();
  facts.virtualization = true;
  ASSERT_TRUE(SetFacts(facts));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Program Files\\app", nullptr));
  EXPECT_EQ(WriteWhole(u"C:\\Program Files\\app\\x.txt", "x"), 0u);
  EXPECT_TRUE(std::filesystem::exists(xp.DriveC() + "Program Files/app/x.txt"));
}

}  // namespace
