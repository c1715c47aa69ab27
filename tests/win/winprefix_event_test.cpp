// winprefix event: query, set and reset a named event held by another process.
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"
#include "support/temp_prefix.h"
#include "win/sync.h"

namespace {

using namespace win;

// The log writer's enable event of a process 4242.
const char* kName = "Global\\BFD88F2D-0990-4de4-AD0F-764F5894389A-4242";
const char16_t* kWideName = u"Global\\BFD88F2D-0990-4de4-AD0F-764F5894389A-4242";

std::string Event(const std::string& args, std::string* out = nullptr) {
  return std::to_string(
      rctest::RunCommand(rctest::BuildPath("bin/winprefix") + " event " + args + " 2>&1", out));
}

class WinprefixEventTest : public rctest::PrefixTest {};

TEST_F(WinprefixEventTest, QuerySetAndResetAnEventOfAnotherProcess) {
  rctest::ChildProcess holder("rc_helper_kernel_objects",
                              {"event", kName, "manual", "1", "nullacl"});
  ASSERT_EQ(holder.ReadLine(), "ready 0");
  const std::string quoted = std::string("'") + kName + "'";

  std::string out;
  ASSERT_EQ(Event("query " + quoted, &out), "0") << out;
  EXPECT_EQ(out, std::string("name: ") + kName +
                     "\nexists: yes\ntype: manual-reset event\nstate: signalled\n"
                     "descriptor: D:NO_ACCESS_CONTROL\n");

  ASSERT_EQ(Event("reset " + quoted, &out), "0") << out;
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, kWideName);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  Event("query " + quoted, &out);
  EXPECT_NE(out.find("state: not signalled"), std::string::npos) << out;

  ASSERT_EQ(Event("set " + quoted, &out), "0") << out;
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  CloseHandle(h);
}

TEST_F(WinprefixEventTest, MissingEventsAndUsage) {
  struct Case {
    std::string args;
    std::string status;
    std::string says;
  } cases[] = {
      {"query 'Global\\none'", "1", "exists: no"},
      {"set 'Global\\none'", "1", "no event of that name"},
      {"reset none", "1", "no event of that name"},
      {"query", "2", "expected query|set|reset NAME"},
      {"toggle x", "2", "unknown action"},
      {"--help", "0", "usage: winprefix event query NAME"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Event(c.args, &out), c.status) << c.args;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }
}

}  // namespace
