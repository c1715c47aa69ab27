#include "util/path_util.h"

#include <gtest/gtest.h>

#include "support/temp_prefix.h"
#include "win/emu/module.h"
#include "win/text.h"

namespace {

using win::Utf16ToUtf8;

// Each in-place helper applied to one input.
struct InPlaceCase {
  void (*apply)(std::u16string&);
  const char* name;
  std::u16string input, expected;
};

TEST(PathUtilTest, InPlaceHelpers) {
  const InPlaceCase cases[] = {
      {NormalizeSeparators, "Normalize", u"C://dir\\\\\\sub/", u"C:\\dir\\sub\\"},
      {NormalizeSeparators, "Normalize", u"\\\\server\\share", u"\\server\\share"},
      {NormalizeSeparators, "Normalize", u"a/b/c", u"a\\b\\c"},
      {NormalizeSeparators, "Normalize", u"", u""},
      {EnsureTrailingSeparator, "Ensure", u"", u""},
      {EnsureTrailingSeparator, "Ensure", u"C:\\dir", u"C:\\dir\\"},
      {EnsureTrailingSeparator, "Ensure", u"C:\\dir/", u"C:\\dir/"},
      {EnsureTrailingSeparator, "Ensure", u"C:\\dir\\", u"C:\\dir\\"},
      {AppendMissingSeparator, "Append", u"", u"\\"},
      {AppendMissingSeparator, "Append", u"C:\\dir", u"C:\\dir\\"},
      {AppendMissingSeparator, "Append", u"dir/", u"dir/"},
      {StripLastComponent, "Strip", u"C:\\dir\\file.txt", u"C:\\dir"},
      {StripLastComponent, "Strip", u"C:\\dir\\", u"C:\\dir"},
      {StripLastComponent, "Strip", u"C:\\", u"C:"},
      {StripLastComponent, "Strip", u"file.txt", u""},
      {StripLastComponent, "Strip", u"a/b/c", u""},  // slashes are not looked at
      {StripLastComponent, "Strip", u"a\\b/c", u"a"},
  };
  for (const auto& c : cases) {
    std::u16string s = c.input;
    c.apply(s);
    EXPECT_EQ(Utf16ToUtf8(s), Utf16ToUtf8(c.expected))
        << c.name << " of '" << Utf16ToUtf8(c.input) << "'";
  }
}

TEST(PathUtilTest, GetDirectoryPart) {
  const struct {
    std::u16string input, expected;
  } cases[] = {
      {u"file.txt", u""},  {u"a/b\\c", u"a/b\\"},
      {u"a\\b/c", u"a\\"},  // a backslash anywhere wins over slashes
      {u"a/b/c", u"a/b/"}, {u"C:\\dir\\", u"C:\\dir\\"},
      {u"", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utf16ToUtf8(GetDirectoryPart(c.input)), Utf16ToUtf8(c.expected));
}

class ModulePathTest : public rctest::PrefixTest {
 protected:
  void TearDown() override { win::ClearModulePathOverrides(); }
};

TEST_F(ModulePathTest, ModulePathAndFolder) {
  // The test program itself lies outside the prefix: a Z: path ending in its own name.
  std::u16string self = GetModulePath(nullptr);
  ASSERT_GE(self.size(), 3u);
  EXPECT_EQ(Utf16ToUtf8(self.substr(0, 3)), "Z:\\");
  EXPECT_EQ(Utf16ToUtf8(self.substr(self.rfind(u'\\') + 1)), "util_path_util_test");
  EXPECT_EQ(GetModuleDirectory(nullptr), self.substr(0, self.rfind(u'\\') + 1));

  win::SetModulePathOverride(nullptr, m_prefix.DriveC() + "Program Files/pocketdock/host.exe");
  EXPECT_EQ(Utf16ToUtf8(GetModulePath(nullptr)), "C:\\Program Files\\pocketdock\\host.exe");
  EXPECT_EQ(Utf16ToUtf8(GetModuleDirectory(nullptr)), "C:\\Program Files\\pocketdock\\");
  // A path that does not fit the 260-character buffer is cut, as the buffer is.
  win::SetModulePathOverride(nullptr, m_prefix.DriveC() + std::string(300, 'x'));
  EXPECT_EQ(GetModulePath(nullptr).size(), win::MAX_PATH - 1);
  // An unknown module has no path.
  int local = 0;
  EXPECT_TRUE(GetModulePath(reinterpret_cast<win::HMODULE>(&local)).empty());
  EXPECT_TRUE(GetModuleDirectory(reinterpret_cast<win::HMODULE>(&local)).empty());
}

}  // namespace
