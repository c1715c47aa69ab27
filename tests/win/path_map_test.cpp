#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/temp_prefix.h"
#include "win/emu/prefix.h"
#include "win/file.h"
#include "win/text.h"

namespace {

using namespace win;

class PathMapTest : public rctest::PrefixTest {
 protected:
  std::string Host(const char16_t* winPath) {
    std::string host;
    DWORD error = 0;
    EXPECT_TRUE(WindowsToHostPath(winPath, &host, &error))
        << Utf16ToUtf8(winPath) << " error " << error;
    return host;
  }
  std::string C(const std::string& rest) { return m_prefix.Root() + "/drive_c" + rest; }
};

TEST_F(PathMapTest, MapsDrivesSeparatorsAndDots) {
  struct Case {
    const char16_t* win;
    std::string host;  // with "@" standing for the drive_c folder
  } cases[] = {
      {u"C:\\", "@"},
      {u"C:", "@"},
      {u"c:\\dir\\file.txt", "@/dir/file.txt"},
      {u"C:/dir/file.txt", "@/dir/file.txt"},
      {u"C:\\\\dir//\\sub\\", "@/dir/sub"},
      {u"C:\\dir\\.\\sub\\..\\file", "@/dir/file"},
      {u"C:\\..\\..\\file", "@/file"},
      {u"C:\\dir\\name. . ", "@/dir/name"},
      {u"\\\\?\\C:\\dir\\file", "@/dir/file"},
      {u"Z:\\", "/"},
      {u"z:\\usr\\lib", "/usr/lib"},
  };
  for (const auto& c : cases) {
    std::string expected = c.host[0] == '@' ? C(c.host.substr(1)) : c.host;
    EXPECT_EQ(Host(c.win), expected) << Utf16ToUtf8(c.win);
  }
}

TEST_F(PathMapTest, BadPathsGetWindowsCodes) {
  std::u16string longPath = u"C:\\" + std::u16string(MAX_PATH - 3, u'a');   // exactly MAX_PATH
  std::u16string longestOk = u"C:\\" + std::u16string(MAX_PATH - 4, u'a');  // MAX_PATH - 1
  std::u16string longViaPrefix = u"\\\\?\\C:\\" + std::u16string(400, u'a');
  struct Case {
    const char16_t* win;
    DWORD error;
  } cases[] = {
      {nullptr, ERROR_INVALID_PARAMETER},
      {u"", ERROR_PATH_NOT_FOUND},
      {u"D:\\file", ERROR_PATH_NOT_FOUND},
      {u"\\\\server\\share\\file", ERROR_BAD_NETPATH},
      {u"//server/share", ERROR_BAD_NETPATH},
      {u"\\\\?\\UNC\\server\\share", ERROR_BAD_NETPATH},
      {longPath.c_str(), ERROR_FILENAME_EXCED_RANGE},
      {longestOk.c_str(), ERROR_SUCCESS},
      {longViaPrefix.c_str(), ERROR_SUCCESS},
      {u"C:\\a<b", ERROR_INVALID_NAME},
      {u"C:\\a|b", ERROR_INVALID_NAME},
      {u"C:\\dir\\a\"b", ERROR_INVALID_NAME},
      {u"C:\\dir\\*.txt", ERROR_INVALID_NAME},
      {u"C:\\dir\\a?", ERROR_INVALID_NAME},
      {u"C:\\dir:stream", ERROR_INVALID_NAME},
      {u"C:\\a\x01"
       u"b",
       ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    std::string host;
    DWORD error = 12345;
    bool ok = WindowsToHostPath(c.win, &host, &error);
    EXPECT_EQ(ok, c.error == ERROR_SUCCESS) << (c.win ? Utf16ToUtf8(c.win) : "(null)");
    EXPECT_EQ(error, c.error) << (c.win ? Utf16ToUtf8(c.win) : "(null)");
  }
  // The file calls report the same codes through the last error.
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesW(u"\\\\server\\share\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  EXPECT_EQ(CreateFileW(longPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

// The names Windows keeps for devices name the device, not a file, in whatever folder (one that
// does not exist too), with whatever extension, in any case: NUL swallows what is written and
// reads empty, the machine has none of the other devices, and no call makes, removes or
// renames a file of such a name. Written "\\?\..." the name is a plain name.
TEST_F(PathMapTest, DeviceNamesNameTheDeviceAndNeverAFile) {
  std::filesystem::create_directories(C("/dir"));
  std::ofstream(C("/dir/a.txt")) << "a";
  const auto open = [](const char16_t* path, DWORD disposition) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
  };
  for (const char16_t* path :
       {u"C:\\NUL", u"C:\\dir\\nul.txt", u"C:\\dir\\Nul.tar.gz", u"C:\\no\\such\\folder\\nul",
        u"C:\\dir\\nul .txt", u"C:\\dir\\NUL.", u"c:/dir/nul  "}) {
    SCOPED_TRACE(Utf16ToUtf8(path));
    for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, TRUNCATE_EXISTING}) {
      HANDLE device = open(path, disposition);
      ASSERT_NE(device, INVALID_HANDLE_VALUE) << disposition << " error " << GetLastError();
      DWORD done = 0;
      EXPECT_TRUE(WriteFile(device, "bytes", 5, &done, nullptr));
      EXPECT_EQ(done, 5u);
      char buffer[8];
      EXPECT_TRUE(ReadFile(device, buffer, sizeof buffer, &done, nullptr));
      EXPECT_EQ(done, 0u);
      CloseHandle(device);
    }
  }
  const char16_t* ports[] = {u"C:\\CON",
                             u"C:\\dir\\con.txt",
                             u"C:\\PRN",
                             u"C:\\dir\\aux.h",
                             u"C:\\dir\\COM1",
                             u"C:\\dir\\com1.dat",
                             u"C:\\dir\\LPT9.x.y",
                             u"C:\\dir\\com0",
                             u"C:\\dir\\lpt\u00b9",
                             u"C:\\dir\\COM\u00b3.log"};
  for (const char16_t* path : ports) {
    SCOPED_TRACE(Utf16ToUtf8(path));
    for (DWORD disposition : {CREATE_ALWAYS, OPEN_EXISTING}) {
      EXPECT_EQ(open(path, disposition), INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
  }
  // Deleting, renaming to or from, making a folder of or asking after such a name fails.
  for (const char16_t* path : {u"C:\\dir\\nul.txt", u"C:\\dir\\COM1.dat", u"C:\\dir\\con"}) {
    SCOPED_TRACE(Utf16ToUtf8(path));
    EXPECT_FALSE(DeleteFileW(path));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(MoveFileExW(u"C:\\dir\\a.txt", path, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(MoveFileExW(path, u"C:\\dir\\b.txt", 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CopyFileW(u"C:\\dir\\a.txt", path, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CreateDirectoryW(path, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // Names that only look like device names are files.
  for (const char16_t* path : {u"C:\\dir\\COM10", u"C:\\dir\\lpt", u"C:\\dir\\console.txt",
                               u"C:\\dir\\xnul", u"C:\\dir\\nul_x.txt", u"C:\\dir\\com\u00b4"}) {
    SCOPED_TRACE(Utf16ToUtf8(path));
    HANDLE file = open(path, CREATE_NEW);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(file);
    EXPECT_TRUE(DeleteFileW(path)) << GetLastError();
  }
  // Only the name that is opened counts: a folder of such a name (made on the host) is a folder.
  std::filesystem::create_directories(C("/aux"));
  HANDLE inside = open(u"C:\\aux\\f.txt", CREATE_NEW);
  EXPECT_NE(inside, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(inside);
  EXPECT_TRUE(std::filesystem::exists(C("/aux/f.txt")));
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(u"C:\\aux\\*.txt", &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(Utf16ToUtf8(found.cFileName), "f.txt");
  FindClose(search);
  // Written "\\?\..." the names are plain names.
  HANDLE verbatim = open(u"\\\\?\\C:\\dir\\nul.txt", CREATE_NEW);
  ASSERT_NE(verbatim, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(verbatim, "kept", 4, &written, nullptr));
  CloseHandle(verbatim);
  EXPECT_TRUE(DeleteFileW(u"\\\\?\\C:\\dir\\nul.txt")) << GetLastError();

  // Nothing above made or removed a file but those of plain names.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(C("/dir")))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(std::filesystem::exists(C("/no")));
  for (const char* name : {"/NUL", "/CON", "/PRN"}) EXPECT_FALSE(std::filesystem::exists(C(name)));
}

// A name's trailing dots and blanks go on every call, as Windows drops them: "a.dll." and
// "a.dll " are the file a.dll.
TEST_F(PathMapTest, TrailingDotsAndBlanksAreDroppedOnEveryCall) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\sub. .", nullptr)) << GetLastError();
  HANDLE made = CreateFileW(u"C:\\sub\\a.dll.", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(made);
  EXPECT_TRUE(std::filesystem::exists(C("/sub/a.dll")));
  EXPECT_EQ(CreateFileW(u"C:\\sub \\a.dll ", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_NE(GetFileAttributesW(u"C:\\sub\\A.DLL. "), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(MoveFileExW(u"C:\\sub\\a.dll..", u"C:\\sub\\b.dll  ", 0)) << GetLastError();
  EXPECT_TRUE(std::filesystem::exists(C("/sub/b.dll")));
  ASSERT_TRUE(CopyFileW(u"C:\\sub\\b.dll.", u"C:\\sub\\c.dll .", FALSE)) << GetLastError();
  EXPECT_TRUE(std::filesystem::exists(C("/sub/c.dll")));
  EXPECT_TRUE(DeleteFileW(u"C:\\sub\\b.dll..."));
  EXPECT_TRUE(DeleteFileW(u"C:\\sub\\c.dll "));
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\sub."));
  EXPECT_FALSE(std::filesystem::exists(C("/sub")));
}

// The characters Windows reserves in names (and control characters) are refused by every call
// with ERROR_INVALID_NAME, and nothing is made.
TEST_F(PathMapTest, ReservedCharactersAreRefusedByEveryCall) {
  std::filesystem::create_directories(C("/dir"));
  std::ofstream(C("/dir/a.txt")) << "a";
  for (const char16_t* path : {u"C:\\dir\\a<b", u"C:\\dir\\a>b", u"C:\\dir\\a:b", u"C:\\dir\\a\"b",
                               u"C:\\dir\\a|b", u"C:\\dir\\a?b", u"C:\\dir\\a*b",
                               u"C:\\dir\\a\x1f"
                               u"b",
                               u"C:\\dir\\a\x01\\b.txt", u"C:\\dir\\a.txt:stream"}) {
    SCOPED_TRACE(Utf16ToUtf8(path));
    EXPECT_EQ(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(DeleteFileW(path));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(MoveFileExW(u"C:\\dir\\a.txt", path, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(CopyFileW(u"C:\\dir\\a.txt", path, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(CreateDirectoryW(path, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(C("/dir")))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"a.txt"});
}

TEST_F(PathMapTest, LookupIgnoresCaseAndKeepsTheCaseOfCreation) {
  std::filesystem::create_directories(C("/Program Files/MyApp"));
  HANDLE h = CreateFileW(u"c:\\PROGRAM FILES\\myapp\\Settings.INI", GENERIC_WRITE, 0, nullptr,
                         CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Existing components are found in their stored case; the new name keeps the case it was given.
  EXPECT_TRUE(std::filesystem::exists(C("/Program Files/MyApp/Settings.INI")));
  EXPECT_EQ(Host(u"C:\\program files\\MYAPP\\settings.ini"),
            C("/Program Files/MyApp/Settings.INI"));
  // A name that exists under another case is the same file, not a second one.
  h = CreateFileW(u"C:\\Program Files\\MyApp\\SETTINGS.ini", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                  0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // Below a component that does not exist, the rest is kept as given.
  EXPECT_EQ(Host(u"C:\\program files\\New\\Sub"), C("/Program Files/New/Sub"));
}

// Lookups of names that do not exist reuse what was read of their folder; every change made
// behind the layer's back, however soon after a lookup, must still be seen.
TEST_F(PathMapTest, LookupSeesChangesMadeRightAfterAnEarlierLookup) {
  const std::string dir = C("/Busy");
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 40; ++i) std::ofstream(dir + "/filler" + std::to_string(i) + ".dat") << i;
  // A settled folder: what is read of it is kept for later lookups.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Host(u"C:\\busy\\late.dat"), C("/Busy/late.dat"));
  std::ofstream(dir + "/LATE.dat") << "x";
  EXPECT_EQ(Host(u"C:\\busy\\late.dat"), C("/Busy/LATE.dat"));
  for (int round = 0; round < 20; ++round) {
    std::string stored = "Item" + std::to_string(round) + ".DAT";
    std::u16string asked = u"C:\\busy\\item" + Utf8ToUtf16(std::to_string(round)) + u".dat";
    EXPECT_EQ(Host(asked.c_str()), C("/Busy/item" + std::to_string(round) + ".dat"))
        << "not there yet";
    std::ofstream(dir + "/" + stored) << round;
    EXPECT_EQ(Host(asked.c_str()), dir + "/" + stored) << "made at once after the first lookup";
    std::filesystem::rename(dir + "/" + stored, dir + "/x" + stored);
    EXPECT_EQ(Host(asked.c_str()), C("/Busy/item" + std::to_string(round) + ".dat"))
        << "renamed away";
  }
}

// What is known of a folder follows the folder itself: moved away, its names go with it, and a
// new folder made under the old name starts from its own entries.
TEST_F(PathMapTest, LookupFollowsAFolderMovedAwayAndMadeAgain) {
  std::filesystem::create_directories(C("/Work"));
  std::ofstream(C("/Work/Alpha.txt")) << "a";
  EXPECT_EQ(Host(u"C:\\work\\ALPHA.TXT"), C("/Work/Alpha.txt"));
  EXPECT_EQ(Host(u"C:\\work\\beta.txt"), C("/Work/beta.txt"));
  std::filesystem::rename(C("/Work"), C("/Moved"));
  std::filesystem::create_directories(C("/Work"));
  std::ofstream(C("/Work/Beta.TXT")) << "b";
  EXPECT_EQ(Host(u"C:\\work\\beta.txt"), C("/Work/Beta.TXT"));
  EXPECT_EQ(Host(u"C:\\work\\alpha.txt"), C("/Work/alpha.txt")) << "gone with the old folder";
  EXPECT_EQ(Host(u"C:\\moved\\alpha.txt"), C("/Moved/Alpha.txt"));
  std::filesystem::remove_all(C("/Work"));
  std::filesystem::create_directories(C("/Work"));
  EXPECT_EQ(Host(u"C:\\WORK\\BETA.txt"), C("/Work/BETA.txt")) << "removed and made anew";
}

// A child made by fork looks names up on its own and never takes the changes its parent's
// lookups depend on.
TEST_F(PathMapTest, ForkedChildAndParentBothSeeEveryChange) {
  std::filesystem::create_directories(C("/Shared"));
  EXPECT_EQ(Host(u"C:\\shared\\one.txt"), C("/Shared/one.txt"));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string host;
    DWORD error = 0;
    std::ofstream(C("/Shared/ONE.txt")) << "1";
    bool ok =
        WindowsToHostPath(u"C:\\shared\\one.txt", &host, &error) && host == C("/Shared/ONE.txt");
    std::ofstream(C("/Shared/Two.TXT")) << "2";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child resolved its own file";
  EXPECT_EQ(Host(u"C:\\shared\\one.txt"), C("/Shared/ONE.txt"));
  EXPECT_EQ(Host(u"C:\\shared\\two.txt"), C("/Shared/Two.TXT"));
}

TEST_F(PathMapTest, HostPathsMapBackToDrives) {
  struct Case {
    std::string host;
    const char16_t* win;
  } cases[] = {
      {C(""), u"C:\\"},
      {C("/"), u"C:\\"},
      {C("/Windows/System32/x.dll"), u"C:\\Windows\\System32\\x.dll"},
      {C("/a/../b//c"), u"C:\\b\\c"},
      {"/usr/lib/libx.so", u"Z:\\usr\\lib\\libx.so"},
      {"/", u"Z:\\"},
      {m_prefix.Root() + "/drive_cx/file", nullptr},  // a sibling folder is not C:
  };
  for (const auto& c : cases) {
    std::u16string expected;
    if (c.win) {
      expected = c.win;
    } else {
      expected = u"Z:";
      for (char ch : c.host) expected.push_back(ch == '/' ? u'\\' : static_cast<char16_t>(ch));
    }
    EXPECT_EQ(Utf16ToUtf8(HostToWindowsPath(c.host)), Utf16ToUtf8(expected)) << c.host;
  }
  // A round trip through both mappings is the identity for existing files.
  std::ofstream(C("/Round Trip.txt")) << "x";
  EXPECT_EQ(Host(HostToWindowsPath(C("/Round Trip.txt")).c_str()), C("/Round Trip.txt"));
}

}  // namespace
