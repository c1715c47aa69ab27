// The channel's configuration: server lists from "uplive.svr" and the built-in defaults, the
// try number, the cancel state across Init, the progress relay and the server-group check.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/channel_fixture.h"
#include "engine/tevlive_update.h"
#include "engine/update_settings.h"
#include "support/test_server.h"
#include "util/reg_key.h"

namespace {

using rctest::ChannelTest;
using rctest::RRecordingSink;
using rctest::WriteMachineFile;

std::u16string Default(std::u16string_view path) {
  return RUpdateSettings().UpdateHost() + std::u16string(path);
}

struct ServerListCase {
  const char* label;
  std::optional<std::string> config;  // "uplive.svr"; nullopt: no file
  std::u16string channel;
  int32_t wantResult;
  std::vector<std::u16string> wantServers;
  std::u16string wantIndexName;
};

TEST_F(ChannelTest, InitBuildsTheServerListFromTheConfigurationOrTheDefaults) {
  const ServerListCase cases[] = {
      {"no file: program files default",
       std::nullopt,
       u"rmobile",
       0,
       {Default(u"/rmobile/bin/1509/")},
       u"index"},
      {"no file: package default",
       std::nullopt,
       u"index_apk",
       0,
       {Default(u"/rmobile_apk/bin/1509/")},
       u"index_apk"},
      {"no file: other names have no default", std::nullopt, u"custom", -1, {}, u"custom"},
      {"global TryNo in the defaults",
       "[Common]\nTryNo=77\n",
       u"rmobile",
       0,
       {Default(u"/rmobile/bin/77/")},
       u"index"},
      {"global TryNo 0 counts as missing",
       "[Common]\nTryNo=0\n",
       u"index_apk",
       0,
       {Default(u"/rmobile_apk/bin/1509/")},
       u"index_apk"},
      {"two sections for one index: the first decides",
       "[common]\nChannelCount=2\n[Channel0]\nIndexName=index\nTryType=2\nServer0=http://a/\n"
       "[Channel1]\nIndexName=index\nServer0=http://b/\n",
       u"rmobile",
       0,
       {u"http://a/1509/"},
       u"index"},
      {"TryType 1 with the section's TryNo",
       "[common]\nChannelCount=1\n[Channel0]\nIndexName=custom\nTryType=1\nTryNo=5\n"
       "Server0=http://a/\nServer1=http://b/\n",
       u"custom",
       0,
       {u"http://a/5/", u"http://b/5/"},
       u"custom"},
      {"TryType 1 with TryNo 0 keeps the value",
       "[common]\nChannelCount=1\n[Channel0]\nIndexName=custom\nTryType=1\nServer0=http://a/\n",
       u"custom",
       0,
       {u"http://a/"},
       u"custom"},
      {"TryType 2 takes the global TryNo, whatever the section says",
       "[Common]\nTryNo=31\nChannelCount=1\n[Channel0]\nIndexName=index_apk\nTryType=2\n"
       "TryNo=5\nServer0=http://a/\n",
       u"index_apk",
       0,
       {u"http://a/31/"},
       u"index_apk"},
      {"other TryTypes append nothing",
       "[common]\nChannelCount=1\n[Channel0]\nIndexName=custom\nTryType=3\nTryNo=5\n"
       "Server0=http://a/\n",
       u"custom",
       0,
       {u"http://a/"},
       u"custom"},
      {"the first missing server ends the list",
       "[common]\nChannelCount=1\n[Channel0]\nIndexName=custom\nServer0=http://a/\n"
       "Server2=http://c/\n",
       u"custom",
       0,
       {u"http://a/"},
       u"custom"},
      {"a matching section without servers leaves the default",
       "[common]\nChannelCount=2\n[Channel0]\nIndexName=index\nServer0=\n"
       "[Channel1]\nIndexName=index\nServer0=http://b/\n",
       u"rmobile",
       0,
       {Default(u"/rmobile/bin/1509/")},
       u"index"},
      {"a matching section without servers and no default",
       "[common]\nChannelCount=1\n[Channel0]\nIndexName=custom\n",
       u"custom",
       -1,
       {},
       u"custom"},
      {"the file's IndexName is lower-cased",
       "[common]\nChannelCount=1\n[Channel0]\nIndexName=INDEX\nServer0=http://a/\n",
       u"rmobile",
       0,
       {u"http://a/"},
       u"index"},
      {"a channel name with capitals never matches",
       "[common]\nChannelCount=1\n[Channel0]\nIndexName=Custom\nServer0=http://a/\n",
       u"Custom",
       -1,
       {},
       u"Custom"},
      {"sections beyond ChannelCount are not read",
       "[common]\nChannelCount=1\n[Channel0]\nIndexName=other\nServer0=http://a/\n"
       "[Channel1]\nIndexName=custom\nServer0=http://b/\n",
       u"custom",
       -1,
       {},
       u"custom"},
      // The largest count a file can claim: only the sections it holds are read.
      {"a huge ChannelCount reads the sections the file holds",
       "[common]\nChannelCount=2147483647\n[Channel0]\nIndexName=other\nServer0=http://a/\n"
       "[Channel07]\nIndexName=custom\nServer0=http://z/\n"
       "[Channel5]\nIndexName=custom\nServer0=http://b/\n"
       "[Channel2147483646]\nIndexName=custom\nServer0=http://c/\n",
       u"custom",
       0,
       {u"http://b/"},
       u"custom"},
      {"a huge ChannelCount and no section for the name",
       "[common]\nChannelCount=2147483647\n[Channel0]\nIndexName=other\nServer0=http://a/\n",
       u"rmobile",
       0,
       {Default(u"/rmobile/bin/1509/")},
       u"index"},
      {"a missing section serves the empty name",
       "[common]\nChannelCount=3\n[Channel1]\nServer0=http://a/\n",
       u"",
       -1,
       {},
       u""},
      {"a section without IndexName serves the empty name",
       "[common]\nChannelCount=3\n[Channel0]\nServer0=http://a/\n",
       u"",
       0,
       {u"http://a/"},
       u""},
  };
  for (const ServerListCase& c : cases) {
    SCOPED_TRACE(c.label);
    RemoveMachineFile(ModuleFile(u"uplive.svr"));
    if (c.config) WriteServerConfig(*c.config);
    RTevliveUpdate channel;
    EXPECT_EQ(channel.Init(c.channel.c_str(), nullptr), c.wantResult);
    EXPECT_EQ(channel.ServerList(), c.wantServers);
    EXPECT_EQ(channel.GetIndexName(), c.wantIndexName);
    EXPECT_EQ(channel.GetChannelName(), c.channel);
    EXPECT_EQ(channel.ModuleFolder(), rctest::kModuleFolder);
    EXPECT_EQ(channel.DownloadFolder(), rctest::kDownloadFolder);
  }
}

TEST_F(ChannelTest, TryNoIsTheGlobalValueOrTheDefault) {
  RTevliveUpdate channel;
  EXPECT_EQ(channel.GetTryNo(), kDefaultTryNo);
  // Both section spellings are one section for the profile reader.
  for (const char* config : {"[Common]\nTryNo=1620\n", "[common]\nTRYNO=1620\n"}) {
    WriteServerConfig(config);
    EXPECT_EQ(channel.GetTryNo(), 1620) << config;
  }
  WriteServerConfig("[Common]\nTryNo=0\n");
  EXPECT_EQ(channel.GetTryNo(), kDefaultTryNo);
}

TEST_F(ChannelTest, TheMachinesUpdateHostReplacesTheBuiltInHost) {
  RRegKey key;
  ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kUpdateDevKey), 1);
  ASSERT_EQ(key.WriteString(kUpdateHostValue, u"http://127.0.0.1:40124/"), 1);
  RTevliveUpdate channel;
  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  EXPECT_EQ(channel.ServerList(),
            std::vector<std::u16string>{u"http://127.0.0.1:40124/rmobile/bin/1509/"});
}

TEST_F(ChannelTest, CancelLastsUntilTheNextInit) {
  WriteMachineFile(DownloadFile(u"index.txt"), "[info]\nv=1\nc=0\n");
  RTevliveUpdate channel;
  uint32_t size = 7, count = 7;
  EXPECT_FALSE(channel.HasItems());
  EXPECT_EQ(channel.GetTotalInfo(&size, &count), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(channel.GetTotalInfo(nullptr, nullptr), 0);

  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  EXPECT_EQ(channel.Cancel(), 0);
  EXPECT_TRUE(channel.IsCancelled());
  EXPECT_EQ(channel.ParseIndex(), kChannelCancelled);
  EXPECT_EQ(channel.Cancel(), 0);  // again: harmless

  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  EXPECT_FALSE(channel.IsCancelled());
  EXPECT_EQ(channel.ParseIndex(), 0);
}

TEST_F(ChannelTest, SetIndexInfoSurvivesInit) {
  rctest::RTestServer server;
  WriteServerConfig(
      "[common]\nChannelCount=1\n[Channel0]\nIndexName=index\nServer0=" + server.Url("/") + "\n");
  RTevliveUpdate channel;
  channel.SetIndexInfo(u"index_v7", u"0badc0de");
  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  EXPECT_EQ(channel.DownloadIndex(), -1);
  EXPECT_GE(server.RequestCount("/index_v7.dat"), 1u);
  EXPECT_EQ(server.RequestCount("/index.dat"), 0u);
}

TEST_F(ChannelTest, RelayPassesEveryEventAndANonZeroAnswerCancels) {
  RRecordingSink sink;
  RTevliveUpdate channel;
  ASSERT_EQ(channel.Init(u"rmobile", &sink), 0);
  EXPECT_EQ(channel.OnDownloadBegin(u"bin\\a.dll", 1024), 0);
  EXPECT_EQ(channel.Progress(kPhaseDownload, 50), 0);
  EXPECT_EQ(channel.OnDownloadEnd(u"bin\\a.dll", -4), 0);
  EXPECT_EQ(channel.OnUpdateBegin(u""), 0);
  EXPECT_EQ(channel.Progress(kPhaseReplace, 99), 0);
  EXPECT_EQ(channel.OnUpdateEnd(u"", 0), 0);
  EXPECT_EQ(sink.events, (std::vector<std::string>{"downloadBegin bin\\a.dll 1024", "progress 55",
                                                   "downloadEnd bin\\a.dll -4", "updateBegin ",
                                                   "progress 99", "updateEnd  0"}));
  EXPECT_FALSE(channel.IsCancelled());

  sink.answer = 1;
  EXPECT_EQ(channel.OnDownloadBegin(u"b.dll", 3), 1);
  EXPECT_TRUE(channel.IsCancelled());

  // Without a sink every call answers 0 and nothing is cancelled.
  RTevliveUpdate quiet;
  ASSERT_EQ(quiet.Init(u"rmobile", nullptr), 0);
  EXPECT_EQ(quiet.Progress(kPhaseDownload, 10) + quiet.OnDownloadBegin(u"a", 1) +
                quiet.OnDownloadEnd(u"a", 0) + quiet.OnUpdateBegin(u"a") +
                quiet.OnUpdateEnd(u"a", 0),
            0);
  EXPECT_FALSE(quiet.IsCancelled());
}

TEST(ChannelProgressTest, OverallPercentMapsEachPhase) {
  struct Case {
    int32_t phase, percent, want;
  };
  const Case cases[] = {{kPhaseIndex, 0, 0},
                        {kPhaseIndex, 99, 19},
                        {kPhaseIndex, 100, 20},
                        {kPhaseDownload, 0, 20},
                        {kPhaseDownload, 33, 43},
                        {kPhaseDownload, 99, 89},
                        {kPhaseReplace, 0, 90},
                        {kPhaseReplace, 66, 96},
                        {kPhaseReplace, 100, 100},
                        {3, 50, 0},
                        {-1, 50, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(RTevliveUpdate::OverallPercent(c.phase, c.percent), c.want)
        << "phase " << c.phase << " percent " << c.percent;
  }
}

// The group check compares the downloaded "phoneupcfg.dat" with the installed one.
TEST_F(ChannelTest, GroupChangeNeedsAListedDownloadedConfigWithAnotherGroup) {
  struct Case {
    const char* label;
    bool listed;
    std::optional<std::string> downloaded, installed;
    int32_t want;
  };
  const Case cases[] = {
      {"not listed", false, "[common]\ngroup=2\n", "[common]\ngroup=1\n", 0},
      {"not downloaded", true, std::nullopt, "[common]\ngroup=1\n", 0},
      {"same group", true, "[common]\ngroup=3\n", "[Common]\nGroup=3\n", 0},
      {"other group", true, "[common]\ngroup=2\n", "[common]\ngroup=1\n", 1},
      {"nothing installed", true, "[common]\ngroup=2\n", std::nullopt, 1},
      {"neither names a group", true, "[other]\ngroup=2\n", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RemoveMachineFile(DownloadFile(u"cfg\\phoneupcfg.dat"));
    RemoveMachineFile(ModuleFile(u"phoneupcfg.dat"));
    WriteMachineFile(DownloadFile(u"index.txt"), "[info]\nv=1\nc=1\np0=cfg/\nm0=x\n");
    WriteMachineFile(DownloadFile(u"cfg\\index.txt"),
                     c.listed ? "[PhoneUpCfg.dat]\nC=1\nSFN=phoneupcfg.dat.z\n"
                              : "[other.dat]\nC=1\nSFN=other.dat.z\n");
    if (c.downloaded) WriteMachineFile(DownloadFile(u"cfg\\phoneupcfg.dat"), *c.downloaded);
    if (c.installed) WriteMachineFile(ModuleFile(u"phoneupcfg.dat"), *c.installed);
    RTevliveUpdate channel;
    ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
    ASSERT_EQ(channel.ParseIndex(), 0);
    channel.CheckGroupChange();
    EXPECT_EQ(channel.IsGroupChanged(), c.want);
    // A later Init keeps the flag; an unchanged group never clears it.
    ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
    EXPECT_EQ(channel.IsGroupChanged(), c.want);
    if (c.installed && c.downloaded) {
      WriteMachineFile(ModuleFile(u"phoneupcfg.dat"), *c.downloaded);
      ASSERT_EQ(channel.ParseIndex(), 0);
      channel.CheckGroupChange();
      EXPECT_EQ(channel.IsGroupChanged(), c.want);
    }
  }
}

}  // namespace
