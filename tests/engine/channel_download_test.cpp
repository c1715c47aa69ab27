// Downloading the listed items: servers in order, the events around each item, cancellation
// and the single-item download.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/channel_fixture.h"
#include "engine/tevlive_update.h"
#include "formats/container.h"
#include "support/test_server.h"

namespace {

using rctest::ChannelSiteTest;
using rctest::MachineFileExists;
using rctest::Pack;
using rctest::ReadMachineFile;
using rctest::Reply;
using rctest::RRecordingSink;
using rctest::RTestServer;
using rctest::WriteMachineFile;

using Events = std::vector<std::string>;

// An item whose index entry declares sizes, and what the server sends for it.
struct DeclaredItemCase {
  const char* label;
  std::string sizes;  // the FS and SFS lines of the entry
  Reply reply;
  int32_t want;
};

class ChannelDownloadTest : public ChannelSiteTest {
 protected:
  // Downloads a.dll (the CRC of content) as the index entry of c declares it, from server,
  // which sends c's reply for it; returns the result of DownloadFiles.
  static int32_t DownloadDeclared(const std::string& content, const DeclaredItemCase& c,
                                  RTestServer* server) {
    server->Route("/s/bin/a.dll.z", c.reply);
    UseServers({server});
    WriteMachineFile(DownloadFile(u"index.txt"), "[info]\nv=1\nc=1\np0=bin/\n");
    WriteMachineFile(DownloadFile(u"bin\\index.txt"),
                     "[a.dll]\nC=" + rctest::ItemCrcOf(content) + "\nSFN=a.dll.z\n" + c.sizes);
    RTevliveUpdate channel;
    EXPECT_EQ(channel.Init(u"rmobile", nullptr), 0);
    EXPECT_EQ(channel.ParseIndex(), 0);
    return channel.DownloadFiles();
  }

  const SiteFile m_a{"a.dll", "", "first file"};
  const SiteFile m_b{"b.txt", "data\\", "second file, in a folder"};
  RTestServer m_first, m_second;
  RRecordingSink m_sink;

  static std::string Size(const SiteFile& f) { return std::to_string(Pack(f.content).size()); }
};

TEST_F(ChannelDownloadTest, EveryItemIsFetchedFromTheFirstServerThatHasIt) {
  Publish(m_first, m_a);
  Publish(m_second, m_a);
  Publish(m_second, m_b);  // the first server has no copy of b
  RTevliveUpdate channel;
  Site(channel, {m_a, m_b}, {&m_first, &m_second}, &m_sink);
  ASSERT_EQ(channel.ItemsToUpdate().size(), 2u);

  EXPECT_EQ(channel.DownloadFiles(), 0);
  EXPECT_EQ(ReadMachineFile(DownloadFile(u"bin\\a.dll")), m_a.content);
  EXPECT_EQ(ReadMachineFile(DownloadFile(u"bin\\data\\b.txt")), m_b.content);
  EXPECT_EQ(ReadMachineFile(DownloadFile(u"bin\\data\\b.txt.z")), Pack(m_b.content));
  EXPECT_EQ(m_second.RequestCount("/s/bin/a.dll.z"), 0u);
  EXPECT_GE(m_first.RequestCount("/s/bin/b.txt.z"), 1u);
  EXPECT_EQ(m_second.RequestCount("/s/bin/b.txt.z"), 1u);
  // Progress of the download phase: 20 + (i * 100 / n) * 70 / 100.
  EXPECT_EQ(m_sink.events,
            (Events{"downloadBegin a.dll " + Size(m_a), "progress 20", "downloadEnd a.dll 0",
                    "downloadBegin b.txt " + Size(m_b), "progress 55", "downloadEnd b.txt 0"}));
  // Nothing was installed yet.
  EXPECT_FALSE(MachineFileExists(ModuleFile(u"a.dll")));
}

TEST_F(ChannelDownloadTest, AFailingItemStopsTheLoopWithItsCode) {
  struct Case {
    const char* label;
    Reply reply;  // what both servers answer for a.dll
    int32_t want;
  };
  const Case cases[] = {
      {"wrong content of the right size", Reply::Whole(Pack("first fil!")), kDownloadCrcMismatch},
      {"content of another size", Reply::Whole(Pack("not the first file")), kDownloadUnpackFailed},
      {"not a container", Reply::Whole("plain bytes"), kDownloadUnpackFailed},
  };
  // One transfer after the other, b is never asked for; with transfers ahead, b may be asked
  // for (by one server: the first has it) but leaves nothing.
  for (int parallel : {1, 8}) {
    rctest::SetParallelDownloads(parallel);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.label << ", " << parallel << " at once");
      RTestServer first, second;
      for (RTestServer* server : {&first, &second}) {
        server->Route("/s/bin/a.dll.z", c.reply);
        Publish(*server, m_b);
      }
      RRecordingSink sink;
      RTevliveUpdate channel;
      Site(channel, {m_a, m_b}, {&first, &second}, &sink);
      EXPECT_EQ(channel.DownloadFiles(), c.want);
      EXPECT_EQ(sink.events, (Events{"downloadBegin a.dll " + Size(m_a), "progress 20",
                                     "downloadEnd a.dll " + std::to_string(c.want)}));
      EXPECT_GE(second.RequestCount("/s/bin/a.dll.z"), 1u);
      EXPECT_LE(first.RequestCount("/s/bin/b.txt.z") + second.RequestCount("/s/bin/b.txt.z"),
                parallel == 1 ? 0u : 1u);
      EXPECT_FALSE(MachineFileExists(DownloadFile(u"bin\\a.dll")));
      EXPECT_FALSE(MachineFileExists(DownloadFile(u"bin\\a.dll.z")));
      EXPECT_FALSE(MachineFileExists(DownloadFile(u"bin\\data\\b.txt")));
      EXPECT_FALSE(MachineFileExists(DownloadFile(u"bin\\data\\b.txt.z")));
      EXPECT_FALSE(MachineFileExists(DownloadFile(u"bin\\data")));
    }
  }
}

TEST_F(ChannelDownloadTest, AnItemMustUnpackToTheSizeItsIndexDeclares) {
  // 60 MiB that pack into some 60 KB: a bomb under a small file's name, with the right CRC.
  const std::string bomb(60u << 20, 'z');
  const std::string packed = Pack(bomb);
  const std::string sfs = "SFS=" + std::to_string(packed.size()) + "\n";
  const DeclaredItemCase cases[] = {
      {"declared 30 bytes", "FS=30\n" + sfs, Reply::Whole(packed), kDownloadUnpackFailed},
      {"declared one byte less", "FS=" + std::to_string(bomb.size() - 1) + "\n" + sfs,
       Reply::Whole(packed), kDownloadUnpackFailed},
      {"declared one byte more", "FS=" + std::to_string(bomb.size() + 1) + "\n" + sfs,
       Reply::Whole(packed), kDownloadUnpackFailed},
      {"declared without FS", sfs, Reply::Whole(packed), kDownloadUnpackFailed},
      {"declared as it is", "FS=" + std::to_string(bomb.size()) + "\n" + sfs, Reply::Whole(packed),
       kDownloadOk},
  };
  for (const DeclaredItemCase& c : cases) {
    SCOPED_TRACE(c.label);
    RTestServer server;
    EXPECT_EQ(DownloadDeclared(bomb, c, &server), c.want);
    EXPECT_EQ(server.RequestCount("/s/bin/a.dll.z"), c.want == kDownloadOk ? 1u : 3u);
    EXPECT_EQ(MachineFileExists(DownloadFile(u"bin\\a.dll")), c.want == kDownloadOk);
    EXPECT_EQ(MachineFileExists(DownloadFile(u"bin\\a.dll.z")), c.want == kDownloadOk);
  }
}

TEST_F(ChannelDownloadTest, AnItemBodyIsCutNotFarPastItsDeclaredServerSize) {
  const std::string content(200000, 'c');
  const std::string packed = Pack(content);
  const std::string fs = "FS=" + std::to_string(content.size()) + "\n";
  const std::string sfs = "SFS=" + std::to_string(packed.size()) + "\n";
  const uint64_t declaredBound = packed.size() + packed.size() / 16 + 65536;
  struct Case {
    DeclaredItemCase item;
    uint64_t bound;  // the body bound of each attempt
  };
  const Case cases[] = {
      {{"endless", fs + sfs, Reply::Endless(), kDownloadFailed}, declaredBound},
      {{"endless with a length of 1 TiB", fs + sfs, Reply::Endless({}, size_t{1} << 40),
        kDownloadFailed},
       declaredBound},
      {{"the container and 100 KB after it", fs + sfs,
        Reply::Whole(packed + std::string(100000, 'x')), kDownloadFailed},
       declaredBound},
      {{"endless, no SFS", fs, Reply::Endless(), kDownloadFailed}, kMaxContainerSize},
      // Bytes after the stream within the bound are ignored, as they always were.
      {{"the container and 1 KB after it", fs + sfs, Reply::Whole(packed + std::string(1000, 'x')),
        kDownloadOk},
       declaredBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.label);
    RTestServer server;
    EXPECT_EQ(DownloadDeclared(content, c.item, &server), c.item.want);
    const size_t attempts = c.item.want == kDownloadOk ? 1 : 3;
    EXPECT_EQ(server.RequestCount("/s/bin/a.dll.z"), attempts);
    EXPECT_LE(server.BytesSent("/s/bin/a.dll.z"), attempts * (c.bound + rctest::kMaxUnreadBytes));
    EXPECT_EQ(MachineFileExists(DownloadFile(u"bin\\a.dll.z")), c.item.want == kDownloadOk);
  }
}

TEST_F(ChannelDownloadTest, ASinkThatAnswersNonZeroCancelsBeforeAnyTransfer) {
  Publish(m_first, m_a);
  Publish(m_first, m_b);
  m_sink.answer = 1;
  RTevliveUpdate channel;
  Site(channel, {m_a, m_b}, {&m_first}, &m_sink);
  EXPECT_EQ(channel.DownloadFiles(), -1);
  EXPECT_EQ(m_sink.events,
            (Events{"downloadBegin a.dll " + Size(m_a), "progress 20", "downloadEnd a.dll -1"}));
  EXPECT_TRUE(m_first.Requests().empty());
  EXPECT_TRUE(channel.IsCancelled());
}

TEST_F(ChannelDownloadTest, CancelDuringATransferAsksNoFurtherServer) {
  m_first.Route("/s/bin/a.dll.z", Reply::Stall());
  Publish(m_second, m_a);
  RTevliveUpdate channel;
  Site(channel, {m_a}, {&m_first, &m_second}, &m_sink);
  std::thread canceller([&] {
    EXPECT_TRUE(m_first.WaitForRequests(1, 10000));
    channel.Cancel();
  });
  EXPECT_EQ(channel.DownloadFiles(), -1);
  canceller.join();
  m_first.ReleaseStalls();
  EXPECT_TRUE(m_second.Requests().empty());
  EXPECT_EQ(m_sink.events.back(), "downloadEnd a.dll -1");
}

TEST_F(ChannelDownloadTest, NothingToDoOrCancelledBeforehandTellsTheSinkNothing) {
  Publish(m_first, m_a);
  WriteMachineFile(ModuleFile(u"a.dll"), m_a.content);  // installed already: nothing listed
  {
    RTevliveUpdate channel;
    Site(channel, {m_a}, {&m_first}, &m_sink);
    ASSERT_FALSE(channel.HasItems());
    EXPECT_EQ(channel.DownloadFiles(), 0);
  }
  RemoveMachineFile(ModuleFile(u"a.dll"));
  {
    RTevliveUpdate channel;
    Site(channel, {m_a}, {&m_first}, &m_sink);
    ASSERT_TRUE(channel.HasItems());
    channel.Cancel();
    EXPECT_EQ(channel.DownloadFiles(), -1);
  }
  EXPECT_TRUE(m_sink.events.empty());
  EXPECT_TRUE(m_first.Requests().empty());
}

TEST_F(ChannelDownloadTest, OneItemIsDownloadedOnlyWhenListedAndDifferent) {
  Publish(m_first, m_a);
  Publish(m_first, m_b);
  WriteMachineFile(ModuleFile(u"elsewhere\\b.txt"), m_b.content);
  RTevliveUpdate channel;
  Site(channel, {m_a, m_b}, {&m_first}, &m_sink);
  // Not in the index.
  EXPECT_EQ(channel.DownloadAndUpdateFile(u"c.dll", ModuleFile(u"c.dll").c_str()), -1);
  // The file at the destination given matches already (the name compared without case).
  EXPECT_EQ(channel.DownloadAndUpdateFile(u"B.TXT", ModuleFile(u"elsewhere\\b.txt").c_str()), 0);
  EXPECT_TRUE(m_first.Requests().empty());
  // Cancelled: no transfer either.
  channel.Cancel();
  EXPECT_EQ(channel.DownloadAndUpdateFile(u"a.dll", ModuleFile(u"a.dll").c_str()), -1);
  EXPECT_TRUE(m_first.Requests().empty());
  EXPECT_TRUE(m_sink.events.empty());
}

}  // namespace
