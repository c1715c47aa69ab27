#include "usage/tally_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tally_journal.h"
#include "support/temp_prefix.h"
#include "win/emu/module.h"
#include "win/mapping.h"
#include "win/sync.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The stand-in statistics library installed in C:\pocketdock, and this test program posing as
// the component library in that folder (so the data files are looked for there).
class TallyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_install = m_prefix.DriveC() + "pocketdock";
    ASSERT_TRUE(rctest::CopyBuiltFile("rtally.dll", m_install + "/rtally.dll"));
    ASSERT_TRUE(rctest::SetInstallPath(u"C:\\pocketdock\\"));
    win::SetModulePathOverride(win::ThisModule(), m_install + "/rcomponent.dll");
  }
  void TearDown() override { win::ClearModulePathOverrides(); }

  std::vector<std::string> Journal() const { return rctest::ReadTallyJournal(m_install); }

  rctest::TempPrefix m_prefix;
  std::string m_install;
};

TEST_F(TallyClientTest, SubmitsFieldsInTheirOrderWithTrigger) {
  {
    RTallyClientWrap client;
    ASSERT_TRUE(client.IsBound());
    EXPECT_NE(client.AddString("text", u"say \"hi\" \\ \u4e2d\u6587"), 0);
    EXPECT_NE(client.AddInt("count", -3), 0);
    EXPECT_NE(client.SetRecordName("sample"), 0);
    EXPECT_NE(client.Submit(), 0);
  }
  EXPECT_EQ(Journal(), std::vector<std::string>{
                           "{\"record\": \"sample\", \"fields\": {\"text\": \"say \\\"hi\\\" \\\\ "
                           "\xe4\xb8\xad\xe6\x96\x87\", \"count\": -3, \"trigger\": 0}}"});
}

TEST_F(TallyClientTest, NotifierPassesNamesOnTheirOwn) {
  {
    RTallyNotifier notifier;
    ASSERT_TRUE(notifier.IsBound());
    EXPECT_NE(notifier.Report("first"), 0);
    EXPECT_NE(notifier.Report("second"), 0);
  }
  EXPECT_EQ(Journal(),
            (std::vector<std::string>{"{\"notify\": \"first\"}", "{\"notify\": \"second\"}"}));
}

TEST_F(TallyClientTest, RefusedInitialisationLeavesClientsDoingNothing) {
  std::ofstream(m_install + "/rtally.refuse") << "";
  RTallyClientWrap client;
  RTallyNotifier notifier;
  EXPECT_FALSE(client.IsBound());
  EXPECT_FALSE(notifier.IsBound());
  EXPECT_EQ(client.AddString("a", u"b"), 0);
  EXPECT_EQ(client.AddInt("a", 1), 0);
  EXPECT_EQ(client.SetRecordName("r"), 0);
  EXPECT_EQ(client.Submit(), 0);
  EXPECT_EQ(notifier.Report("n"), 0);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(TallyClientTest, AnAlreadyLoadedLibraryComesFirst) {
  const std::string other = m_prefix.DriveC() + "other";
  ASSERT_TRUE(rctest::CopyBuiltFile("rtally.dll", other + "/rtally.dll"));
  ASSERT_NE(win::LoadLibraryW(u"C:\\other\\rtally.dll"), nullptr);
  {
    RTallyNotifier notifier;
    notifier.Report("here");
  }
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(rctest::ReadTallyJournal(other), std::vector<std::string>{"{\"notify\": \"here\"}"});
}

// Makes hostFolder the process's current folder until the scope ends.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::string& hostFolder) : m_old(fs::current_path()) {
    fs::current_path(hostFolder);
  }
  ~ScopedCurrentFolder() { fs::current_path(m_old); }

 private:
  fs::path m_old;
};

// A library of the statistics library's name in the current folder is never loaded: not when
// the install folder has none, not through an "Install Path" that is relative (so would be
// looked up from the current folder), not without "Install Path" at all. The search order of
// the machine does reach the current folder for a bare name.
TEST(TallyLibrarySearch, NeverLoadsALibraryFromTheCurrentFolder) {
  struct Case {
    const char* what;
    const char16_t* installPath;  // null: no value
    const char* currentFolder;    // under C:, made the current folder
    const char16_t* searched;     // the name under which the search order finds the plant
  } cases[] = {
      {"install folder without the library", u"C:\\pocketdock\\", "work", u"rtally.dll"},
      {"relative install path", u"plant\\", "", u"plant\\rtally.dll"},
      {"no install path", nullptr, "work", u"rtally.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rctest::TempPrefix prefix(rctest::MachineOf("6.1", 32));
    const std::string current = prefix.DriveC() + c.currentFolder;
    const std::string planted = prefix.DriveC() + (*c.currentFolder ? "work" : "plant");
    ASSERT_TRUE(rctest::CopyBuiltFile("rtally.dll", planted + "/rtally.dll"));
    fs::create_directories(prefix.DriveC() + "pocketdock");
    if (c.installPath) {
      ASSERT_TRUE(rctest::SetInstallPath(c.installPath));
    }
    win::SetModulePathOverride(win::ThisModule(), prefix.DriveC() + "pocketdock/rcomponent.dll");
    ScopedCurrentFolder inside(current);
    {
      RTallyNotifier notifier;
      EXPECT_FALSE(notifier.IsBound());
      notifier.Report("planted");
    }
    EXPECT_TRUE(rctest::ReadTallyJournal(planted).empty());
    EXPECT_EQ(win::GetModuleHandleW(u"rtally.dll"), nullptr);
    // The plant is where the search order looks.
    win::HMODULE found = win::LoadLibraryW(c.searched);
    EXPECT_NE(found, nullptr);
    if (found) win::FreeLibrary(found);
    win::ClearModulePathOverrides();
  }
}

// Without one in the install folder, the system folder's library is loaded: System32 on a
// 32-bit machine, SysWOW64 (the 32-bit one) on a 64-bit machine, whose System32 holds
// 64-bit libraries.
class TallySystemFolder : public ::testing::TestWithParam<int> {};

TEST_P(TallySystemFolder, LoadsTheLibraryOfThisCodesSystemFolder) {
  const int bits = GetParam();
  rctest::TempPrefix prefix(rctest::MachineOf("6.1", static_cast<win::DWORD>(bits)));
  const std::string system = prefix.DriveC() + "Windows/system32";  // as the machine spells it
  const std::string wow = prefix.DriveC() + "Windows/SysWOW64";
  ASSERT_TRUE(rctest::CopyBuiltFile("rtally.dll", system + "/rtally.dll"));
  if (bits == 64) {
    ASSERT_TRUE(rctest::CopyBuiltFile("rtally.dll", wow + "/rtally.dll"));
  }
  fs::create_directories(prefix.DriveC() + "pocketdock");
  ASSERT_TRUE(rctest::SetInstallPath(u"C:\\pocketdock\\"));
  win::SetModulePathOverride(win::ThisModule(), prefix.DriveC() + "pocketdock/rcomponent.dll");
  {
    RTallyNotifier notifier;
    ASSERT_TRUE(notifier.IsBound());
    notifier.Report("system");
  }
  const std::string used = bits == 64 ? wow : system;
  EXPECT_EQ(rctest::ReadTallyJournal(used), std::vector<std::string>{"{\"notify\": \"system\"}"});
  if (bits == 64) {
    EXPECT_TRUE(rctest::ReadTallyJournal(system).empty());
  }
  win::ClearModulePathOverrides();
}

INSTANTIATE_TEST_SUITE_P(Bits, TallySystemFolder, ::testing::Values(32, 64));

// The parent product's identifier as the program that started this process leaves it.
class ParentProduct {
 public:
  explicit ParentProduct(int32_t id) {
    std::u16string name = u"SMParentProductID_";
    for (char c : std::to_string(win::GetCurrentProcessId())) name += static_cast<char16_t>(c);
    m_mapping = win::CreateFileMappingW(win::INVALID_HANDLE_VALUE, nullptr, win::PAGE_READWRITE, 0,
                                        sizeof id, name.c_str());
    EXPECT_NE(m_mapping, nullptr);
    void* view = win::MapViewOfFile(m_mapping, win::FILE_MAP_WRITE, 0, 0, sizeof id);
    EXPECT_NE(view, nullptr);
    if (view != nullptr) {
      std::memcpy(view, &id, sizeof id);
      win::UnmapViewOfFile(view);
    }
  }
  ~ParentProduct() { win::CloseHandle(m_mapping); }

 private:
  win::HANDLE m_mapping = nullptr;
};

TEST_F(TallyClientTest, TriggerIsTheParentProductWhileItsMappingExists) {
  EXPECT_EQ(ReadParentProductId(), 0);
  {
    ParentProduct parent(7);
    EXPECT_EQ(ReadParentProductId(), 7);
  }
  EXPECT_EQ(ReadParentProductId(), 0) << "gone with its last handle";
}

TEST_F(TallyClientTest, ModuleLoadRecordIsSentOnceWhateverTheThreads) {
  RModuleLoadReporter reporter;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { reporter.Report(win::ThisModule()); });
  for (std::thread& thread : threads) thread.join();
  reporter.Report(win::ThisModule());
  // "mod_ver" is empty: the file this program poses as has no version resource.
  EXPECT_THAT(Journal(),
              ElementsAre(StartsWith("{\"record\": \"mobile_module_load\", \"fields\": "
                                     "{\"mod_name\": \"rcomponent.dll\", \"mod_ver\": \"\", "
                                     "\"process_name\": ")));
}

}  // namespace
