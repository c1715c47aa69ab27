#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_prefix.h"
#include "win/emu/prefix.h"
#include "win/registry.h"

using namespace win;

namespace {

// Runs "winprefix reg ARGS..." on the test's prefix (each argument single-quoted), with input
// fed to its standard input; returns the exit status, stdout and stderr together in *out.
int Reg(const std::vector<std::string>& args, std::string* out = nullptr,
        const std::string& input = "") {
  std::string line = "printf '" + input + "' | " + rctest::BuildPath("bin/winprefix") + " reg";
  for (const auto& a : args) line += " '" + a + "'";
  std::string text;
  int rc = rctest::RunCommand(line + " 2>&1", &text);
  if (out) *out = text;
  return rc;
}

const char kMissing[] =
    "ERROR: The system was unable to find the specified registry key or value.\n";

class WinprefixReg : public rctest::PrefixTest {};

TEST_F(WinprefixReg, AddsEveryTypeAndQueriesLikeRegExe) {
  const std::vector<std::vector<std::string>> adds = {
      {"add", "HKCU\\Software\\T", "/v", "Name", "/d", "hello world", "/f"},
      {"add", "HKCU\\Software\\T", "/v", "Num", "/t", "REG_DWORD", "/d", "0x1f"},
      {"add", "HKCU\\Software\\T", "/v", "Big", "/t", "REG_QWORD", "/d", "4294967296"},
      {"add", "HKCU\\Software\\T", "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%TEMP%\\x"},
      {"add", "HKCU\\Software\\T", "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b"},
      {"add", "HKCU\\Software\\T", "/v", "Csv", "/t", "REG_MULTI_SZ", "/s", ",", "/d", "x,y"},
      {"add", "HKCU\\Software\\T", "/v", "Bin", "/t", "REG_BINARY", "/d", "0aff"},
      {"add", "HKCU\\Software\\T", "/ve", "/d", "default"},
      {"add", "HKEY_CURRENT_USER\\Software\\T\\Sub"},
  };
  for (const auto& a : adds) {
    std::string out;
    ASSERT_EQ(Reg(a, &out), 0) << a[3] << ": " << out;
    EXPECT_EQ(out, "The operation completed successfully.\n");
  }
  std::string out;
  ASSERT_EQ(Reg({"query", "hkcu\\Software\\T"}, &out), 0);
  EXPECT_EQ(out,
            "\n"
            "HKEY_CURRENT_USER\\Software\\T\n"
            "    Name    REG_SZ    hello world\n"
            "    Num    REG_DWORD    0x1f\n"
            "    Big    REG_QWORD    0x100000000\n"
            "    Path    REG_EXPAND_SZ    %TEMP%\\x\n"
            "    List    REG_MULTI_SZ    a\\0b\n"
            "    Csv    REG_MULTI_SZ    x\\0y\n"
            "    Bin    REG_BINARY    0AFF\n"
            "    (Default)    REG_SZ    default\n"
            "\n"
            "HKEY_CURRENT_USER\\Software\\T\\Sub\n");

  // What the tool stored is what the API reads.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\T", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0, num = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key, u"num", nullptr, &type, reinterpret_cast<BYTE*>(&num), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(num, 0x1fu);
  char16_t list[16] = {};
  size = sizeof list;
  EXPECT_EQ(RegQueryValueExW(key, u"List", nullptr, &type, reinterpret_cast<BYTE*>(list), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(list, size / 2), std::u16string(u"a\0b\0\0", 5));
  RegCloseKey(key);

  ASSERT_EQ(Reg({"query", "HKCU\\Software\\T", "/v", "NUM"}, &out), 0);
  EXPECT_EQ(out, "\nHKEY_CURRENT_USER\\Software\\T\n    Num    REG_DWORD    0x1f\n\n");
  ASSERT_EQ(Reg({"query", "HKCU\\Software\\T\\Sub", "/ve"}, &out), 0);
  EXPECT_EQ(
      out, "\nHKEY_CURRENT_USER\\Software\\T\\Sub\n    (Default)    REG_SZ    (value not set)\n\n");
  ASSERT_EQ(Reg({"query", "HKCU\\Software", "/s", "/v", "Name"}, &out), 0);
  EXPECT_EQ(out,
            "\nHKEY_CURRENT_USER\\Software\\T\n    Name    REG_SZ    hello world\nEnd of search: 1 "
            "match(es) found.\n");
}

TEST_F(WinprefixReg, MissingKeysValuesAndBadUsage) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* out;  // exact, or null for "any"
  };
  ASSERT_EQ(Reg({"add", "HKCU\\Software\\T", "/v", "v", "/d", "1"}), 0);
  const Case cases[] = {
      {{"query", "HKCU\\Software\\Nope"}, 1, kMissing},
      {{"query", "HKCU\\Software\\T", "/v", "nope"}, 1, kMissing},
      {{"delete", "HKCU\\Software\\Nope", "/f"}, 1, kMissing},
      {{"delete", "HKCU\\Software\\T", "/v", "nope", "/f"}, 1, kMissing},
      {{"query", "HKXX\\Software"}, 2, nullptr},
      {{"query"}, 2, nullptr},
      {{"frobnicate", "HKCU"}, 2, nullptr},
      {{"add", "HKCU\\Software\\T", "/v", "n", "/t", "REG_DWORD", "/d", "12x"}, 2, nullptr},
      {{"add", "HKCU\\Software\\T", "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"}, 2, nullptr},
      {{"add", "HKCU\\Software\\T", "/v", "n", "/t", "REG_BINARY", "/d", "abc"}, 2, nullptr},
      {{"add", "HKCU\\Software\\T", "/t", "REG_SZ"}, 2, nullptr},
      {{"delete", "HKCU", "/f"}, 2, nullptr},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Reg(c.args, &out), c.rc)
        << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << ": " << out;
    if (c.out) {
      EXPECT_EQ(out, c.out);
    }
  }
  std::string help;
  EXPECT_EQ(Reg({"--help"}, &help), 0);
  EXPECT_NE(help.find("/reg:64"), std::string::npos);
}

TEST_F(WinprefixReg, SeesTheSixtyFourBitViewUnlessAskedForTheOther) {
  ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Velbrook", "/v", "view", "/d", "64", "/f"}), 0);
  ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Velbrook", "/v", "view", "/d", "32", "/f", "/reg:32"}), 0);
  std::string out;
  ASSERT_EQ(Reg({"query", "HKLM\\SOFTWARE\\Velbrook", "/v", "view"}, &out), 0);
  EXPECT_NE(out.find("REG_SZ    64"), std::string::npos) << out;
  ASSERT_EQ(Reg({"query", "HKLM\\SOFTWARE\\WOW6432Node\\Velbrook", "/v", "view"}, &out), 0);
  EXPECT_NE(out.find("REG_SZ    32"), std::string::npos) << out;

  // The library's default view is the one /reg:32 names.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char16_t text[8] = {};
  DWORD size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(key, u"view", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"32");
  RegCloseKey(key);

  ASSERT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\Velbrook", "/f", "/reg:32"}), 0);
  EXPECT_EQ(Reg({"query", "HKLM\\SOFTWARE\\Velbrook", "/reg:32"}), 1);
  EXPECT_EQ(Reg({"query", "HKLM\\SOFTWARE\\Velbrook"}), 0) << "the 64-bit key stays";
}

TEST_F(WinprefixReg, DeleteAsksUnlessForcedAndObeysRights) {
  ASSERT_EQ(Reg({"add", "HKCU\\Software\\D\\Deep\\Deeper", "/v", "a", "/d", "1"}), 0);
  ASSERT_EQ(Reg({"add", "HKCU\\Software\\D", "/v", "b", "/d", "2"}), 0);
  ASSERT_EQ(Reg({"add", "HKCU\\Software\\D", "/v", "c", "/d", "3"}), 0);
  std::string out;
  EXPECT_EQ(Reg({"delete", "HKCU\\Software\\D", "/v", "b"}, &out, "n\\n"), 1);
  EXPECT_EQ(Reg({"query", "HKCU\\Software\\D", "/v", "b"}), 0) << "a 'no' keeps the value";
  EXPECT_EQ(Reg({"delete", "HKCU\\Software\\D", "/v", "b"}, &out, "yes\\n"), 0) << out;
  EXPECT_EQ(Reg({"query", "HKCU\\Software\\D", "/v", "b"}), 1);
  EXPECT_EQ(Reg({"delete", "HKCU\\Software\\D", "/va", "/f"}), 0);
  EXPECT_EQ(Reg({"query", "HKCU\\Software\\D", "/v", "c"}), 1);
  EXPECT_EQ(Reg({"delete", "HKCU\\Software\\D"}, &out, ""), 1) << "no answer is no";
  EXPECT_EQ(Reg({"delete", "HKCU\\Software\\D", "/f"}), 0);
  EXPECT_EQ(Reg({"query", "HKCU\\Software\\D\\Deep\\Deeper"}), 1) << "the whole tree went";

  MachineFacts facts = Facts();
  facts.elevated = false;
  ASSERT_TRUE(SetFacts(facts));
  EXPECT_EQ(Reg({"add", "HKLM\\SOFTWARE\\X", "/f"}, &out), 1);
  EXPECT_EQ(out, "ERROR: Access is denied.\n");
  EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\Microsoft", "/f"}, &out), 1);
  EXPECT_EQ(out, "ERROR: Access is denied.\n");
  EXPECT_EQ(Reg({"add", "HKCU\\Software\\Mine", "/f"}), 0);
}

}  // namespace
