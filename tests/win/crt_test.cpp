#include "win/crt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <filesystem>

#include "drive_fixture.h"
#include "win/file.h"
#include "win/pathapi.h"
#include "win/text.h"

namespace {

using namespace win;

class CrtTest : public rctest::DriveTest {};

TEST_F(CrtTest, AccessModes) {
  Put("rw.txt", "x");
  Put("ro.txt", "x");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  std::filesystem::create_directory(C("dir"));
  ASSERT_TRUE(SetFileAttributesW(u"C:\\dir", FILE_ATTRIBUTE_READONLY));
  struct Case {
    const char16_t* path;
    int mode;
    int result, error;
  } cases[] = {
      {u"C:\\rw.txt", 0, 0, 0},
      {u"C:\\rw.txt", 2, 0, 0},
      {u"C:\\rw.txt", 4, 0, 0},
      {u"C:\\rw.txt", 6, 0, 0},
      {u"C:\\RO.TXT", 0, 0, 0},
      {u"C:\\ro.txt", 4, 0, 0},
      {u"C:\\ro.txt", 2, -1, EACCES},
      {u"C:\\ro.txt", 6, -1, EACCES},
      {u"C:\\dir", 6, 0, 0},
      {u"C:\\none", 0, -1, ENOENT},
      {u"C:\\rw.txt", 1, -1, EINVAL},
      {u"C:\\rw.txt", 8, -1, EINVAL},
      {u"\\\\srv\\share\\f", 0, -1, ENOENT},
      {nullptr, 0, -1, EINVAL},
  };
  for (const auto& c : cases) {
    errno = 0;
    std::string label =
        (c.path ? Utf16ToUtf8(c.path) : "(null)") + " mode " + std::to_string(c.mode);
    EXPECT_EQ(_waccess(c.path, c.mode), c.result) << label;
    if (c.result) {
      EXPECT_EQ(errno, c.error) << label;
    }
  }
}

TEST_F(CrtTest, RenameLeavesTheLastError) {
  Put("a.txt", "a");
  Put("b.txt", "b");
  EXPECT_EQ(_wrename(u"C:\\a.txt", u"C:\\b.txt"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(_wrename(u"C:\\none.txt", u"C:\\c.txt"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE h =
      CreateFileW(u"C:\\a.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(_wrename(u"C:\\a.txt", u"C:\\c.txt"), -1);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  EXPECT_EQ(_wrename(u"C:\\a.txt", u"C:\\c.txt"), 0);
  EXPECT_EQ(Get("c.txt"), "a");
}

TEST_F(CrtTest, StreamsFollowTheirModes) {
  FILE_W* f = _wfopen(u"C:\\s.txt", u"wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fwrite("hello", 1, 5, f), 5u);
  EXPECT_EQ(fputs(" world", f), 0);
  // Shared for reading and writing as the runtime shares it, but not for deleting.
  HANDLE other = CreateFileW(u"C:\\s.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);
  EXPECT_FALSE(DeleteFileW(u"C:\\s.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(fclose(f), 0);
  EXPECT_EQ(Get("s.txt"), "hello world");

  f = _wfopen(u"C:\\s.txt", u"a");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fseek(f, 0, SEEK_SET), 0);
  fwrite("!", 1, 1, f);  // appending ignores the position
  fclose(f);
  EXPECT_EQ(Get("s.txt"), "hello world!");

  f = _wfopen(u"C:\\s.txt", u"r+b");
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  EXPECT_EQ(fread(buf, 1, 5, f), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(ftell(f), 5);
  EXPECT_EQ(_fseeki64(f, 0, SEEK_END), 0);
  EXPECT_EQ(_ftelli64(f), 12);
  EXPECT_EQ(fread(buf, 1, 1, f), 0u);
  EXPECT_NE(feof(f), 0);
  fclose(f);

  struct Failure {
    const char16_t* path;
    const char16_t* mode;
    int error;
  } failures[] = {
      {u"C:\\none.txt", u"r", ENOENT},
      {u"C:\\no\\x.txt", u"w", ENOENT},
      {u"C:\\s.txt", u"x", EINVAL},
      {u"C:\\s.txt", u"rq", EINVAL},
  };
  for (const auto& c : failures) {
    errno = 0;
    EXPECT_EQ(_wfopen(c.path, c.mode), nullptr) << Utf16ToUtf8(c.mode);
    EXPECT_EQ(errno, c.error) << Utf16ToUtf8(c.path) << " " << Utf16ToUtf8(c.mode);
  }
  ASSERT_TRUE(SetFileAttributesW(u"C:\\s.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(_wfopen(u"C:\\s.txt", u"w"), nullptr);
  EXPECT_EQ(errno, EACCES);
  f = _wfopen(u"C:\\s.txt", u"rt");
  EXPECT_NE(f, nullptr);
  fclose(f);
}

TEST(CrtNumbersTest, WtoiAndWtof) {
  struct IntCase {
    const char16_t* text;
    int value;
    bool range;
  } ints[] = {
      {u"42", 42, false},
      {u"  \t-17xyz", -17, false},
      {u"+8", 8, false},
      {u"", 0, false},
      {u"abc", 0, false},
      {u"- 5", 0, false},
      {u"\u3000"
       u"7",
       7, false},
      {u"2147483647", INT_MAX, false},
      {u"-2147483648", INT_MIN, false},
      {u"2147483648", INT_MAX, true},
      {u"-99999999999999999999", INT_MIN, true},
      {u"0x1F", 0, false},
      {u"\uFF11", 0, false},
  };
  for (const auto& c : ints) {
    errno = 0;
    EXPECT_EQ(_wtoi(c.text), c.value) << Utf16ToUtf8(c.text);
    EXPECT_EQ(errno == ERANGE, c.range) << Utf16ToUtf8(c.text);
  }
  struct FloatCase {
    const char16_t* text;
    double value;
  } floats[] = {
      {u"1.5", 1.5}, {u"  -2.25e2x", -225.0}, {u".5", 0.5},      {u"abc", 0.0}, {u"", 0.0},
      {u"1e", 1.0},  {u"0x10", 16.0},         {u"7\u00B2", 7.0},
  };
  for (const auto& c : floats) EXPECT_DOUBLE_EQ(_wtof(c.text), c.value) << Utf16ToUtf8(c.text);
  EXPECT_TRUE(std::isinf(_wtof(u"INF")));
  EXPECT_TRUE(std::isnan(_wtof(u"nan")));
  errno = 0;
  EXPECT_TRUE(std::isinf(_wtof(u"1e999")));
  EXPECT_EQ(errno, ERANGE);
}

TEST(PathApiTest, AppendAndRemoveFileSpec) {
  struct AppendCase {
    const char16_t* path;
    const char16_t* more;
    const char16_t* result;
  } appends[] = {
      {u"C:\\dir", u"file.txt", u"C:\\dir\\file.txt"},
      {u"C:\\dir\\", u"file.txt", u"C:\\dir\\file.txt"},
      {u"C:\\dir", u"\\file.txt", u"C:\\dir\\file.txt"},
      {u"C:\\dir\\", u"\\\\sub\\f", u"C:\\dir\\sub\\f"},
      {u"C:\\dir\\sub", u"..\\f", u"C:\\dir\\f"},
      {u"C:\\", u"f", u"C:\\f"},
      {u"C:\\dir", u"", u"C:\\dir"},
      {u"", u"f", u"f"},
      {u"C:\\dir", u"D:\\other", u"D:\\other"},
  };
  for (const auto& c : appends) {
    WCHAR buffer[MAX_PATH] = {};
    std::u16string(c.path).copy(buffer, MAX_PATH - 1);
    EXPECT_TRUE(PathAppendW(buffer, c.more)) << Utf16ToUtf8(c.path);
    EXPECT_EQ(Utf16ToUtf8(buffer), Utf16ToUtf8(c.result))
        << Utf16ToUtf8(c.path) << " + " << Utf16ToUtf8(c.more);
  }
  WCHAR full[MAX_PATH] = {};
  std::u16string(250, u'a').copy(full, MAX_PATH - 1);
  EXPECT_FALSE(PathAppendW(full, u"0123456789"));
  EXPECT_EQ(std::u16string(full).size(), 250u);

  struct StripCase {
    const char16_t* path;
    const char16_t* result;
    bool changed;
  } cases[] = {
      {u"C:\\dir\\file.txt", u"C:\\dir", true},
      {u"C:\\dir\\", u"C:\\dir", true},  // only the separator goes
      {u"C:\\dir", u"C:\\", true},
      {u"C:\\", u"C:\\", false},
      {u"file.txt", u"", true},
      {u"\\file", u"\\", true},
      {u"\\\\server", u"\\\\", true},
      {u"\\\\server\\share", u"\\\\server", true},
  };
  for (const auto& c : cases) {
    WCHAR buffer[MAX_PATH] = {};
    std::u16string(c.path).copy(buffer, MAX_PATH - 1);
    EXPECT_EQ(PathRemoveFileSpecW(buffer) != FALSE, c.changed) << Utf16ToUtf8(c.path);
    EXPECT_EQ(Utf16ToUtf8(buffer), Utf16ToUtf8(c.result)) << Utf16ToUtf8(c.path);
  }
}

TEST(PathApiTest, RootsAndFileNames) {
  struct RootCase {
    const char16_t* path;
    bool root;
  } roots[] = {
      {u"C:\\", true},
      {u"c:\\", true},
      {u"\\", true},
      {u"\\\\", true},
      {u"\\\\server", true},
      {u"\\\\server\\share", true},
      {u"\\\\server\\share\\", true},
      {u"\\\\server\\share\\dir", false},
      {u"C:", false},
      {u"C:\\dir", false},
      {u"dir", false},
      {u"", false},
  };
  for (const auto& c : roots)
    EXPECT_EQ(PathIsRootW(c.path) != FALSE, c.root) << Utf16ToUtf8(c.path);

  struct NameCase {
    const char16_t* path;
    const char16_t* name;
  } names[] = {
      {u"C:\\dir\\file.txt", u"file.txt"},
      {u"C:\\dir\\", u"dir\\"},
      {u"file.txt", u"file.txt"},
      {u"C:file", u"file"},
      {u"a/b", u"b"},
      {u"", u""},
  };
  for (const auto& c : names)
    EXPECT_EQ(Utf16ToUtf8(PathFindFileNameW(c.path)), Utf16ToUtf8(c.name));

  WCHAR buffer[MAX_PATH] = u"C:\\dir";
  EXPECT_NE(PathAddBackslashW(buffer), nullptr);
  EXPECT_EQ(Utf16ToUtf8(buffer), "C:\\dir\\");
  PathAddBackslashW(buffer);
  EXPECT_EQ(Utf16ToUtf8(buffer), "C:\\dir\\");
}

TEST_F(CrtTest, PathFileExists) {
  Put("here.txt", "x");
  EXPECT_TRUE(PathFileExistsW(u"C:\\HERE.txt"));
  EXPECT_TRUE(PathFileExistsW(u"C:\\"));
  EXPECT_FALSE(PathFileExistsW(u"C:\\gone.txt"));
  EXPECT_FALSE(PathFileExistsW(nullptr));
}

}  // namespace
