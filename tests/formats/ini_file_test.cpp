// IniFile: the line rules of the parser as a table of texts, the lookups, and Load's file and
// encoding rules on a real prefix.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "formats/ini_file.h"
#include "support/temp_prefix.h"
#include "win/text.h"

namespace {

// "[section]key=value;key=value" for every section, in the reader's order.
std::string Dump(const IniFile& ini) {
  std::string out;
  for (const auto& [section, keys] : ini.Sections()) {
    out += "[" + win::Utf16ToUtf8(section) + "]";
    for (const auto& [key, value] : keys)
      out += win::Utf16ToUtf8(key) + "=" + win::Utf16ToUtf8(value) + ";";
  }
  return out;
}

TEST(IniFile, ParseRules) {
  struct Case {
    const char16_t* text;
    int32_t result;
    const char* sections;
  } const cases[] = {
      {u"no bracket at all\nk=v\n", 0, ""},
      {u"", 0, ""},
      {u"text before\n[Info]\nKey = Value\n", 1, "[info]key=Value;"},
      {u"\uFEFF[s]\nk=v", 1, "[s]k=v;"},
      {u"[ Info ]\n a = b = c \n", 1, "[info]a=b = c;"},
      {u"[s]\nlast=no line feed", 1, "[s]last=no line feed;"},
      {u"[s]\n\nk=v\n\n\n", 1, "[s]k=v;"},
      {u"[s]\n\tk\t=\tv\t\n", 1, "[s]k\t=\tv;"},
      {u"[s]\nempty=\nk=1\nK=2", 1, "[s]empty=;k=2;"},
      {u"[s]\na=1\n=x\nb=2", 0, "[s]a=1;"},
      {u"[s]\na=1\n[]\nb=2", 0, "[s]a=1;"},
      {u"[s]\na=1\n[  ]\nb=2", 0, "[s]a=1;"},
      {u"[s]\na=1\na remark\nb=2", 0, "[s]a=1;"},
      {u"[]\nk=v", 0, ""},
      {u"[only a header]\n[s]\nk=v", 1, "[s]k=v;"},
      {u"[B]\nx=1\n[a]\ny=2\n[b]\nz=3\n[_]\nw=4", 1, "[_]w=4;[a]y=2;[b]x=1;z=3;"},
      {u"[S]\nk=1\n[s]\nk=2\nj=3", 1, "[s]j=3;k=2;"},
  };
  for (const Case& c : cases) {
    IniFile ini;
    EXPECT_EQ(ini.Parse(c.text), c.result) << win::Utf16ToUtf8(c.text);
    EXPECT_EQ(Dump(ini), c.sections) << win::Utf16ToUtf8(c.text);
  }
}

TEST(IniFile, Lookups) {
  IniFile ini;
  ASSERT_EQ(ini.Parse(u"[Index]\nCount=12abc\nEmpty=\nNeg= -7\nBig=99999999999\nName=Value Text\n"),
            1);
  const char16_t* def = u"default";
  EXPECT_EQ(ini.GetString(u"INDEX", u"name", def), std::u16string(u"Value Text"));
  EXPECT_EQ(ini.GetString(u"index", u"missing", def), def);
  EXPECT_EQ(ini.GetString(u"missing", u"name", def), def);
  const struct {
    const char16_t* key;
    int32_t value;
  } ints[] = {{u"count", 12}, {u"empty", 0},        {u"neg", -7},
              {u"name", 0},   {u"big", 2147483647}, {u"missing", 55}};
  for (const auto& i : ints)
    EXPECT_EQ(ini.GetInt(u"Index", i.key, 55), i.value) << win::Utf16ToUtf8(i.key);

  ini.SetValue(u"New", u"KEY", u"x");
  ini.SetValue(u"index", u"COUNT", u"3");
  EXPECT_EQ(ini.GetInt(u"index", u"count", 0), 3);
  EXPECT_EQ(ini.GetString(u"new", u"key", def), std::u16string(u"x"));
}

// The bytes of a literal, embedded zeros included.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

class IniLoadTest : public rctest::PrefixTest {
 protected:
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(m_prefix.DriveC() + name, std::ios::binary) << bytes;
  }
};

TEST_F(IniLoadTest, EncodingsAndFileRules) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t encoding;
    int32_t result;
    const char* sections;
  } const cases[] = {
      {"ansi.txt", "[Files]\r\nName=\xCB\xF7\xD2\xFD\r\n", IniFile::kAnsi, 1,
       "[files]name=\u7D22\u5F15;"},
      {"utf8.txt", "[Files]\nName=\xE7\xB4\xA2\n", IniFile::kUtf8, 1, "[files]name=\u7D22;"},
      {"zero.txt", Bytes("[a]\nk=v\n\0[b]\nj=w\n"), IniFile::kAnsi, 1, "[a]k=v;"},
      {"utf16.txt", Bytes("\xFF\xFE[\0s\0]\0\n\0k\0=\0\x22\x7D\0\0[\0t\0]\0"), IniFile::kUtf16, 1,
       "[s]k=\u7D22;"},
      {"unknown.txt", "[s]\nk=v\n", 4, 0, ""},
      {"two.txt", "[]", IniFile::kAnsi, 0, ""},
      {"three.txt", "[a]", IniFile::kAnsi, 1, ""},
      {"nobracket.txt", "k=v\nj=w\n", IniFile::kAnsi, 0, ""},
  };
  for (const Case& c : cases) {
    Put(c.name, c.bytes);
    IniFile ini;
    std::u16string path = u"C:\\" + win::Utf8ToUtf16(c.name);
    EXPECT_EQ(ini.Load(path.c_str(), c.encoding), c.result) << c.name;
    EXPECT_EQ(Dump(ini), c.sections) << c.name;
  }
}

TEST_F(IniLoadTest, SizeLimitsAndMissingFiles) {
  std::string body = "[s]\nk=v\n";
  Put("limit.txt", body + std::string(0x200000 - body.size(), '\n'));
  Put("over.txt", body + std::string(0x200001 - body.size(), '\n'));
  IniFile ini;
  EXPECT_EQ(ini.Load(u"C:\\limit.txt", IniFile::kAnsi), 1);
  EXPECT_EQ(Dump(ini), "[s]k=v;");
  // A failed load leaves nothing of the one before.
  EXPECT_EQ(ini.Load(u"C:\\over.txt", IniFile::kAnsi), 0);
  EXPECT_EQ(Dump(ini), "");
  EXPECT_EQ(ini.Load(u"C:\\limit.txt", IniFile::kAnsi), 1);
  EXPECT_EQ(ini.Load(u"C:\\missing.txt", IniFile::kAnsi), 0);
  EXPECT_EQ(Dump(ini), "");
  EXPECT_EQ(ini.Load(nullptr, IniFile::kAnsi), 0);
}

}  // namespace
