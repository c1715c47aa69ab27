// The update object: both channels checked against the version-check service and the update
// servers (local servers), downloaded and put in place, with the host's callback seeing every
// file event; the machine-wide guard; the log writer's counted start.
#include "update/update.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/channel_fixture.h"
#include "engine/update_settings.h"
#include "log/log_writer.h"
#include "support/child_process.h"
#include "support/machine_files.h"
#include "support/test_server.h"
#include "support/text.h"
#include "support/zlib_bytes.h"
#include "win/emu/prefix.h"
#include "win/emu/sync.h"
#include "win/holder.h"
#include "win/security.h"
#include "win/text.h"

namespace {

using rctest::Narrow;
using rctest::ReadMachineFile;
using rctest::Reply;
using rctest::RTestServer;
using rctest::SetVersionUrls;
using rctest::SubIndexMd5;
using rctest::Wide;
using rctest::WriteMachineFile;

using UpdatePtr = win::ObjectHolder<RUpdate>;
UpdatePtr NewUpdate() { return win::ObjectHolder<RUpdate>::Share(new RUpdate); }

// The host's callback: records "event|args" and answers `answer` to the event named `refuse`.
struct HostLog {
  std::vector<std::string> events;
  std::string refuse;
  int32_t answer = 1;
  static int32_t Callback(const char16_t* event, const char16_t* args, void* ctx) {
    auto* self = static_cast<HostLog*>(ctx);
    const std::string name = Narrow(event);
    self->events.push_back(name + "|" + Narrow(args));
    return name == self->refuse ? self->answer : 0;
  }
};

// Version answers: both switches off (both channels take part) or both on with a fraction of 0
// (neither does).
const std::string kBothTakePart = "[common]\ns=0\np=0\n";
const std::string kNeitherTakesPart = "[common]\ns=1\nr=0\np=1\nfr=0\n";

// The program-files channel's index "index" published below /s/ (sub-index bin/ listing a.dll)
// and the package channel's "index_apk" below /p/ (sub-index apk/ listing b.apk, installed
// below apk\). The version-check URLs point at a port nobody listens on until
// UseVersionService.
class UpdateTest : public rctest::ChannelSiteTest {
 protected:
  void SetUp() override {
    ChannelSiteTest::SetUp();
    ResetLogWriterForTest();
    SetVersionUrls(rctest::RefusedUrl() + "/v/");
    WriteServerConfig(
        "[common]\nChannelCount=2\n[Channel0]\nIndexName=index\nServer0=" + m_server.Url("/s/") +
        "\n[Channel1]\nIndexName=index_apk\nServer0=" + m_server.Url("/p/") + "\n");
    PublishChannel("/s/", "index", "bin/", m_program);
    PublishChannel("/p/", "index_apk", "apk/", m_package);
  }
  void TearDown() override {
    m_server.ReleaseStalls();
    ChannelSiteTest::TearDown();
  }

  // Publishes the channel of file on m_server; the top index's CRC text.
  std::string PublishChannel(const std::string& base, const std::string& index,
                             const std::string& sub, const SiteFile& file) {
    return ChannelSiteTest::PublishChannel(m_server, base, index, sub, {file});
  }
  void UseVersionService(const std::string& text) { rctest::ServeVersionAnswer(m_server, text); }
  size_t ProgramIndexRequests() const { return m_server.RequestCount("/s/index.dat"); }
  size_t PackageIndexRequests() const { return m_server.RequestCount("/p/index_apk.dat"); }

  const SiteFile m_program{"a.dll", "", std::string(3000, 'a')};
  const SiteFile m_package{"b.apk", "apk\\", "package bytes"};
  RTestServer m_server;
};

TEST_F(UpdateTest, CheckUpdateFollowsTheOptionsAndTheVersionAnswer) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char16_t*, const char16_t*>> options;
    const char* answer;  // null: the service is unreachable
    bool programPublished;
    int32_t want;
    bool programFetched;
    bool packageFetched;
  };
  const char* both = kBothTakePart.c_str();
  const char* neither = kNeitherTakesPart.c_str();
  const Case cases[] = {
      {"nothing changed", {}, neither, true, 0, 0, 0},
      {"both changed", {}, both, true, 0, 1, 1},
      {"only the package changed", {}, "[common]\ns=1\nr=0\np=0\n", true, 0, 0, 1},
      {"unreachable", {}, nullptr, true, 4, 0, 0},
      {"unreachable, SkipVrs", {{u"SkipVrs", u"1"}}, nullptr, true, 0, 1, 1},
      {"unreachable, lower-case name", {{u"skipvrs", u"1"}}, nullptr, true, 0, 1, 1},
      {"unreachable, SkipVrs cleared by text",
       {{u"SkipVrs", u"1"}, {u"SkipVrs", u"abc"}},
       nullptr,
       true,
       4,
       0,
       0},
      {"unreachable, package only", {{u"SkipOtherOnlyApk", u"1"}}, nullptr, true, 4, 0, 0},
      {"unreachable, package only, SkipVrs",
       {{u"SkipOtherOnlyApk", u"1"}, {u"SkipVrs", u"2"}},
       nullptr,
       true,
       0,
       0,
       1},
      {"SkipVrsForce", {{u"SkipVrsForce", u"1"}}, nullptr, true, 0, 1, 1},
      {"SkipVrsForce, package only",
       {{u"SkipVrsForce", u"1"}, {u"SkipOtherOnlyApk", u"1"}},
       nullptr,
       true,
       0,
       0,
       1},
      {"SkipVrs over nothing changed", {{u"SkipVrs", u"1"}}, neither, true, 0, 1, 1},
      {"package only, nothing changed", {{u"SkipOtherOnlyApk", u"1"}}, neither, true, 0, 0, 0},
      {"package only, both changed", {{u"SkipOtherOnlyApk", u"1"}}, both, true, 0, 0, 1},
      {"unknown option", {{u"Other", u"1"}}, neither, true, 0, 0, 0},
      {"program index missing: the package stage decides", {}, both, false, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(rctest::HostPathOf(rctest::kDownloadFolder));
    if (c.answer) {
      UseVersionService(c.answer);
    } else {
      SetVersionUrls(rctest::RefusedUrl() + "/v/");
    }
    if (c.programPublished) {
      PublishChannel("/s/", "index", "bin/", m_program);
    } else {
      m_server.Route("/s/index.dat", Reply::Whole("", 404));
    }
    const size_t program = ProgramIndexRequests();
    const size_t package = PackageIndexRequests();
    const size_t versions = m_server.RequestCount("/v/");

    UpdatePtr object = NewUpdate();
    ASSERT_EQ(object->Init(), 0);
    for (const auto& [name, value] : c.options) EXPECT_EQ(object->SetOption(name, value), 0);
    EXPECT_EQ(object->CheckUpdate(), c.want);
    EXPECT_EQ(ProgramIndexRequests() > program, c.programFetched);
    EXPECT_EQ(PackageIndexRequests() > package, c.packageFetched);
    const bool forced = !c.options.empty() && std::u16string(c.options[0].first) == u"SkipVrsForce";
    if (forced) {
      EXPECT_EQ(m_server.RequestCount("/v/"), versions);
    }
    uint32_t size = 7, count = 7;
    EXPECT_EQ(object->GetTotalInfo(&size, &count), 0);
    EXPECT_EQ(count,
              (c.programPublished && c.programFetched ? 1u : 0u) + (c.packageFetched ? 1u : 0u));
  }
}

TEST_F(UpdateTest, TheVersionAnswerNamesEachChannelsIndex) {
  const std::string crc = PublishChannel("/p/", "index_apk_v2", "apk/", m_package);
  UseVersionService(kBothTakePart + "[index_apk]\nv=index_apk_v2\nc=" + crc + "\n");
  UpdatePtr object = NewUpdate();
  ASSERT_EQ(object->Init(), 0);
  EXPECT_EQ(object->CheckUpdate(), 0);
  EXPECT_EQ(m_server.RequestCount("/p/index_apk_v2.dat"), 1u);
  EXPECT_EQ(PackageIndexRequests(), 0u);
  EXPECT_EQ(ProgramIndexRequests(), 1u);
}

TEST_F(UpdateTest, TheProgramChannelsSectionIsItsOwnNameThenItsIndexName) {
  struct Case {
    const char* label;
    std::string sections;  // after [common]; "{crc}" stands for the top index's CRC
    const char* fetched;   // the program-files top index the channel asks for
    uint32_t programItems;
  };
  const Case cases[] = {
      {"the channel's own section", "[rmobile]\nv=index_v2\nc={crc}\n", "/s/index_v2.dat", 1},
      {"the section older servers wrote", "[index]\nv=index_v2\nc={crc}\n", "/s/index_v2.dat", 1},
      {"the channel's own section first",
       "[index]\nv=index_v3\nc={crc}\n[rmobile]\nv=index_v2\nc={crc}\n", "/s/index_v2.dat", 1},
      {"a CRC the top index does not have: refused", "[rmobile]\nv=index\nc=0badc0de\n",
       "/s/index.dat", 0},
  };
  const std::string crc = PublishChannel("/s/", "index_v2", "bin/", m_program);
  PublishChannel("/s/", "index_v3", "bin/", m_program);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(rctest::HostPathOf(rctest::kDownloadFolder));
    std::string text = kBothTakePart + c.sections;
    for (size_t at; (at = text.find("{crc}")) != std::string::npos;) text.replace(at, 5, crc);
    UseVersionService(text);
    const size_t before = m_server.RequestCount(c.fetched);
    UpdatePtr object = NewUpdate();
    ASSERT_EQ(object->Init(), 0);
    // The package set has work in every case: the check goes on to it.
    EXPECT_EQ(object->CheckUpdate(), 0);
    EXPECT_GT(m_server.RequestCount(c.fetched), before);
    uint32_t count = 0;
    object->GetTotalInfo(nullptr, &count);
    EXPECT_EQ(count, c.programItems + 1);
    EXPECT_EQ(object->ProgramChannel().ItemsToUpdate().size(), c.programItems);
  }
}

TEST_F(UpdateTest, AFailedProgramFilesIndexNeverReadsAsSuccess) {
  const std::string subText = IndexText({m_program});
  const std::string md5 = SubIndexMd5(subText);
  // Sub-indexes a/, a/a/, ... each naming the next, one level deeper than an index may nest.
  std::vector<std::string> chain(18, "[info]\nc=0\n");
  for (size_t k = chain.size() - 1; k-- > 1;) {
    chain[k] = "[info]\nc=1\np0=a/\nm0=" + SubIndexMd5(chain[k + 1]) + "\n";
  }
  struct Failure {
    const char* label;
    std::function<void()> publish;
  };
  const Failure failures[] = {
      {"a sub-index whose MD5 does not match",
       [&] { m_server.Route("/s/bin/" + md5, Reply::Whole(rctest::Pack(subText + "\n"))); }},
      {"a sub-index outside the download folder",
       [&] {
         m_server.Route(
             "/s/index.dat",
             Reply::Whole(rctest::Pack("[info]\nv=1\nc=1\np0=../bin/\nm0=" + md5 + "\n")));
       }},
      {"sub-indexes nested too deep",
       [&] {
         std::string folder = "/s/";
         for (size_t k = 1; k < chain.size(); ++k) {
           folder += "a/";
           m_server.Route(folder + SubIndexMd5(chain[k]), Reply::Whole(rctest::Pack(chain[k])));
         }
         const std::string top = "[info]\nv=1\nc=1\np0=a/\nm0=" + SubIndexMd5(chain[1]) + "\n";
         m_server.Route("/s/index.dat", Reply::Whole(rctest::Pack(top)));
       }},
  };
  struct Package {
    const char* label;
    const char* answer;
    bool installed;     // the package set is installed already
    int32_t wantCheck;  // CheckUpdate's result
  };
  const Package packages[] = {
      {"the package stage not asked for", "[common]\ns=0\np=1\nfr=0\n", false, 2},
      {"the package set up to date", kBothTakePart.c_str(), true, 2},
      {"the package set has work", kBothTakePart.c_str(), false, 0},
  };
  WriteMachineFile(ModuleFile(u"a.dll"), "old");
  for (const Failure& failure : failures) {
    for (const Package& package : packages) {
      SCOPED_TRACE(std::string(failure.label) + ", " + package.label);
      std::filesystem::remove_all(rctest::HostPathOf(rctest::kDownloadFolder));
      PublishChannel("/s/", "index", "bin/", m_program);
      failure.publish();
      UseVersionService(package.answer);
      if (package.installed) {
        WriteMachineFile(ModuleFile(u"apk\\b.apk"), m_package.content);
      } else {
        RemoveMachineFile(ModuleFile(u"apk\\b.apk"));
      }
      UpdatePtr object = NewUpdate();
      ASSERT_EQ(object->Init(), 0);
      EXPECT_EQ(object->CheckUpdate(), package.wantCheck);
      EXPECT_TRUE(object->ProgramChannel().ItemsToUpdate().empty());
      if (package.wantCheck == 0) {
        // The package set goes in; the run's result names the program files as failed.
        EXPECT_EQ(object->DownloadFiles(), 0);
        EXPECT_EQ(object->UpdateFiles(), 1);
        EXPECT_EQ(ReadMachineFile(ModuleFile(u"apk\\b.apk")), m_package.content);
      }
      EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), "old");
    }
  }
}

TEST_F(UpdateTest, GetTotalInfoAddsBothChannels) {
  UpdatePtr object = NewUpdate();
  uint32_t size = 9, count = 9;
  EXPECT_EQ(object->GetTotalInfo(&size, &count), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(object->Init(), 0);
  ASSERT_EQ(object->SetOption(u"SkipVrsForce", u"1"), 0);
  ASSERT_EQ(object->CheckUpdate(), 0);
  EXPECT_EQ(object->GetTotalInfo(&size, &count), 0);
  EXPECT_EQ(size, rctest::Pack(m_program.content).size() + rctest::Pack(m_package.content).size());
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(object->GetTotalInfo(nullptr, nullptr), 0);
}

TEST_F(UpdateTest, DownloadAndUpdateInstallBothChannelsAndTellTheHostEveryFile) {
  WriteMachineFile(ModuleFile(u"a.dll"), "old");
  HostLog host;
  UpdatePtr object = NewUpdate();
  ASSERT_EQ(object->Init(), 0);
  ASSERT_EQ(object->SetProcessCallback(&HostLog::Callback, &host), 0);
  ASSERT_EQ(object->SetOption(u"SkipVrsForce", u"1"), 0);
  ASSERT_EQ(object->CheckUpdate(), 0);
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(object->DownloadFiles(), 0);
  EXPECT_EQ(object->UpdateFiles(), 0);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), m_program.content);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"apk\\b.apk")), m_package.content);
  const std::string aSize = std::to_string(rctest::Pack(m_program.content).size());
  const std::string bSize = std::to_string(rctest::Pack(m_package.content).size());
  EXPECT_EQ(host.events, (std::vector<std::string>{
                             "DownloadFileBegin|filename=\"a.dll\"&size=\"" + aSize + "\"",
                             "DownloadFileEnd|filename=\"a.dll\"&result=\"0\"",
                             "DownloadFileBegin|filename=\"b.apk\"&size=\"" + bSize + "\"",
                             "DownloadFileEnd|filename=\"b.apk\"&result=\"0\"",
                             "UpdateFileBegin|filename=\"a.dll\"",
                             "UpdateFileEnd|filename=\"a.dll\"&result=\"0\"",
                             "UpdateFileBegin|filename=\"b.apk\"",
                             "UpdateFileEnd|filename=\"b.apk\"&result=\"0\"",
                         }));
  EXPECT_EQ(object->IsGroupChanged(), 0);
}

TEST_F(UpdateTest, ResultsOfDownloadAndUpdate) {
  {
    UpdatePtr object = NewUpdate();
    ASSERT_EQ(object->Init(), 0);
    // Nothing listed: nothing to download, nothing to update.
    EXPECT_EQ(object->DownloadFiles(), 0);
    EXPECT_EQ(object->UpdateFiles(), -1);
  }
  struct Case {
    const char* label;
    Reply packageItem;
    int32_t download;
  };
  const Case cases[] = {
      {"transfer fails", Reply::Drop(), 5},
      {"container does not unpack", Reply::Whole("not a container"), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteMachineFile(ModuleFile(u"a.dll"), "old");
    m_server.Route("/p/apk/b.apk.z", c.packageItem);
    UpdatePtr object = NewUpdate();
    ASSERT_EQ(object->Init(), 0);
    ASSERT_EQ(object->SetOption(u"SkipVrsForce", u"1"), 0);
    ASSERT_EQ(object->CheckUpdate(), 0);
    EXPECT_EQ(object->DownloadFiles(), c.download);
    // The program item goes in place; the package item has no download to put in place.
    EXPECT_EQ(object->UpdateFiles(), 2);
    EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), m_program.content);
  }
}

TEST_F(UpdateTest, ANonZeroAnswerCancelsTheChannel) {
  HostLog host;
  host.refuse = "DownloadFileBegin";
  UpdatePtr object = NewUpdate();
  ASSERT_EQ(object->Init(), 0);
  ASSERT_EQ(object->SetProcessCallback(&HostLog::Callback, &host), 0);
  ASSERT_EQ(object->SetOption(u"SkipVrsForce", u"1"), 0);
  ASSERT_EQ(object->SetOption(u"SkipOtherOnlyApk", u"1"), 0);
  ASSERT_EQ(object->CheckUpdate(), 0);
  EXPECT_EQ(object->DownloadFiles(), -1);
  EXPECT_EQ(host.events, (std::vector<std::string>{
                             "DownloadFileBegin|filename=\"b.apk\"&size=\"" +
                                 std::to_string(rctest::Pack(m_package.content).size()) + "\"",
                             "DownloadFileEnd|filename=\"b.apk\"&result=\"-1\"",
                         }));
  EXPECT_EQ(m_server.RequestCount("/p/apk/b.apk.z"), 0u);
}

TEST_F(UpdateTest, CancelFromAnotherThreadEndsAStalledDownload) {
  m_server.Route("/s/bin/a.dll.z", Reply::Stall());
  UpdatePtr object = NewUpdate();
  ASSERT_EQ(object->Init(), 0);
  ASSERT_EQ(object->SetOption(u"SkipVrsForce", u"1"), 0);
  ASSERT_EQ(object->SetOption(u"SkipOtherOnlyApk", u"0"), 0);
  ASSERT_EQ(object->CheckUpdate(), 0);
  std::thread cancel([&] {
    while (m_server.RequestCount("/s/bin/a.dll.z") == 0) std::this_thread::yield();
    EXPECT_EQ(object->Cancel(), 0);
  });
  EXPECT_EQ(object->DownloadFiles(), -1);
  cancel.join();
  EXPECT_EQ(m_server.RequestCount("/p/apk/b.apk.z"), 0u);
}

TEST_F(UpdateTest, OneUpdateAtATimeOnTheMachine) {
  UpdatePtr first = NewUpdate();
  ASSERT_EQ(first->Init(), 0);
  win::NamedEventInfo info;
  ASSERT_TRUE(win::InspectNamedEvent(kUpdateGuardEvent, &info));
  EXPECT_TRUE(info.exists && info.isEvent);
  EXPECT_FALSE(info.manualReset);
  EXPECT_FALSE(info.signalled);

  {
    UpdatePtr second = NewUpdate();
    EXPECT_EQ(second->Init(), 1);
    EXPECT_EQ(second->CheckUpdate(), 1);
    EXPECT_EQ(second->DownloadFiles(), 1);
    EXPECT_EQ(second->UpdateFiles(), 1);
    EXPECT_FALSE(second->OwnsGuard());
    EXPECT_TRUE(second->ProgramChannel().ServerList().empty());
  }
  // The owner passes its own guard again.
  EXPECT_EQ(first->Init(), 0);
  first.Reset();
  ASSERT_TRUE(win::InspectNamedEvent(kUpdateGuardEvent, &info));
  EXPECT_FALSE(info.exists);

  // Held by another process.
  {
    rctest::ChildProcess holder("rc_helper_kernel_objects",
                                {"event", Narrow(kUpdateGuardEvent), "auto", "0", "nullacl"});
    ASSERT_EQ(holder.ReadLine(), "ready 0");
    UpdatePtr blocked = NewUpdate();
    EXPECT_EQ(blocked->Init(), 1);
  }
  // A guard that cannot be created refuses nothing and is tried again on the next call.
  UpdatePtr free = NewUpdate();
  win::FailNextCreateEvents(1);
  EXPECT_EQ(free->Init(), 0);
  EXPECT_FALSE(free->OwnsGuard());
  EXPECT_EQ(free->Init(), 0);
  EXPECT_TRUE(free->OwnsGuard());
}

TEST_F(UpdateTest, TheLogRunsWhileAnUpdateObjectLives) {
  EXPECT_FALSE(LogWriter().Running());
  UpdatePtr first = NewUpdate();
  EXPECT_TRUE(LogWriter().Running());
  UpdatePtr second = NewUpdate();
  first.Reset();
  EXPECT_TRUE(LogWriter().Running());
  second.Reset();
  EXPECT_FALSE(LogWriter().Running());
}

TEST_F(UpdateTest, TheRunIsLoggedStepByStep) {
  {
    UpdatePtr object = NewUpdate();
    ASSERT_EQ(object->Init(), 0);
    ASSERT_EQ(object->SetOption(u"SkipVrsForce", u"1"), 0);
    ASSERT_EQ(object->SetOption(u"SkipOtherOnlyApk", u"1"), 0);
    ASSERT_EQ(object->CheckUpdate(), 0);
    ASSERT_EQ(object->DownloadFiles(), 0);
    ASSERT_EQ(object->UpdateFiles(), 0);
  }
  // The last object wrote everything on its way out.
  std::string log;
  for (const auto& entry :
       std::filesystem::directory_iterator(rctest::HostPathOf(ModuleFile(u"log")))) {
    log += ReadMachineFile(ModuleFile(u"log\\" + Wide(entry.path().filename().string())));
  }
  const std::string size = std::to_string(rctest::Pack(m_package.content).size());
  const std::string expected[] = {
      "RUpdate::Init Begin..",
      "RUpdate::Init rmobile: ok",
      "RUpdate::Init index_apk: ok",
      "RUpdate::SetOption:SkipVrsForce ret:1",
      "RUpdate::CheckUpdate Begin..",
      "In RUpdate::CheckUpdate:SkipVrsForce return",
      "In RUpdate::CheckUpdate:OnlyUpdateApk SkipVrsForce",
      "CheckUpdate Exit0:Total Info: FileSize:" + size + ", FileCount:1 nReturn:0",
      "RUpdate::DownloadFiles apk Begin..",
      "RUpdate::OnDownloadBegin:b.apk size:" + size + "..",
      "RUpdate::OnDownloadEnd:b.apk ret:0..",
      "RUpdate::DownloadFiles End:0",
      "RUpdate::UpdateFiles Begin..",
      "RUpdate::OnUpdateBegin:b.apk ..\r\n",
      "RUpdate::OnUpdateEnd:b.apk ret:0..",
      "RUpdate::UpdateFiles End:0",
  };
  size_t at = 0;
  for (const std::string& line : expected) {
    SCOPED_TRACE(line);
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << log;
    at = found + line.size();
  }
}

// The lines of every log file in a host folder; empty when there is none.
std::string LogsIn(const std::string& hostFolder) {
  std::string log;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(hostFolder, error)) {
    log += rctest::ReadHostFile(entry.path().string());
  }
  return log;
}

// Gives Users the right to change a folder and what it holds, as an installer may.
void OpenToUsers(std::u16string folder) {
  win::EXPLICIT_ACCESS_W modify{};
  modify.grfAccessMode = win::GRANT_ACCESS;
  modify.grfAccessPermissions = 0x001301BF;
  modify.grfInheritance = win::SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  modify.Trustee.TrusteeForm = win::TRUSTEE_IS_NAME;
  modify.Trustee.ptstrName = const_cast<win::LPWSTR>(u"Users");
  win::PACL acl = nullptr;
  ASSERT_EQ(win::SetEntriesInAclW(1, &modify, nullptr, &acl), win::ERROR_SUCCESS);
  ASSERT_EQ(
      win::SetNamedSecurityInfoW(folder.data(), win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, acl, nullptr),
      win::ERROR_SUCCESS);
  win::LocalFree(acl);
}

// A whole run of a user who is not elevated: on Program Files, which only administrators may
// change, it fails (both channels' files are installed beside the library) and leaves the
// installation as it was, whether the host's writes there are refused or virtualized into the
// user's VirtualStore; on an installation folder the user may change, and for an elevated user,
// it works. Nothing the run wrote to a VirtualStore counts as installed.
TEST_F(UpdateTest, AUserWhoMayNotChangeTheInstallationGetsAFailureAndAWholeInstallation) {
  const std::u16string store =
      u"C:\\Users\\user\\AppData\\Local\\VirtualStore\\Program Files\\pocketdock\\";
  const std::string refused =
      "RTevliveUpdate::UpdateFiles cannot write 'C:\\Program Files\\pocketdock\\' as this user, "
      "error:5";
  const std::string virtualized =
      "RTevliveUpdate::UpdateFiles cannot write 'C:\\Program Files\\pocketdock\\' for real: this "
      "user's writes "
      "there go to the VirtualStore, the update needs an elevated host, error:5";
  struct Case {
    const char* label;
    bool elevated;
    bool virtualized;
    std::vector<std::u16string> openToUsers;  // folders the installer let Users change
    int32_t wantCheck;
    int32_t wantUpdate;
    std::string logLine;        // a line the log holds, when given
    std::u16string logFolder;   // where the log is
    bool groupChanged = false;  // the program files go in by restart moves
  };
  const Case cases[] = {
      {"elevated", true, false, {}, 0, 0, "RUpdate::UpdateFiles End:0", ModuleFile(u"log")},
      // Without the right to write the working folder the index cannot be fetched, nor the log
      // written beside the library.
      {"standard user, refused", false, false, {}, 2, -1, "", u""},
      {"standard user, refused, working and log folders open to Users",
       false,
       false,
       {ModuleFile(u"rtool_update"), ModuleFile(u"log")},
       0,
       3,
       refused,
       ModuleFile(u"log")},
      {"standard user, virtualized", false, true, {}, 0, 3, virtualized, store + u"log"},
      // Restart moves would leave their copies in the VirtualStore.
      {"standard user, virtualized, server group changed",
       false,
       true,
       {},
       0,
       3,
       virtualized,
       store + u"log",
       true},
      {"standard user, installation open to Users", false, false, {ModuleFile(u"")}, 0, 0, "", u""},
      {"standard user, virtualized, installation open to Users",
       false,
       true,
       {ModuleFile(u"")},
       0,
       0,
       "RUpdate::UpdateFiles End:0",
       ModuleFile(u"log")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    win::MachineFacts facts = win::Facts();
    facts.elevated = true;
    facts.virtualization = false;
    ASSERT_TRUE(win::SetFacts(facts));
    // What the installer left: the library's folder with the old files and the working and
    // log folders, made by an administrator.
    std::filesystem::remove_all(rctest::HostPathOf(ModuleFile(u"")));
    std::filesystem::remove_all(rctest::HostPathOf(store));
    WriteServerConfig(
        "[common]\nChannelCount=2\n[Channel0]\nIndexName=index\nServer0=" + m_server.Url("/s/") +
        "\n[Channel1]\nIndexName=index_apk\nServer0=" + m_server.Url("/p/") + "\n");
    WriteMachineFile(ModuleFile(u"a.dll"), "old a");
    WriteMachineFile(ModuleFile(u"apk\\b.apk"), "old b");
    const SiteFile group{"phoneupcfg.dat", "", "[common]\ngroup=2\n"};
    if (c.groupChanged) {
      WriteMachineFile(ModuleFile(u"phoneupcfg.dat"), "[common]\ngroup=1\n");
      // Data files alone, which the VirtualStore takes.
      ChannelSiteTest::PublishChannel(m_server, "/s/", "index", "bin/",
                                      {group, {"notes.txt", "", "new notes"}});
    } else {
      PublishChannel("/s/", "index", "bin/", m_program);
    }
    std::filesystem::create_directories(rctest::HostPathOf(DownloadFile(u"")));
    std::filesystem::create_directories(rctest::HostPathOf(ModuleFile(u"log")));
    for (const std::u16string& folder : c.openToUsers) OpenToUsers(folder);
    facts.elevated = c.elevated;
    facts.virtualization = c.virtualized;
    ASSERT_TRUE(win::SetFacts(facts));
    {
      UpdatePtr object = NewUpdate();
      ASSERT_EQ(object->Init(), 0);
      ASSERT_EQ(object->SetOption(u"SkipVrsForce", u"1"), 0);
      EXPECT_EQ(object->CheckUpdate(), c.wantCheck);
      object->DownloadFiles();
      EXPECT_EQ(object->UpdateFiles(), c.wantUpdate);
    }
    const bool installed = c.wantUpdate == 0;
    // Read as the installation is: from the host, past any VirtualStore.
    EXPECT_EQ(rctest::ReadHostFile(rctest::HostPathOf(ModuleFile(u"a.dll"))),
              installed ? m_program.content : "old a");
    EXPECT_EQ(rctest::ReadHostFile(rctest::HostPathOf(ModuleFile(u"apk\\b.apk"))),
              installed ? m_package.content : "old b");
    EXPECT_FALSE(std::filesystem::exists(rctest::HostPathOf(store + u"apk\\b.apk")));
    EXPECT_FALSE(std::filesystem::exists(rctest::HostPathOf(store + u"a.dll")));
    for (const char16_t* name :
         {u"phoneupcfg.dat", u"phoneupcfg.dat0", u"notes.txt", u"notes.txt0"}) {
      EXPECT_FALSE(std::filesystem::exists(rctest::HostPathOf(store + name))) << Narrow(name);
    }
    if (!c.logLine.empty()) {
      const std::string log = LogsIn(rctest::HostPathOf(c.logFolder));
      EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    }
  }
}

TEST_F(UpdateTest, QueryInterfaceAnswersOnlyForTheUpdateInterface) {
  UpdatePtr object = NewUpdate();
  void* out = &out;
  EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), RC_E_INVALIDARG);
  EXPECT_EQ(object->QueryInterface(IID_IRChannelFile, &out), RC_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  for (const GUID* iid : {&IID_IUnknown, &IID_IMobileUpdate}) {
    ASSERT_EQ(object->QueryInterface(*iid, &out), RC_S_OK);
    EXPECT_EQ(out, static_cast<IMobileUpdate*>(object.Get()));
    EXPECT_EQ(object->Release(), 1u);
  }
}

TEST_F(UpdateTest, SinkCallsWithoutANameReachNobody) {
  HostLog host;
  host.refuse = "UpdateFileBegin";
  UpdatePtr object = NewUpdate();
  IRUpdateProcess* sink = object.Get();
  EXPECT_EQ(sink->OnDownloadBegin(nullptr, 5), 0);
  ASSERT_EQ(object->SetProcessCallback(&HostLog::Callback, &host), 0);
  EXPECT_EQ(sink->OnDownloadEnd(nullptr, 3), 0);
  EXPECT_EQ(sink->OnUpdateBegin(nullptr), 0);
  EXPECT_EQ(sink->OnProgress(50), 0);
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(sink->OnUpdateBegin(u""), 1);
  EXPECT_EQ(sink->OnUpdateEnd(u"", -2), 0);
  EXPECT_EQ(host.events, (std::vector<std::string>{"UpdateFileBegin|filename=\"\"",
                                                   "UpdateFileEnd|filename=\"\"&result=\"-2\""}));
}

}  // namespace

namespace {

// A channel of the test's making for results no server can produce: each operation answers
// what the test set, and the download and update calls are recorded in order.
class RScriptedChannel final : public IUpdateChannel {
 public:
  explicit RScriptedChannel(std::string label) : m_label(std::move(label)) {}

  int32_t Init(const char16_t*, IRUpdateProcess*) override { return kChannelOk; }
  int32_t DownloadIndex() override { return kChannelOk; }
  int32_t ParseIndex() override { return kChannelOk; }
  int32_t DownloadAndUpdateFile(const char16_t*, const char16_t*) override {
    return kChannelFailed;
  }
  bool HasItems() override { return work.hasItems; }
  int32_t Cancel() override { return cancel; }
  int32_t DownloadFiles() override {
    calls->push_back(m_label + ".DownloadFiles");
    return work.download;
  }
  int32_t UpdateFiles() override {
    calls->push_back(m_label + ".UpdateFiles");
    return work.update;
  }

  int32_t GetTryNo() const { return kDefaultTryNo; }
  std::u16string GetChannelName() const { return Wide(m_label); }
  std::u16string GetIndexName() const { return Wide(m_label); }
  void SetIndexInfo(const std::u16string&, const std::u16string&) {}
  int32_t GetTotalInfo(uint32_t* size, uint32_t* count) const {
    if (size) *size = 0;
    if (count) *count = work.hasItems ? 1 : 0;
    return 0;
  }
  int32_t IsGroupChanged() const { return groupChanged; }

  // The listed work: whether there is any, and the results of downloading and placing it.
  struct Work {
    bool hasItems = true;
    int32_t download = kChannelOk;
    int32_t update = kChannelOk;
  } work;
  int32_t cancel = kChannelOk;
  int32_t groupChanged = 0;
  std::vector<std::string>* calls = nullptr;

 private:
  std::string m_label;
};
static_assert(UpdateChannel<RScriptedChannel>);

// The update object driving two scripted channels in place of its own.
class HandedChannelsTest : public rctest::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    ResetLogWriterForTest();
    m_program.calls = &m_calls;
    m_package.calls = &m_calls;
  }
  UpdatePtr NewUpdate() {
    return win::ObjectHolder<RUpdate>::Share(
        new RUpdate(RUpdateChannelRef(m_program), RUpdateChannelRef(m_package)));
  }

  RScriptedChannel m_program{"program"};
  RScriptedChannel m_package{"package"};
  std::vector<std::string> m_calls;
};

TEST_F(HandedChannelsTest, DownloadAndUpdateResultsCombineBothChannels) {
  using Side = RScriptedChannel::Work;
  struct Case {
    const char* label;
    Side program;
    Side package;
    int32_t wantDownload;
    int32_t wantUpdate;
  };
  const Side none{false, kChannelOk, kChannelOk};
  const Side fine{true, kChannelOk, kChannelOk};
  const Side failsToGoIn{true, kChannelOk, kChannelFailed};
  const Case cases[] = {
      {"both go in", fine, fine, 0, 0},
      {"the program files fail to go in after their download", failsToGoIn, fine, 0, 1},
      {"the package fails to go in after its download", fine, failsToGoIn, 0, 2},
      {"neither goes in", failsToGoIn, failsToGoIn, 0, 3},
      {"only the package listed, and it fails to go in", none, failsToGoIn, 0, -1},
      {"nothing listed", none, none, 0, -1},
      {"a CRC that cannot be computed", fine, {true, kDownloadCrcFailed, kChannelOk}, 7, 0},
      {"a failed transfer", fine, {true, kDownloadFailed, kChannelOk}, 5, 0},
      {"a container that does not unpack", fine, {true, kDownloadUnpackFailed, kChannelOk}, 6, 0},
      {"an MD5 mismatch, passed on", fine, {true, kDownloadMd5Mismatch, kChannelOk}, -6, 0},
      {"the package's download decides over the program files'",
       {true, kDownloadCrcFailed, kChannelOk},
       fine,
       0,
       0},
      {"the program files' download alone", {true, kDownloadCrcFailed, kChannelOk}, none, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    m_program.work = c.program;
    m_package.work = c.package;
    m_calls.clear();
    UpdatePtr object = NewUpdate();
    EXPECT_EQ(object->DownloadFiles(), c.wantDownload);
    EXPECT_EQ(object->UpdateFiles(), c.wantUpdate);
    // Each listed channel is downloaded, then each is put in place, program files first.
    std::vector<std::string> want;
    if (c.program.hasItems) want.push_back("program.DownloadFiles");
    if (c.package.hasItems) want.push_back("package.DownloadFiles");
    if (c.program.hasItems) want.push_back("program.UpdateFiles");
    if (c.package.hasItems) want.push_back("package.UpdateFiles");
    EXPECT_EQ(m_calls, want);
  }
}

TEST_F(HandedChannelsTest, AGroupChangeOrAFailedCancelOfEitherChannelIsReported) {
  struct Case {
    const char* label;
    int32_t programGroupChanged;
    int32_t packageGroupChanged;
    int32_t programCancel;
    int32_t packageCancel;
    int32_t wantGroupChanged;
    int32_t wantCancel;
  };
  const Case cases[] = {
      {"neither", 0, 0, kChannelOk, kChannelOk, 0, 0},
      {"the program files' group changed", 1, 0, kChannelOk, kChannelOk, 1, 0},
      {"the package's group changed", 0, 1, kChannelOk, kChannelOk, 1, 0},
      {"the program files' cancel failed", 0, 0, kChannelFailed, kChannelOk, 0, 1},
      {"the package's cancel failed", 0, 0, kChannelOk, kChannelFailed, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    m_program.groupChanged = c.programGroupChanged;
    m_package.groupChanged = c.packageGroupChanged;
    m_program.cancel = c.programCancel;
    m_package.cancel = c.packageCancel;
    UpdatePtr object = NewUpdate();
    EXPECT_EQ(object->IsGroupChanged(), c.wantGroupChanged);
    EXPECT_EQ(object->Cancel(), c.wantCancel);
  }
}

}  // namespace
