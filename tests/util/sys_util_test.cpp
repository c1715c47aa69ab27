#include "util/sys_util.h"

#include <gtest/gtest.h>

#include "support/temp_prefix.h"
#include "win/emu/prefix.h"

namespace {

class SysUtilTest : public rctest::PrefixTest {};

TEST_F(SysUtilTest, VersionAndBitsFollowTheMachine) {
  const struct {
    const char* version;
    win::DWORD bits;
    bool vista, five;
  } cases[] = {
      {"5.1", 32, false, true},
      {"5.1", 64, false, true},
      {"6.1", 32, true, false},
      {"10.0", 64, true, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(win::SetFacts(rctest::MachineOf(c.version, c.bits)));
    EXPECT_EQ(IsVistaOrLater(), c.vista) << c.version;
    EXPECT_EQ(IsMajorVersion5(), c.five) << c.version;
    EXPECT_EQ(GetNativeBits(), static_cast<int32_t>(c.bits)) << c.version << " " << c.bits;
  }
}

}  // namespace
