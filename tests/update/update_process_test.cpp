// The argument texts of the progress events the update object passes to the host's callback.
#include "update/update_process.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressEventTest, ArgumentTextsCarryTheNameUnchanged) {
  EXPECT_EQ(DownloadFileBeginArgument(u"bin\\a.dll", 1024),
            u"filename=\"bin\\a.dll\"&size=\"1024\"");
  EXPECT_EQ(DownloadFileEndArgument(u"a&b=\"c\".dll", -1),
            u"filename=\"a&b=\"c\".dll\"&result=\"-1\"");
  EXPECT_EQ(UpdateFileBeginArgument(u""), u"filename=\"\"");
  EXPECT_EQ(UpdateFileEndArgument(u"x", 5), u"filename=\"x\"&result=\"5\"");
}

}  // namespace
