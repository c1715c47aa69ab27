#include "component/component_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_prefix.h"
#include "util/reg_key.h"
#include "win/text.h"

namespace {

std::vector<std::string> Narrow(const std::vector<std::u16string>& list) {
  std::vector<std::string> out;
  for (const std::u16string& item : list) out.push_back(win::Utf16ToUtf8(item));
  return out;
}

struct SplitCase {
  std::u16string text;
  std::vector<std::string> expected;
};

TEST(SplitFileList, CutsAtSpacesAndCommasWithinTheFirst99Characters) {
  const std::u16string longName(120, u'n');
  const SplitCase cases[] = {
      {u"", {}},
      {u" ,, ,", {}},
      {u"a.dll", {"a.dll"}},
      {u"a.dll,b.dll", {"a.dll", "b.dll"}},
      {u",  a.dll ,,b.dll  c\\d.dll,", {"a.dll", "b.dll", "c\\d.dll"}},
      {u"a\tb;c", {"a\tb;c"}},  // only spaces and commas separate
      {longName, {std::string(99, 'n')}},
      {std::u16string(98, u' ') + u"ab", {"a"}},
      {std::u16string(99, u',') + u"ab", {}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(Narrow(RComponent::SplitFileList(c.text)), c.expected) << win::Utf16ToUtf8(c.text);
  }
}

TEST(ComponentKey, NamesTheIdInSignedDecimal) {
  EXPECT_EQ(win::Utf16ToUtf8(RComponent::ComponentKey(65536)),
            "SOFTWARE\\Velbrook\\pocketdock\\componnent\\65536");
  EXPECT_EQ(win::Utf16ToUtf8(RComponent::ComponentKey(-1)),
            "SOFTWARE\\Velbrook\\pocketdock\\componnent\\-1");
  EXPECT_EQ(win::Utf16ToUtf8(RComponent::ComponentKey(INT32_MIN)),
            "SOFTWARE\\Velbrook\\pocketdock\\componnent\\-2147483648");
}

class ListSubkeysTest : public rctest::PrefixTest {};

TEST_F(ListSubkeysTest, ListsEveryChildOrNothing) {
  EXPECT_TRUE(RComponent::ListSubkeys(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Absent").empty());
  RRegKey key;
  ASSERT_TRUE(key.Create(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Parent"));
  EXPECT_TRUE(RComponent::ListSubkeys(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Parent").empty());
  for (const char16_t* child : {u"SOFTWARE\\Parent\\7", u"SOFTWARE\\Parent\\a much longer name",
                                u"SOFTWARE\\Parent\\-1", u"SOFTWARE\\Parent\\7\\grandchild"}) {
    ASSERT_TRUE(key.Create(win::HKEY_LOCAL_MACHINE, child));
  }
  std::vector<std::string> names =
      Narrow(RComponent::ListSubkeys(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Parent"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"-1", "7", "a much longer name"}));
}

}  // namespace
