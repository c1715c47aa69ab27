// Named events across processes: shared state, lifetime tied to the holders, names, rights.
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"
#include "support/temp_prefix.h"
#include "win/emu/sync.h"
#include "win/mapping.h"
#include "win/security.h"
#include "win/text.h"

namespace {

using namespace win;
using rctest::ChildProcess;

// Drives named events from several processes at once: helper processes create, hold or wait on an
// event while the test process opens, sets, resets and inspects it by name. Helpers report on a
// line that the test reads before it acts, so start-up needs no fixed delay. These two constants
// spell one name, in UTF-16 for the calls made here and in UTF-8 for the helpers' arguments, and
// must change together.
constexpr const char16_t* kName = u"Global\\{4BB950AE-D4C5-4fd4-9294-402266886DBD}";
constexpr const char* kNameUtf8 = "Global\\{4BB950AE-D4C5-4fd4-9294-402266886DBD}";

class NamedEventTest : public rctest::PrefixTest {
 protected:
  // Starts a helper that creates and holds the event; ASSERTs that it reports ERROR_SUCCESS.
  std::unique_ptr<ChildProcess> Hold(const char* kind, const char* initial,
                                     const char* acl = nullptr, const char* name = kNameUtf8) {
    std::vector<std::string> args{"event", name, kind, initial};
    if (acl) args.push_back(acl);
    auto child = std::make_unique<ChildProcess>("rc_helper_kernel_objects", args);
    // Blocks until the helper has reported, so the event exists once this returns. A fatal gtest
    // assertion needs a void function; this one returns a pointer, so a mismatch is recorded and
    // the child still handed back.
    EXPECT_EQ(child->ReadLine(), "ready 0");
    return child;
  }
};

TEST_F(NamedEventTest, StateIsSharedWithTheProcessThatCreatedIt) {
  // Must stay in scope for the whole test: the event lives only as long as something holds it.
  auto holder = Hold("manual", "0");
  HANDLE h = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kName);
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

  // A waiter in a third process is woken by a SetEvent from here.
  ChildProcess waiter("rc_helper_kernel_objects", {"wait", kNameUtf8, "60000"});
  // The line can only be written before the waiter blocks, so SetEvent may come first. That is
  // harmless here, as a manual-reset event stays signalled until ResetEvent.
  ASSERT_EQ(waiter.ReadLine(), "waiting");
  ASSERT_TRUE(SetEvent(h));
  EXPECT_EQ(waiter.Wait(), 0);

  NamedEventInfo info;
  ASSERT_TRUE(InspectNamedEvent(kName, &info));
  // Still signalled although a waiter was released: manual reset means a wait consumes nothing.
  EXPECT_TRUE(info.exists && info.isEvent && info.manualReset && info.signalled);
  ASSERT_TRUE(ResetEvent(h));
  ASSERT_TRUE(InspectNamedEvent(kName, &info));
  EXPECT_FALSE(info.signalled);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(NamedEventTest, CreatingAnExistingEventOpensItAndSaysSo) {
  auto holder = Hold("auto", "1");
  // The creation's own type and state are ignored: the event stays auto-reset and signalled.
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, kName);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The creation asked for the opposite of what the holder made, so these two waits tell which
  // won: its unsignalled state would time out here, and its manual reset would let the second wait
  // succeed.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);  // the first wait took the signal
  CloseHandle(h);

  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, u"Local\\another");
  ASSERT_NE(fresh, nullptr);
  // Success has to write the last error too, because it is all that tells a caller a new event
  // from an existing one.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(fresh);
}

TEST_F(NamedEventTest, AutoResetReleasesOneWaiterPerSet) {
  auto holder = Hold("auto", "0");
  ChildProcess first("rc_helper_kernel_objects", {"wait", kNameUtf8, "60000"});
  ChildProcess second("rc_helper_kernel_objects", {"wait", kNameUtf8, "60000"});
  ASSERT_EQ(first.ReadLine(), "waiting");
  ASSERT_EQ(second.ReadLine(), "waiting");
  HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, kName);
  ASSERT_NE(h, nullptr);

  ASSERT_TRUE(SetEvent(h));
  // One waiter takes the signal and ends; the event is left reset, so the other sleeps on.
  int ended = 0;
  // Either child may end first, so both are polled without blocking. A successful waitpid also
  // reaps the child, which the check after the loop relies on.
  while (ended == 0) {
    if (::waitpid(first.Pid(), nullptr, WNOHANG) == first.Pid() ||
        ::waitpid(second.Pid(), nullptr, WNOHANG) == second.Pid()) {
      ended = 1;
    } else {
      Sleep(5);
    }
  }
  NamedEventInfo info;
  ASSERT_TRUE(InspectNamedEvent(kName, &info));
  EXPECT_FALSE(info.signalled);
  // Nonzero means ended: the child reaped in the loop now gives -1, one that ended since gives its
  // pid, and one still running gives 0. If first was reaped and second sleeps on, this yields true
  // and the next line false.
  bool firstDone = ::waitpid(first.Pid(), nullptr, WNOHANG) != 0;
  bool secondDone = ::waitpid(second.Pid(), nullptr, WNOHANG) != 0;
  EXPECT_NE(firstDone, secondDone) << "exactly one waiter may have been released";

  ASSERT_TRUE(SetEvent(h));  // releases the other
  ChildProcess& other = firstDone ? second : first;
  EXPECT_EQ(other.Wait(), 0);
  CloseHandle(h);
}

TEST_F(NamedEventTest, EventIsGoneWhenItsOnlyHolderIsKilled) {
  auto holder = Hold("manual", "1");
  NamedEventInfo info;
  ASSERT_TRUE(InspectNamedEvent(kName, &info));
  EXPECT_TRUE(info.exists);

  holder->Kill();
  holder->Wait();
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, kName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Inspecting a missing event still succeeds; absence is reported through info.exists, not the
  // return value.
  ASSERT_TRUE(InspectNamedEvent(kName, &info));
  EXPECT_FALSE(info.exists);

  // A new creation starts from its own state, not the dead one's.
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, kName);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
}

TEST_F(NamedEventTest, EventIsGoneAfterTheLastHandleCloses) {
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, u"guard");
  HANDLE b = OpenEventW(SYNCHRONIZE, FALSE, u"guard");
  ASSERT_TRUE(a && b);
  CloseHandle(a);
  // No helper here: two handles in one process each keep the event alive, and its state outlasts
  // the handle that created it.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // b still holds it
  CloseHandle(b);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"guard"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedEventTest, NamesAndTheirErrors) {
  // This event and the mapping below stay open until the end of the test, since the table's
  // expected results depend on both names being taken.
  HANDLE bare = CreateEventW(nullptr, TRUE, FALSE, u"Name");
  ASSERT_NE(bare, nullptr);
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Global\\Taken");
  ASSERT_NE(mapping, nullptr);

  struct Case {
    const char16_t* name;
    DWORD error;  // of OpenEventW(SYNCHRONIZE)
  } cases[] = {
      {u"Local\\Name", ERROR_SUCCESS},           // bare names live in the Local namespace
      {u"Global\\Name", ERROR_FILE_NOT_FOUND},   // Global is a namespace of its own
      {u"name", ERROR_FILE_NOT_FOUND},           // names are case-sensitive
      {u"Global\\Taken", ERROR_INVALID_HANDLE},  // a mapping, not an event
      {u"Global\\a\\b", ERROR_PATH_NOT_FOUND},  {u"", ERROR_INVALID_PARAMETER},
      {nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // A value no case expects, so a call that leaves the last error untouched is caught, even when
    // it succeeds.
    SetLastError(12345);
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, c.name);
    EXPECT_EQ(h != nullptr, c.error == ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), c.error) << (c.name ? win::Utf16ToUtf8(c.name) : "(null)");
    if (h) CloseHandle(h);
  }
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Taken"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // One character past MAX_PATH: 261 units.
  std::u16string tooLong(MAX_PATH + 1, u'x');
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, tooLong.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  // Only 110 UTF-16 units, so within MAX_PATH, but 307 bytes in UTF-8 after the prefix, more than
  // the 255 bytes Linux file systems commonly allow for a file name.
  std::u16string wide =
      u"Global\\事件-" + std::u16string(100, u'名');  // stored under a hashed file name
  HANDLE w = CreateEventW(nullptr, FALSE, FALSE, wide.c_str());
  ASSERT_NE(w, nullptr);
  HANDLE w2 = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide.c_str());
  ASSERT_NE(w2, nullptr);
  // Set through one handle and seen through the other, which shows both calls resolved the long
  // name to the same event.
  ASSERT_TRUE(SetEvent(w2));
  EXPECT_EQ(WaitForSingleObject(w, 0), WAIT_OBJECT_0);
  for (HANDLE h : {bare, mapping, w, w2}) CloseHandle(h);
}

TEST_F(NamedEventTest, DescriptorIsKeptAndDecidesWhoMayOpen) {
  auto open = Hold("manual", "0", "nullacl");
  NamedEventInfo info;
  ASSERT_TRUE(InspectNamedEvent(kName, &info));
  EXPECT_TRUE(info.hasDescriptor);
  EXPECT_EQ(info.descriptorText, "D:NO_ACCESS_CONTROL");
  HANDLE any = OpenEventW(EVENT_ALL_ACCESS, FALSE, kName);
  EXPECT_NE(any, nullptr);
  CloseHandle(any);

  auto restricted = Hold("manual", "0", "syncacl", "Global\\restricted");
  ASSERT_TRUE(InspectNamedEvent(u"Global\\restricted", &info));
  // 0x100000 is SYNCHRONIZE, the one right this entry allows. The match stops before the trustee,
  // which may vary.
  EXPECT_NE(info.descriptorText.find("(A;;0x100000;;;"), std::string::npos) << info.descriptorText;
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\restricted"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Creating over an existing event asks for full access to it, so the descriptor refuses this
  // too, instead of yielding a handle with ERROR_ALREADY_EXISTS.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\restricted"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE sync = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\restricted");
  ASSERT_NE(sync, nullptr);
  EXPECT_FALSE(SetEvent(sync));  // the handle has only the right it asked for
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(sync);

  // An event created without a descriptor shows none.
  HANDLE plain = CreateEventW(nullptr, TRUE, FALSE, u"plain");
  ASSERT_TRUE(InspectNamedEvent(u"plain", &info));
  EXPECT_FALSE(info.hasDescriptor);
  CloseHandle(plain);
}

}  // namespace
