// The statistics stand-in on its own: its export, the initialisation it accepts and what it
// journals.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tally_journal.h"
#include "support/temp_prefix.h"
#include "usage/tally_interfaces.h"

namespace {

class StandInTest : public rctest::PrefixTest {
 protected:
  void SetUp() override {
    m_folder = m_prefix.DriveC() + "stats";
    ASSERT_TRUE(rctest::CopyBuiltFile("rtally.dll", m_folder + "/rtally.dll"));
    m_library = dlopen((m_folder + "/rtally.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_library, nullptr) << dlerror();
    m_export = reinterpret_cast<GetExportInterfaceFn>(dlsym(m_library, kTallyExportName));
    ASSERT_NE(m_export, nullptr);
  }

  std::string m_folder;
  void* m_library = nullptr;
  GetExportInterfaceFn m_export = nullptr;
};

TEST_F(StandInTest, AnswersOnlyItsTwoIdentifiers) {
  EXPECT_EQ(m_export(nullptr), nullptr);
  EXPECT_EQ(m_export(u""), nullptr);
  EXPECT_EQ(m_export(u"77BAE568-3797-420f-BC48-E9549ACCD89D"), nullptr);
  // Each answer is given back through its own interface.
  auto* record = static_cast<ITallyRecord*>(m_export(kTallyRecordIid));
  ASSERT_NE(record, nullptr);
  record->Release();
  auto* notify = static_cast<ITallyNotify*>(m_export(kTallyNotifyIid));
  ASSERT_NE(notify, nullptr);
  notify->Release();
}

TEST_F(StandInTest, InitNeedsTheThreeDataFilesInOrder) {
  struct InitCase {
    const char16_t* fmt;
    const char16_t* ctrl;
    const char16_t* comm;
    int32_t accepted;
  };
  const InitCase cases[] = {
      {u"C:\\p\\rfmt.dat", u"C:\\p\\rctrl.dat", u"C:\\p\\rcomm.dat", 1},
      {u"C:\\p\\RFMT.DAT", u"C:/p/rctrl.dat", u"C:\\p\\rcomm.dat", 1},
      {u"C:\\p\\rctrl.dat", u"C:\\p\\rfmt.dat", u"C:\\p\\rcomm.dat", 0},
      {u"C:\\p\\rfmt.dat", u"C:\\p\\rctrl.dat", nullptr, 0},
      {u"C:\\p\\rfmt.dat", u"", u"C:\\p\\rcomm.dat", 0},
      {u"rfmt.dat", u"rctrl.dat", u"rcomm.dat", 0},
      {u"C:\\p\\xrfmt.dat", u"C:\\p\\rctrl.dat", u"C:\\p\\rcomm.dat", 0},
  };
  for (const InitCase& c : cases) {
    auto* record = static_cast<ITallyRecord*>(m_export(kTallyRecordIid));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Init(c.fmt, c.ctrl, c.comm) != 0, c.accepted != 0);
    record->Release();
  }
}

TEST_F(StandInTest, JournalsOnlyNamedRecordsOfAnInitialisedInterface) {
  auto* record = static_cast<ITallyRecord*>(m_export(kTallyRecordIid));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->SetRecordName("early"), 0);
  EXPECT_EQ(record->Submit(0), 0) << "not initialised";
  ASSERT_NE(record->Init(u"C:\\p\\rfmt.dat", u"C:\\p\\rctrl.dat", u"C:\\p\\rcomm.dat"), 0);
  record->AddInt("n", 1);
  EXPECT_EQ(record->Submit(0), 0) << "no record name";
  record->AddInt("a", 1);
  record->AddString("b", u"x");
  record->AddInt("a", 2);  // replaced in its place
  record->SetRecordName("r");
  EXPECT_NE(record->Submit(0), 0);
  record->SetRecordName("empty");
  EXPECT_NE(record->Submit(0), 0) << "a submitted record starts anew";
  record->Release();
  EXPECT_EQ(rctest::ReadTallyJournal(m_folder),
            (std::vector<std::string>{"{\"record\": \"r\", \"fields\": {\"a\": 2, \"b\": \"x\"}}",
                                      "{\"record\": \"empty\", \"fields\": {}}"}));
}

}  // namespace
