#include "win/profile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "drive_fixture.h"
#include "win/text.h"

namespace {

using namespace win;

class ProfileTest : public rctest::DriveTest {
 protected:
  std::u16string String(const char16_t* section, const char16_t* key, const char16_t* file,
                        const char16_t* fallback = u"dflt", DWORD size = 64,
                        DWORD* result = nullptr) {
    std::u16string buffer(size ? size : 1, u'#');
    DWORD n = GetPrivateProfileStringW(section, key, fallback, buffer.data(), size, file);
    if (result) *result = n;
    return buffer.substr(0, n);
  }
};

TEST_F(ProfileTest, ValuesAreFoundAndTrimmedAsWindowsDoes) {
  Put("uplive.svr",
      "; servers\r\n"
      "[Common]\r\n"
      "  TryNo =  12  \r\n"
      "Url=\"http://a/ b\"\r\n"
      "Single='x'\r\n"
      "Half=\"open\r\n"
      "Empty=\r\n"
      "Neg=-1\r\n"
      "Text=abc\r\n"
      "Mixed=42abc\r\n"
      "[ other ]\n"
      "key=in other\n"
      "[common]\n"
      "TryNo=99\n");
  const char16_t* file = u"C:\\\\uplive.svr";  // a doubled separator, as callers build it
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char* value;
  } cases[] = {
      {u"Common", u"TryNo", "12"},
      {u"COMMON", u"tryno", "12"},  // the first section of the name wins
      {u"Common", u"Url", "http://a/ b"},
      {u"Common", u"Single", "x"},
      {u"Common", u"Half", "\"open"},
      {u"Common", u"Empty", ""},
      {u"other", u"KEY", "in other"},
      {u"Common", u"Missing", "dflt"},
      {u"Nope", u"TryNo", "dflt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(String(c.section, c.key, file)), c.value) << Utf16ToUtf8(c.key);
  }
  EXPECT_EQ(GetPrivateProfileIntW(u"Common", u"TryNo", 0, file), 12u);
  EXPECT_EQ(static_cast<int>(GetPrivateProfileIntW(u"Common", u"Neg", 5, file)), -1);
  EXPECT_EQ(GetPrivateProfileIntW(u"Common", u"Text", 5, file), 0u);
  EXPECT_EQ(GetPrivateProfileIntW(u"Common", u"Mixed", 5, file), 42u);
  EXPECT_EQ(GetPrivateProfileIntW(u"Common", u"Empty", 5, file), 0u);
  EXPECT_EQ(static_cast<int>(GetPrivateProfileIntW(u"common", u"group", -1, file)), -1);
  EXPECT_EQ(static_cast<int>(GetPrivateProfileIntW(u"common", u"group", -1, u"C:\\absent.dat")),
            -1);
  // The default loses its trailing blanks; a missing file gives it too.
  EXPECT_EQ(Utf16ToUtf8(String(u"Common", u"Missing", file, u"d  ")), "d");
  EXPECT_EQ(Utf16ToUtf8(String(u"Common", u"TryNo", u"C:\\absent.ini", nullptr)), "");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ProfileTest, BufferLimitsAndLists) {
  Put("t.ini", "[s]\r\nname=abcdef\r\nk2=v\r\n[t]\r\n");
  const char16_t* file = u"C:\\t.ini";
  DWORD n = 0;
  EXPECT_EQ(Utf16ToUtf8(String(u"s", u"name", file, u"", 4, &n)), "abc");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(Utf16ToUtf8(String(u"s", u"name", file, u"", 7, &n)), "abcdef");
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(GetPrivateProfileStringW(u"s", u"name", u"", nullptr, 0, file), 0u);

  std::u16string keys = String(u"s", nullptr, file, u"", 64, &n);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(keys, std::u16string(u"name\0k2\0", 8));
  std::u16string sections = String(nullptr, nullptr, file, u"", 64, &n);
  EXPECT_EQ(sections, std::u16string(u"s\0t\0", 4));
  // A list that does not fit is cut and doubly terminated; the result is size - 2.
  std::u16string buffer(6, u'#');
  n = GetPrivateProfileStringW(u"s", nullptr, u"", buffer.data(), 6, file);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(buffer, std::u16string(u"name\0\0", 6));
  EXPECT_EQ(String(u"t", nullptr, file, u"", 8, &n), u"");
  EXPECT_EQ(n, 0u);
}

TEST_F(ProfileTest, EncodingsAndTheWindowsFolder) {
  Put("ansi.ini", "[s]\r\nname=\xD6\xD0\xCE\xC4\r\n");  // GBK in the machine's code page 936
  EXPECT_EQ(String(u"s", u"name", u"C:\\ansi.ini"), u"\u4E2D\u6587");
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : std::u16string(u"[S]\r\nNAME=\u00E9t\u00E9\r\n")) {
    utf16.push_back(static_cast<char>(c & 0xFF));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  Put("wide.ini", utf16);
  EXPECT_EQ(String(u"s", u"name", u"C:\\wide.ini"), u"\u00E9t\u00E9");
  Put("utf8.ini", "\xEF\xBB\xBF[s]\nname=\xE2\x82\xAC\n");
  EXPECT_EQ(String(u"s", u"name", u"C:\\utf8.ini"), u"\u20AC");
  // A bare file name is looked for in the Windows folder.
  std::filesystem::create_directories(C("Windows"));
  Put("Windows/app.ini", "[s]\nk=in windows\n");
  EXPECT_EQ(Utf16ToUtf8(String(u"s", u"k", u"app.ini")), "in windows");
}

}  // namespace
