#include "usage/version_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "support/tally_journal.h"
#include "support/temp_prefix.h"
#include "support/text.h"
#include "win/registry.h"
#include "win/text.h"

namespace {

namespace fs = std::filesystem;

using rctest::Narrow;

TEST(FileVersionText, FromTheVersionResourceOrEmpty) {
  rctest::TempPrefix prefix;
  const std::string folder = prefix.DriveC() + "files";
  ASSERT_TRUE(rctest::CopyBuiltFile("rc_helper_versioned_file", folder + "/versioned.exe"));
  std::ofstream(folder + "/plain.txt") << "no version here";
  EXPECT_EQ(Narrow(GetFileVersionText(u"C:\\files\\versioned.exe")), "2.1.3.4");
  EXPECT_EQ(Narrow(GetFileVersionText(u"C:\\files\\plain.txt")), "");
  EXPECT_EQ(Narrow(GetFileVersionText(u"C:\\files\\missing.dll")), "");
}

struct InstallPathCase {
  const char* name;
  win::DWORD type;  // 0: no value at all
  std::u16string value;
  std::u16string expected;
};
void PrintTo(const InstallPathCase& c, std::ostream* os) { *os << c.name; }

const InstallPathCase kInstallPathCases[] = {
    {"NoValue", 0, u"", u""},
    {"Empty", win::REG_SZ, u"", u""},
    {"SeparatorAppended", win::REG_SZ, u"C:\\pocketdock", u"C:\\pocketdock\\"},
    {"SlashKept", win::REG_SZ, u"C:/pocketdock/", u"C:/pocketdock/"},
    {"ExpandableTakenAsStored", win::REG_EXPAND_SZ, u"%ProgramFiles%\\pd", u"%ProgramFiles%\\pd\\"},
    {"NotAString", win::REG_BINARY, u"C:\\pocketdock", u""},
    {"LongerThan260", win::REG_SZ, u"C:\\" + std::u16string(270, u'a'), u""},
};

class InstallPathTest : public ::testing::TestWithParam<InstallPathCase> {};

TEST_P(InstallPathTest, ReadsTheProductFolder) {
  const InstallPathCase& c = GetParam();
  rctest::TempPrefix prefix;
  if (c.type != 0) {
    ASSERT_TRUE(rctest::SetInstallPath(c.value, c.type));
  }
  EXPECT_EQ(Narrow(GetInstallPath()), Narrow(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallPathTest, ::testing::ValuesIn(kInstallPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ProductCase {
  const char* name;
  bool versionedFile;    // "pdrver.dll" carries 2.1.3.4; else there is none
  const char* oldIndex;  // content of index.txt.old, or null for none
  const char* index;     // content of index.txt, or null for none
  const char* expected;
};
void PrintTo(const ProductCase& c, std::ostream* os) { *os << c.name; }

const ProductCase kProductCases[] = {
    {"OldIndexVersion", true, "[info]\r\nv=1.0.0.120315\r\n", "[info]\r\nv=9.9.9.999999\r\n",
     "2.1.3.120315"},
    {"NoIndex", true, nullptr, nullptr, "2.1.3.4"},
    {"EmptyOldValueFallsToIndex", true, "[info]\r\nv=\r\n", "[info]\r\nv=3.0.0.130000\r\n",
     "2.1.3.130000"},
    {"OnlyIndex", true, nullptr, "[Info]\r\nV=1.0.0.120316\r\n", "2.1.3.120316"},
    {"OtherSectionIgnored", true, "[main]\r\nv=1.0.0.5\r\n", nullptr, "2.1.3.4"},
    {"ShortIndexVersionWhole", true, "[info]\r\nv=42\r\n", nullptr, "2.1.3.42"},
    {"NoVersionedFile", false, nullptr, "[info]\r\nv=1.0.0.120315\r\n", "0.0.0.120315"},
    {"NothingAtAll", false, nullptr, nullptr, "0.0.0.0"},
};

class ProductVersionTest : public ::testing::TestWithParam<ProductCase> {};

TEST_P(ProductVersionTest, CombinesFileAndIndexVersions) {
  const ProductCase& c = GetParam();
  rctest::TempPrefix prefix;
  const std::string install = prefix.DriveC() + "pocketdock";
  const std::string working = install + "/rtool_update/rdownload";
  fs::create_directories(working);
  ASSERT_TRUE(rctest::SetInstallPath(u"C:\\pocketdock"));
  if (c.versionedFile) {
    ASSERT_TRUE(rctest::CopyBuiltFile("rc_helper_versioned_file", install + "/pdrver.dll"));
  }
  if (c.oldIndex != nullptr) std::ofstream(working + "/index.txt.old") << c.oldIndex;
  if (c.index != nullptr) std::ofstream(working + "/index.txt") << c.index;
  EXPECT_EQ(Narrow(GetProductVersionText()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProductVersionTest, ::testing::ValuesIn(kProductCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
