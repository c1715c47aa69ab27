// The channel's index: fetching the index levels from local servers, reading them into items
// and listing the items that differ from the installed files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/channel_fixture.h"
#include "engine/tevlive_update.h"
#include "formats/checksum.h"
#include "formats/container.h"
#include "log/log_writer.h"
#include "support/one_processor.h"
#include "support/tally_journal.h"
#include "support/test_server.h"
#include "support/text.h"
#include "support/zlib_bytes.h"
#include "util/file_name_rule.h"

namespace {

using rctest::ChannelTest;
using rctest::Crc;
using rctest::FileNames;
using rctest::HostPathOf;
using rctest::MachineFileExists;
using rctest::Narrow;
using rctest::Pack;
using rctest::ReadMachineFile;
using rctest::Reply;
using rctest::RTestServer;
using rctest::SubIndexMd5;
using rctest::WriteMachineFile;

// The CRC in the form of an entry's C line. The expected log lines below are built with it as
// well, so both sides of a comparison read alike.
std::string CrcText(const std::string& bytes) { return Narrow(ItemCrcText(Crc(bytes))); }

// Removes the folder with all it holds; a path that does not exist is no error, so the first row
// of a table may call it too.
void RemoveMachineTree(const std::u16string& path) {
  std::filesystem::remove_all(HostPathOf(path));
}

class ChannelIndexTest : public ChannelTest {
 protected:
  // Takes base addresses as text and writes them as Server0, Server1 and so on without a gap,
  // because the channel stops at the first missing number. No TryType is given, so the addresses
  // are used as they stand.
  static void UseServers(const std::vector<std::string>& bases) {
    std::string config = "[common]\nChannelCount=1\n[Channel0]\nIndexName=index\n";
    for (size_t j = 0; j < bases.size(); ++j) {
      config += "Server" + std::to_string(j) + "=" + bases[j] + "\n";
    }
    WriteServerConfig(config);
  }

  // Packs the text first: an index travels as a container, and the path decides whether it is a
  // top index or an MD5-named sub-index.
  static void Serve(RTestServer& server, const std::string& path, const std::string& text) {
    server.Route(path, Reply::Whole(Pack(text)));
  }
};

// A channel index of three levels: the top index names bin/ (with its own sub-index x86/),
// oem/ (never fetched) and data/.
class IndexSiteTest : public ChannelIndexTest {
 protected:
  // The texts are built from the innermost level outwards, since each level names the MD5 of the
  // one below it. A change to m_x86 changes the name in m_bin, and with it the one in m_top. The
  // 0123 given for OEM/ matches nothing and need not, as that folder is skipped.
  void SetUp() override {
    // The base set-up has to run first: SubIndexMd5 writes a scratch file to the test machine in
    // order to measure it.
    ChannelIndexTest::SetUp();
    m_x86 = "[k.dll]\nC=1\nSFN=k.z\n";
    m_bin = "[info]\nc=1\np0=x86/\nm0=" + SubIndexMd5(m_x86) + "\n[a.dll]\nC=1\nSFN=a.z\n";
    m_data = "[b.txt]\nC=2\nSFN=b.z\n";
    m_top = "[info]\nv=1\nc=3\np0=bin/\nm0=" + SubIndexMd5(m_bin) +
            "\np1=OEM/\nm1=0123\np2=data/\nm2=" + SubIndexMd5(m_data) + "\n";
  }

  // Publishes the index below /s/ of server; data/ only when withData.
  void Publish(RTestServer& server, const std::string& topName, bool withData = true) {
    // Only the top index has a readable name, chosen by the caller; the sub-indexes are served
    // under the MD5 that the level above gives for them.
    Serve(server, "/s/" + topName, m_top);
    Serve(server, "/s/bin/" + SubIndexMd5(m_bin), m_bin);
    Serve(server, "/s/bin/x86/" + SubIndexMd5(m_x86), m_x86);
    if (withData) Serve(server, "/s/data/" + SubIndexMd5(m_data), m_data);
  }

  std::string m_top, m_bin, m_x86, m_data;
  RTestServer m_first, m_second;
};

TEST_F(IndexSiteTest, FetchesEveryLevelUnpackedAndVerified) {
  Publish(m_first, "index.dat");
  UseServers({m_first.Url("/s/")});
  RTevliveUpdate channel;
  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  ASSERT_EQ(channel.DownloadIndex(), 0);
  EXPECT_EQ(ReadMachineFile(DownloadFile(u"index.txt")), m_top);
  // The container is kept beside the unpacked text, byte for byte as it was served.
  EXPECT_EQ(ReadMachineFile(DownloadFile(u"index.dat")), Pack(m_top));
  EXPECT_EQ(ReadMachineFile(DownloadFile(u"bin\\index.txt")), m_bin);
  EXPECT_EQ(ReadMachineFile(DownloadFile(u"bin\\x86\\index.txt")), m_x86);
  EXPECT_EQ(ReadMachineFile(DownloadFile(u"data\\index.txt")), m_data);
  EXPECT_EQ(m_first.RequestCount("/s/oem/0123"), 0u);
  // The skipped folder is not even created, although the top index names it.
  EXPECT_FALSE(MachineFileExists(DownloadFile(u"oem")));
  // Only the first level lists items.
  ASSERT_EQ(channel.ParseIndex(), 0);
  // k.dll stands in the second level, bin\x86, and is absent here although that level was fetched.
  EXPECT_EQ(FileNames(channel.AllItems()), (std::vector<std::u16string>{u"a.dll", u"b.txt"}));
}

// The items of the sub-indexes as fetched and of one rewritten since: each placed below its
// own folder, the rewritten one listed as it reads now.
TEST_F(IndexSiteTest, ParseIndexListsASubIndexAsItReadsNow) {
  Publish(m_first, "index.dat");
  UseServers({m_first.Url("/s/")});
  RTevliveUpdate channel;
  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  ASSERT_EQ(channel.DownloadIndex(), 0);
  // The new text no longer has the MD5 the top index names. ParseIndex reads it all the same, so
  // that check belongs to the fetch and not to the parse.
  WriteMachineFile(DownloadFile(u"data\\index.txt"), "[c.txt]\nC=3\nSFN=c.z\nRP=more/\n");
  ASSERT_EQ(channel.ParseIndex(), 0);
  const std::vector<IndexItem>& items = channel.AllItems();
  ASSERT_EQ(FileNames(items), (std::vector<std::u16string>{u"a.dll", u"c.txt"}));
  EXPECT_EQ(items[0].remotePath, u"bin/");
  EXPECT_EQ(items[0].localSubFolder, u"bin\\");
  // The remote path joins the sub-index folder and the entry's RP: "data/" and "more/". The local
  // subfolder takes only the folder, with a backslash.
  EXPECT_EQ(items[1].remotePath, u"data/more/");
  EXPECT_EQ(items[1].localSubFolder, u"data\\");
  // A second parse reads the files again and lists the same.
  ASSERT_EQ(channel.ParseIndex(), 0);
  EXPECT_EQ(FileNames(channel.AllItems()), (std::vector<std::u16string>{u"a.dll", u"c.txt"}));
}

TEST_F(IndexSiteTest, TheServersIndexNameAndCrcAreUsedWhenBothAreGiven) {
  Publish(m_first, "index_v7.dat");
  UseServers({m_first.Url("/s/")});
  struct Case {
    const char* label;
    std::u16string name, crc;
    int32_t want;
  };
  // The CRC is taken over the packed container as it is transferred, not over the index text
  // inside.
  const std::u16string crc = ContainerCrcText(Crc(Pack(m_top)));
  // The same digits with a to f in capitals, to show that the comparison ignores case.
  std::u16string upperCrc = crc;
  for (char16_t& ch : upperCrc) {
    if (ch >= u'a' && ch <= u'f') ch = static_cast<char16_t>(ch - u'a' + u'A');
  }
  // A name without a CRC is not used: the channel asks for index.dat, which this server does not
  // have, and the last row fails for that reason.
  const Case cases[] = {
      {"right CRC", u"index_v7", crc, 0},
      {"CRC in capitals", u"index_v7", upperCrc, 0},
      {"bad CRC", u"index_v7", u"00000000", -1},
      {"no CRC: the index name is asked for", u"index_v7", u"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Files fetched by the previous row would satisfy the checks below, so each row starts with an
    // empty download folder.
    RemoveMachineTree(rctest::kDownloadFolder);
    RTevliveUpdate channel;
    channel.SetIndexInfo(c.name, c.crc);
    ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
    EXPECT_EQ(channel.DownloadIndex(), c.want);
    // The local files keep the channel's index name; a rejected index leaves nothing.
    EXPECT_EQ(MachineFileExists(DownloadFile(u"index.txt")), c.want == 0);
    EXPECT_EQ(MachineFileExists(DownloadFile(u"data\\index.txt")), c.want == 0);
  }
}

TEST_F(IndexSiteTest, TheNextServerStandsInForAMissingLevel) {
  // Everything but data/ is on the first server, so exactly one level has to come from the second.
  Publish(m_first, "index.dat", /*withData=*/false);
  Publish(m_second, "index.dat");
  UseServers({m_first.Url("/s/"), m_second.Url("/s/")});
  RTevliveUpdate channel;
  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  ASSERT_EQ(channel.DownloadIndex(), 0);
  EXPECT_EQ(ReadMachineFile(DownloadFile(u"data\\index.txt")), m_data);
  // The servers are tried in order for each level separately: the second one is not asked for the
  // top index or bin/, which the first delivered.
  EXPECT_EQ(m_second.RequestCount("/s/index.dat"), 0u);
  EXPECT_EQ(m_second.RequestCount("/s/bin/" + SubIndexMd5(m_bin)), 0u);
  EXPECT_EQ(m_second.RequestCount("/s/data/" + SubIndexMd5(m_data)), 1u);
}

TEST_F(IndexSiteTest, ALevelNoServerDeliversFailsTheFetchAndKeepsWhatCame) {
  struct Case {
    const char* label;
    bool publishTop;
    std::string dataBody;  // empty: data/ not served
  };
  // In the last row data/ is served under the right name but with C=3 instead of C=2, so its MD5
  // differs from its name and it has to be refused.
  const Case cases[] = {
      {"no top index", false, ""},
      {"missing sub-index", true, ""},
      {"sub-index that is not what the top index names", true, "[b.txt]\nC=3\nSFN=b.z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RemoveMachineTree(rctest::kDownloadFolder);
    RTestServer first, second;
    // Published without data/; the line below adds the altered text under that name in the last
    // row only.
    if (c.publishTop) Publish(first, "index.dat", false);
    if (!c.dataBody.empty()) Serve(first, "/s/data/" + SubIndexMd5(m_data), c.dataBody);
    UseServers({first.Url("/s/"), second.Url("/s/")});
    RTevliveUpdate channel;
    ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
    EXPECT_EQ(channel.DownloadIndex(), -1);
    EXPECT_FALSE(second.Requests().empty());  // the second server was asked too
    // A level that had already arrived stays on disk although the fetch as a whole failed; only
    // the level that did not come is missing.
    EXPECT_EQ(MachineFileExists(DownloadFile(u"bin\\index.txt")), c.publishTop);
    EXPECT_FALSE(MachineFileExists(DownloadFile(u"data\\index.txt")));
  }
}

TEST_F(IndexSiteTest, CancelBeforeTheFetchAsksNoServer) {
  Publish(m_first, "index.dat");
  UseServers({m_first.Url("/s/")});
  RTevliveUpdate channel;
  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  channel.Cancel();
  EXPECT_EQ(channel.DownloadIndex(), -1);
  EXPECT_TRUE(m_first.Requests().empty());
  // Init clears the cancel state.
  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  EXPECT_EQ(channel.DownloadIndex(), 0);
}

TEST_F(IndexSiteTest, CancelDuringATransferEndsTheFetchWithoutTheNextServer) {
  Publish(m_first, "index.dat");
  Publish(m_second, "index.dat");
  // Routed after Publish, so that the stall replaces the sub-index published at this path; in the
  // other order the good answer would win.
  m_first.Route("/s/bin/" + SubIndexMd5(m_bin), Reply::Stall());
  UseServers({m_first.Url("/s/"), m_second.Url("/s/")});
  RTevliveUpdate channel;
  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  std::thread canceller([&] {
    // The top index, then the stalled sub-index.
    EXPECT_TRUE(m_first.WaitForRequests(2, 10000));
    channel.Cancel();
  });
  EXPECT_EQ(channel.DownloadIndex(), -1);
  canceller.join();
  // Releases the held answer once the fetch has returned, so that the server is not left waiting
  // on it.
  m_first.ReleaseStalls();
  // The second server has every level, so moving on to it would succeed; a cancelled fetch must
  // not try.
  EXPECT_TRUE(m_second.Requests().empty());
  EXPECT_FALSE(MachineFileExists(DownloadFile(u"bin\\index.txt")));
}

TEST_F(ChannelIndexTest, SubIndexFoldersStayInsideTheDownloadFolder) {
  RTestServer server;
  const std::string inner = "[a.dll]\nC=1\nSFN=a.z\n";
  const std::string md5 = SubIndexMd5(inner);
  // The MD5 is the right one and the file is served, so only the folder name "../" is left as a
  // reason to fail.
  Serve(server, "/s/index.dat", "[info]\nc=1\np0=../\nm0=" + md5 + "\n");
  // However the client spells the dot segments, the server has the file.
  Serve(server, "/s/../" + md5, inner);
  // "/s/../" resolves to "/", which is where a client that tidies the address would ask.
  Serve(server, "/" + md5, inner);
  UseServers({server.Url("/s/")});
  RTevliveUpdate channel;
  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  EXPECT_EQ(channel.DownloadIndex(), -1);
  EXPECT_FALSE(MachineFileExists(ModuleFile(u"rtool_update\\index.txt")));
}

TEST_F(ChannelIndexTest, AChainOfSubIndexesEndsAtSixteenLevels) {
  struct Case {
    int levels;
    int32_t want;
  };
  // The levels are counted below the top index: sixteen nested sub-indexes are still fetched, and
  // a seventeenth makes the whole fetch fail.
  for (const Case& c : {Case{16, 0}, Case{17, -1}}) {
    SCOPED_TRACE(c.levels);
    RemoveMachineTree(rctest::kDownloadFolder);
    RTestServer server;
    // Level k lies at /s/ + "d/" * k and names the next one.
    std::string text = "[a.dll]\nC=1\nSFN=a.z\n";
    // Works from the deepest level up, because each text needs the MD5 of the one below. With two
    // levels the leaf would go to /s/d/d/, the index naming it to /s/d/, and the text left over
    // after the loop names that one.
    for (int level = c.levels; level >= 1; --level) {
      std::string folder = "/s/";
      for (int k = 0; k < level; ++k) folder += "d/";
      const std::string md5 = SubIndexMd5(text);
      Serve(server, folder + md5, text);
      text = "[info]\nc=1\np0=d/\nm0=" + md5 + "\n";
    }
    // What the loop leaves in text is the top index, which names the first "d/".
    Serve(server, "/s/index.dat", text);
    UseServers({server.Url("/s/")});
    RTevliveUpdate channel;
    ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
    EXPECT_EQ(channel.DownloadIndex(), c.want);
  }
}

TEST_F(ChannelIndexTest, AnIndexLevelWithoutEndIsCutAtTheLargestContainer) {
  const std::string inner = "[a.dll]\nC=1\nSFN=a.z\n";
  struct Case {
    const char* label;
    std::string endless;  // the path that streams without end
    std::u16string container;
  };
  const Case cases[] = {
      {"top index", "/s/index.dat", u"index.dat"},
      {"sub-index", "/s/bin/" + SubIndexMd5(inner), u"bin\\index.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RemoveMachineTree(rctest::kDownloadFolder);
    RTestServer server;
    Serve(server, "/s/index.dat", "[info]\nc=1\np0=bin/\nm0=" + SubIndexMd5(inner) + "\n");
    // In the first row this replaces the top index served just above; in the second it adds the
    // sub-index that the top one names.
    server.Route(c.endless, Reply::Endless());
    UseServers({server.Url("/s/")});
    RTevliveUpdate channel;
    ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
    EXPECT_EQ(channel.DownloadIndex(), -1);
    // The endless body counts as a failure like any other, so the single server is asked three
    // times.
    EXPECT_EQ(server.RequestCount(c.endless), 3u);
    // Each of the three attempts may take up to kMaxContainerSize, plus the allowance for bytes
    // sent but not read.
    EXPECT_LE(server.BytesSent(c.endless), 3 * (kMaxContainerSize + rctest::kMaxUnreadBytes));
    EXPECT_FALSE(MachineFileExists(DownloadFile(c.container)));
  }
}

// Index trees in which every sub-index names `width` sub-indexes below it, `depth` levels deep.
// All sub-indexes of a level are alike, so the server answers every path that ends in a
// level's MD5 name with that level's text.
class IndexTreeTest : public ChannelIndexTest {
 protected:
  // The leaves carry padding bytes that do not compress.
  static void PublishTree(RTestServer& server, int width, int depth, size_t padding) {
    // The leaf text. The padding goes into a section of its own, which has neither a CRC nor a
    // server file name and so is no item.
    std::string text = "[a.dll]\nC=1\nSFN=a.z\n[pad]\nx=";
    uint32_t noise = 1509;
    for (size_t i = 0; i < padding; ++i) {
      // A linear congruential step whose unsigned overflow wraps by definition. With the fixed
      // starting value the padding, and thus each MD5 and size, is the same on every run.
      noise = noise * 1103515245u + 12345u;
      // Keeps the characters between '0' and 'z' (48 to 48 + 74 = 122), so the padding holds no
      // line break and stays one value.
      text += static_cast<char>('0' + (noise >> 16) % 75);
    }
    text += "\n";
    for (int level = depth; level >= 1; --level) {
      const std::string md5 = SubIndexMd5(text);
      // Matching by the end of the path lets one route answer for all folders of a level; with
      // width 3, the 27 leaves of the third level share a single text.
      server.RouteTail("/" + md5, Reply::Whole(Pack(text)));
      text = "[info]\nc=" + std::to_string(width) + "\n";
      for (int i = 0; i < width; ++i) {
        const std::string n = std::to_string(i);
        // Each entry gets its own letter as folder but the same MD5. Folders of one text therefore
        // differ, up to the 26 letters there are.
        text += "p" + n + "=" + static_cast<char>('a' + i) + "/\nm" + n + "=" + md5 + "\n";
      }
    }
    Serve(server, "/s/index.dat", text);
  }
};

TEST_F(IndexTreeTest, TheWholeTreeIsBoundedInCountAndBytes) {
  struct Case {
    const char* label;
    int width, depth;
    size_t padding;
    uint32_t maxSubIndexes;  // 0: the channel's own bounds
    uint64_t maxBytes;
    int32_t want;
    size_t wantFetches;  // the top index and the sub-indexes asked for
  };
  // The number of sub-indexes is the sum over the levels: 8 + 64 + 512 + 4,096 + 32,768 = 37,448,
  // or 3 + 9 + 27 = 39. The top index adds one fetch but does not count towards the limit. For the
  // bytes, three leaves of about 178 KB make 534 KB and pass 500,000, after the top index, both
  // inner ones and three leaves: six fetches.
  const Case cases[] = {
      // 37,448 sub-indexes: the fetch stops at the bound.
      {"8 wide, 5 deep", 8, 5, 0, 0, 0, -1, 1 + kMaxSubIndexes},
      {"39 sub-indexes, 39 allowed", 3, 3, 0, 39, 1 << 20, 0, 40},
      {"39 sub-indexes, 38 allowed", 3, 3, 0, 38, 1 << 20, -1, 39},
      // Four leaves of 100 KB text and 78 KB container each; the third one is too many.
      {"700 KB of index files, 1 MB allowed", 2, 2, 100000, 100, 1 << 20, 0, 7},
      {"700 KB of index files, 500 KB allowed", 2, 2, 100000, 100, 500000, -1, 6},
  };
  // One fetch after the other the bound is met exactly; a level fetched ahead may ask for up
  // to parallel - 1 sub-indexes past it (and deletes them).
  for (int parallel : {1, 8}) {
    rctest::SetParallelDownloads(parallel);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.label << ", " << parallel << " at once");
      RemoveMachineTree(rctest::kDownloadFolder);
      RTestServer server;
      PublishTree(server, c.width, c.depth, c.padding);
      UseServers({server.Url("/s/")});
      RTevliveUpdate channel;
      // Called only for rows that set limits, so the first row runs against the channel's built-in
      // ones.
      if (c.maxSubIndexes != 0) channel.SetIndexTreeLimits(c.maxSubIndexes, c.maxBytes);
      ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
      EXPECT_EQ(channel.DownloadIndex(), c.want);
      // The exact count holds when fetches run one by one, and also when the whole tree fits,
      // since each file is then asked for once however many run together.
      if (parallel == 1 || c.want == 0) {
        EXPECT_EQ(server.Requests().size(), c.wantFetches);
      } else {
        EXPECT_GE(server.Requests().size(), c.wantFetches);
        // With eight at once, up to seven more requests may already be on their way when the bound
        // is passed.
        EXPECT_LE(server.Requests().size(), c.wantFetches + parallel - 1);
      }
    }
  }
}

TEST_F(IndexTreeTest, APassedBoundIsLogged) {
  // The log's folder is made before the writer starts, because the machine begins without it.
  std::filesystem::create_directories(HostPathOf(u"C:\\log"));
  ASSERT_EQ(LogWriter().Start(u"C:\\log\\tree.log"), 1);
  struct Case {
    int width, depth;
    size_t padding;
    uint32_t maxSubIndexes;
    uint64_t maxBytes;
  };
  // The first tree passes the limit on the number of sub-indexes, the second the limit on bytes;
  // each has a log line of its own.
  for (const Case& c : {Case{3, 3, 0, 38, 1 << 20}, Case{2, 2, 100000, 100, 500000}}) {
    RemoveMachineTree(rctest::kDownloadFolder);
    RTestServer server;
    PublishTree(server, c.width, c.depth, c.padding);
    UseServers({server.Url("/s/")});
    RTevliveUpdate channel;
    channel.SetIndexTreeLimits(c.maxSubIndexes, c.maxBytes);
    ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
    EXPECT_EQ(channel.DownloadIndex(), -1);
  }
  // The writer is stopped before the file is read, so that the lines still queued have been
  // written.
  LogWriter().Stop();
  const std::string log = ReadMachineFile(u"C:\\log\\tree.log");
  // The texts stop at the opening quote because the folder where the bound was passed comes next.
  for (const char* line : {"IndexFetcher::FetchSubIndexes more than 38 sub-indexes, at '",
                           "IndexFetcher::FetchIndex index files past 500000 bytes, at '",
                           "In RTevliveUpdate::DownloadIndex:Download return -1"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// ParseIndex reads index texts that lie in the download folder already.
class ParseIndexTest : public ChannelIndexTest {
 protected:
  static void WriteIndex(std::u16string_view relative, const std::string& text) {
    WriteMachineFile(DownloadFile(relative), text);
  }
};

TEST_F(ParseIndexTest, ListsTheItemsThatDifferFromTheInstalledFiles) {
  const std::string tool = HostPathOf(ModuleFile(u"tools\\Ver.exe"));
  // Three copies of one built program, so that the version and CRC rules can be tried on separate
  // names with identical content.
  for (const char* name : {"Ver.exe", "Ver2.exe", "Ver3.exe"}) {
    ASSERT_TRUE(rctest::CopyBuiltFile("rc_helper_versioned_file",
                                      std::filesystem::path(tool).parent_path() / name));
  }
  const std::string toolBytes = ReadMachineFile(ModuleFile(u"tools\\Ver.exe"));
  const std::string toolSize = std::to_string(toolBytes.size());
  // The three installed texts are four bytes long. An FS of 4 therefore agrees, and only size.dll,
  // declared with 5, differs in size.
  WriteMachineFile(ModuleFile(u"same.dll"), "same");
  WriteMachineFile(ModuleFile(u"size.dll"), "size");
  WriteMachineFile(ModuleFile(u"crc.dll"), "crcX");

  WriteIndex(u"index.txt", "[info]\nv=2\nc=3\np0=bin/\np1=LANG/\np2=data/\n");
  // This sub-index does exist, so never.dll is missing from the list because the folder is skipped
  // and not because its index could not be read.
  WriteIndex(u"lang\\index.txt", "[never.dll]\nC=1\nSFN=never.z\n");
  // size.dll has the right CRC and a wrong size, crc.dll the right size and a wrong CRC, so each
  // differs for one reason. The last two entries lack a CRC or a server file name and are left out
  // of the full list altogether.
  WriteIndex(u"bin\\index.txt",
             "[info]\nc=0\n"
             "[same.dll]\nC=" +
                 CrcText("same") +
                 "\nSFN=same.z\nFS=4\nSFS=10\n"
                 "[size.dll]\nC=" +
                 CrcText("size") +
                 "\nSFN=size.z\nFS=5\nSFS=20\n"
                 "[crc.dll]\nC=" +
                 CrcText("crc!") +
                 "\nSFN=crc.z\nFS=4\nSFS=30\n"
                 "[missing.dll]\nC=1\nSFN=missing.z\nFS=1\nSFS=40\n"
                 // The right version decides over a wrong CRC.
                 "[tool]\nFN=Ver.exe\nLP=%P\\tools%\nVer=2.1.3.4\nCV=0\nC=1\nSFN=ver.z\nFS=" +
                 toolSize +
                 "\nSFS=50\n"
                 // Another version differs although the CRC matches.
                 "[tool2]\nFN=Ver2.exe\nLP=tools\\\nVer=2.1.3.5\nCV=0\nC=" +
                 CrcText(toolBytes) + "\nSFN=ver2.z\nFS=" + toolSize +
                 "\nSFS=60\n"
                 // Without CV "0" the version is ignored and the CRC decides.
                 "[tool3]\nFN=Ver3.exe\nLP=tools\\\nVer=9.9.9.9\nCV=1\nC=" +
                 CrcText(toolBytes) + "\nSFN=ver3.z\nFS=" + toolSize +
                 "\nSFS=70\n"
                 // Only "0" asks for the version: any other value (or none) leaves it to the CRC.
                 "[tool4]\nFN=Ver3.exe\nLP=tools\\\nVer=9.9.9.9\nCV=2\nC=" +
                 CrcText(toolBytes) + "\nSFN=ver4.z\nFS=" + toolSize +
                 "\nSFS=71\n"
                 "[tool5]\nFN=Ver3.exe\nLP=tools\\\nVer=9.9.9.9\nCV=\nC=" +
                 CrcText(toolBytes) + "\nSFN=ver5.z\nFS=" + toolSize +
                 "\nSFS=72\n"
                 "[tool6]\nFN=Ver3.exe\nLP=tools\\\nVer=9.9.9.9\nCV=00\nC=" +
                 CrcText(toolBytes) + "\nSFN=ver6.z\nFS=" + toolSize +
                 "\nSFS=73\n"
                 "[nocrc.dll]\nSFN=x.z\n"
                 "[nosfn.dll]\nC=1\n");
  // The entry gives a version but no CV, so the version has to be dropped. Nothing is installed
  // under sub\, which is enough for the item to be listed.
  WriteIndex(u"data\\index.txt",
             "[b.txt]\nLP=sub\\\nRP=files/\nC=" + CrcText("bee") +
                 "\nSFN=b.z\nFS=3\nSFS=80\nUP=1\nPVS=7.0\nVer=1.0.0.0\nOther=x\n");

  RTevliveUpdate channel;
  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  for (int run = 0; run < 2; ++run) {  // a second parse lists the same, not twice as much
    SCOPED_TRACE(run);
    ASSERT_EQ(channel.ParseIndex(), 0);
    // Within bin/ the items come out sorted, crc.dll before same.dll, although the text names them
    // the other way round. The items of data/ follow, as the top index names that folder later.
    EXPECT_EQ(FileNames(channel.AllItems()),
              (std::vector<std::u16string>{u"crc.dll", u"missing.dll", u"same.dll", u"size.dll",
                                           u"Ver.exe", u"Ver2.exe", u"Ver3.exe", u"Ver3.exe",
                                           u"Ver3.exe", u"Ver3.exe", u"b.txt"}));
    EXPECT_EQ(FileNames(channel.ItemsToUpdate()),
              (std::vector<std::u16string>{u"crc.dll", u"missing.dll", u"size.dll", u"Ver2.exe",
                                           u"b.txt"}));
    uint32_t total = 0, count = 0;
    channel.GetTotalInfo(&total, &count);
    // The total adds up SFS, the packed sizes to transfer, over the items to update only: 230
    // bytes. Items that match their installed file add nothing.
    EXPECT_EQ(total, 30u + 40u + 20u + 60u + 80u);
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(channel.HasItems());
  }

  // The lookup ignores case: the entry is spelled b.txt.
  const IndexItem* b = channel.FindItem(u"B.TXT");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->localPath, u"sub\\");
  EXPECT_EQ(b->remotePath, u"data/files/");
  EXPECT_EQ(b->localSubFolder, u"data\\");
  EXPECT_EQ(b->serverFileName, u"b.z");
  EXPECT_EQ(b->version, u"");
  EXPECT_EQ(b->pvs, u"7.0");
  EXPECT_EQ(b->fileSize, 3);
  EXPECT_EQ(b->serverFileSize, 80);
  EXPECT_EQ(b->updateFlag, 1);
  // The download path contains the sub-index folder, data\, while the installed path does not. Two
  // sub-indexes may thus hold files of the same name without mixing their downloads.
  EXPECT_EQ(channel.DownloadFilePath(*b), DownloadFile(u"data\\sub\\b.txt"));
  EXPECT_EQ(channel.InstalledPath(*b), ModuleFile(u"sub\\b.txt"));
  for (size_t i = 6; i < 10; ++i) {  // Ver3.exe with CV "1", "2", "" and "00"
    EXPECT_EQ(channel.AllItems()[i].version, u"") << i;
  }
  const IndexItem* tool1 = channel.FindItem(u"ver.exe");
  ASSERT_NE(tool1, nullptr);
  // The entry wrote %P\tools% here; the parsed path is relative to the module folder and has
  // gained its closing backslash.
  EXPECT_EQ(tool1->localPath, u"tools\\");
  EXPECT_EQ(tool1->version, u"2.1.3.4");
  EXPECT_EQ(tool1->remotePath, u"bin/");
  EXPECT_EQ(channel.FindItem(u"never.dll"), nullptr);
}

// Installed files that other handles hold are compared as far as their opens allow: a writer
// that shares reading and writing lets the size be read but not the CRC (the CRC step's open
// refuses writers), a holder that shares nothing hides both, a reader that shares reading
// hides nothing.
TEST_F(ParseIndexTest, InstalledFilesHeldByOthersAreComparedAsFarAsTheyOpen) {
  struct Held {
    const char16_t* name;
    win::DWORD access;
    win::DWORD share;
  };
  const Held held[] = {
      {u"writer.dll", win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE},
      {u"locked.dll", win::GENERIC_READ, 0},
      {u"reader.dll", win::GENERIC_READ, win::FILE_SHARE_READ},
  };
  std::string sub = "[info]\nc=0\n";
  std::vector<win::HANDLE> handles;
  for (const Held& h : held) {
    // The file is written before it is opened below, since the handle would stand in the way of
    // writing it afterwards.
    WriteMachineFile(ModuleFile(h.name), "held");
    handles.push_back(win::CreateFileW(ModuleFile(h.name).c_str(), h.access, h.share, nullptr,
                                       win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(handles.back(), win::INVALID_HANDLE_VALUE);
    // Size and CRC are right for all three files, so an item can be listed only because its file
    // could not be read, not because its content differs.
    sub += "[" + win::Utf16ToUtf8(h.name) + "]\nC=" + CrcText("held") + "\nSFN=x.z\nFS=4\nSFS=1\n";
  }
  WriteIndex(u"index.txt", "[info]\nv=1\nc=1\np0=bin/\n");
  WriteIndex(u"bin\\index.txt", sub);
  RTevliveUpdate channel;
  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  ASSERT_EQ(channel.ParseIndex(), 0);
  // reader.dll is absent: its holder shares reading, so both comparisons go through and match. A
  // file that cannot be read counts as different.
  EXPECT_EQ(FileNames(channel.ItemsToUpdate()),
            (std::vector<std::u16string>{u"locked.dll", u"writer.dll"}));
  // The handles stay open until the comparison is over; closing them earlier would let all three
  // files match.
  for (win::HANDLE h : handles) win::CloseHandle(h);
}

// Many items are compared with their files on several threads, yet listed to update and logged
// in the index's order, the same on one processor as on many.
TEST_F(ParseIndexTest, ManyItemsAreListedAndLoggedInTheIndexOrder) {
  std::filesystem::create_directories(HostPathOf(u"C:\\log"));
  std::string sub = "[info]\nc=0\n";
  std::map<std::u16string, std::string> differing;  // name -> its log line ("" for none)
  // The four kinds of item take turns, 60 of each, so differing and matching ones are mixed all
  // through the list.
  for (int i = 0; i < 240; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    // The padding varies the length between 0 and 4,999 extra bytes, so the comparisons take
    // unequal time and may finish out of order.
    const std::string content = "content of " + name + std::string(i * 37 % 5000, 'x');
    // crc and size are what the index will declare; the cases below alter one of them and leave
    // the installed content alone.
    std::string crc = CrcText(content);
    size_t size = content.size();
    switch (i % 4) {
      case 0:  // the same
        break;
      case 1:  // another size
        // For f1.bin the content has 17 + 37 = 54 bytes and the index declares 55. The CRC still
        // matches, and the size line is the only one expected.
        ++size;
        differing[win::Utf8ToUtf16(name)] =
            "IsItemDiffFromFile File Size, local:" + std::to_string(content.size()) +
            ", server:" + std::to_string(size) + ", path:" + name + "\n";
        break;
      case 2:  // another CRC
        // The size stays right, so the comparison gets as far as the CRC.
        crc = CrcText(content + "!");
        differing[win::Utf8ToUtf16(name)] = "IsItemDiffFromFile CRC, local:" + CrcText(content) +
                                            ", server:" + crc + ", path:" + name + "\n";
        break;
      case 3:  // not installed
        // An empty line, not a missing entry: the item still has to be listed, but a file that is
        // not there writes nothing to the log.
        differing[win::Utf8ToUtf16(name)] = "";
        break;
    }
    if (i % 4 != 3) WriteMachineFile(ModuleFile(win::Utf8ToUtf16(name)), content);
    sub += "[" + name + "]\nC=" + crc + "\nSFN=x.z\nFS=" + std::to_string(size) + "\nSFS=1\n";
  }
  WriteIndex(u"index.txt", "[info]\nv=1\nc=1\np0=bin/\n");
  WriteIndex(u"bin\\index.txt", sub);

  for (bool oneProcessor : {false, true}) {
    SCOPED_TRACE(oneProcessor ? "one processor" : "every processor");
    // An optional, so that the restriction can begin only in the first round and be ended by reset
    // before the checks.
    std::optional<rctest::ScopedOneProcessor> one;
    if (oneProcessor) one.emplace();
    // Only the lines of this round may be compared, so the log of the previous one is removed.
    RemoveMachineFile(u"C:\\log\\order.log");
    ASSERT_EQ(LogWriter().Start(u"C:\\log\\order.log"), 1);
    RTevliveUpdate channel;
    ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
    // The result is kept and checked only after the writer has stopped and the processor limit is
    // lifted. A failing ASSERT returns at once and would leave both in place for later tests.
    const int32_t parsed = channel.ParseIndex();
    LogWriter().Stop();
    one.reset();
    ASSERT_EQ(parsed, 0);
    // The items that differ, and their lines, in the order of the full list.
    std::vector<std::u16string> wantListed;
    std::string wantLog;
    // The expected order is taken from the channel's own full list, which is sorted by name, so
    // f10.bin comes before f2.bin; the order of the loop above would not match.
    for (const std::u16string& name : FileNames(channel.AllItems())) {
      auto found = differing.find(name);
      if (found == differing.end()) continue;
      wantListed.push_back(name);
      wantLog += found->second;
    }
    ASSERT_EQ(channel.AllItems().size(), 240u);
    EXPECT_EQ(FileNames(channel.ItemsToUpdate()), wantListed);
    std::string logged;
    std::istringstream lines(ReadMachineFile(u"C:\\log\\order.log"));
    for (std::string line; std::getline(lines, line);) {
      // The log ends its lines with a carriage return and a line feed; getline removes only the
      // latter.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // (Lines queued by earlier tests while no writer ran reach this log too: only this
      // index's files count.)
      const size_t at = line.find("IsItemDiffFromFile");
      if (at != std::string::npos && line.find(", path:f") != std::string::npos) {
        // Cuts off whatever the log puts before the message, which leaves text that can be
        // compared with the expected lines.
        logged += line.substr(at) + "\n";
      }
    }
    EXPECT_EQ(logged, wantLog);
  }
}

TEST_F(ParseIndexTest, IndexShapesAndTheirResults) {
  struct Case {
    const char* label;
    const char* top;  // null: no index text
    const char* old;  // null: no reference of the last update
    int32_t want;
    size_t wantItems;
  };
  // An index older than the installed one is no error: the parse returns 0 with nothing listed,
  // while an equal version is still read. A failure part of the way discards everything: in "fewer
  // entries than declared" a/ can be read, but p2 is missing, and no item remains.
  const Case cases[] = {
      {"older than the last one installed", "[info]\nv=1\nc=1\np0=a/\n", "[info]\nv=2\n", 0, 0},
      {"as old as the last one installed", "[info]\nv=2\nc=1\np0=a/\n", "[info]\nv=2\n", 0, 1},
      {"newer", "[info]\nv=3\nc=1\np0=a/\n", "[info]\nv=2\n", 0, 1},
      {"no sub-indexes", "[info]\nv=1\nc=0\n", nullptr, 0, 0},
      {"fewer entries than declared", "[info]\nc=3\np0=a/\np1=a/\n", nullptr, -1, 0},
      {"a skipped folder and then none", "[info]\nc=2\np0=oem/\n", nullptr, -1, 0},
      {"a sub-index that is not there", "[info]\nc=2\np0=a/\np1=gone/\n", nullptr, -1, 0},
      {"a folder outside the download folder", "[info]\nc=1\np0=a/../../\n", nullptr, -1, 0},
      {"no index", nullptr, nullptr, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RemoveMachineTree(rctest::kDownloadFolder);
    // Written anew for each row because the line above removed the whole folder; rows that name a/
    // thus have a sub-index to read.
    WriteIndex(u"a\\index.txt", "[a.dll]\nC=1\nSFN=a.z\n");
    // The null rows write nothing, which leaves the file missing; an empty text would be a
    // different case.
    if (c.top) WriteIndex(u"index.txt", c.top);
    if (c.old) WriteIndex(u"index.txt.old", c.old);
    RTevliveUpdate channel;
    ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
    EXPECT_EQ(channel.ParseIndex(), c.want);
    EXPECT_EQ(channel.ItemsToUpdate().size(), c.wantItems);
    EXPECT_EQ(channel.HasItems(), c.wantItems != 0);
  }
}

TEST_F(ParseIndexTest, ItemsThatWouldLeaveTheirFoldersAreDropped) {
  WriteIndex(u"index.txt", "[info]\nc=1\np0=a/\n");
  // The first four entries would climb through the name, climb through the path, name a drive, or
  // use a folder of three dots. The last one is allowed: dots inside a name and a folder "." lead
  // nowhere else.
  WriteIndex(u"a\\index.txt",
             "[up]\nFN=..\\evil.dll\nC=1\nSFN=a.z\n"
             "[up2]\nFN=evil.dll\nLP=sub\\..\\..\\\nC=1\nSFN=a.z\n"
             "[drive]\nFN=evil.dll\nLP=C:\\Windows\\\nC=1\nSFN=a.z\n"
             "[dots]\nFN=evil.dll\nLP=%P\\...%\nC=1\nSFN=a.z\n"
             "[ok]\nFN=x..y.dll\nLP=a..b\\.\\\nC=1\nSFN=a.z\n");
  RTevliveUpdate channel;
  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  ASSERT_EQ(channel.ParseIndex(), 0);
  EXPECT_EQ(FileNames(channel.AllItems()), std::vector<std::u16string>{u"x..y.dll"});
}

TEST(ContainedPathTest, OnlyPathsThatClimbOrNameADriveAreRefused) {
  // A leading backslash is accepted and so is the empty path. Two dots matter only when they are a
  // whole name, so "..a" and "a..b" pass.
  for (const char16_t* path :
       {u"", u"bin\\", u"bin/x86/", u"a..b\\", u".\\a", u"\\bin\\", u"..a"}) {
    EXPECT_TRUE(IsContainedRelativePath(path)) << win::Utf16ToUtf8(path);
  }
  // The path is judged name by name, not by where it ends: "a\..\b" stays inside and is refused
  // all the same. Three dots, or two dots and a space, count as climbing, and a colon is refused
  // wherever it stands.
  for (const char16_t* path :
       {u"..", u"..\\", u"a/../..", u"a\\...\\", u".. \\", u"C:\\x", u"x:stream", u"a\\..\\b"}) {
    EXPECT_FALSE(IsContainedRelativePath(path)) << win::Utf16ToUtf8(path);
  }
}

// Which names of an index reach the file system: the rule, name by name and path by path.
TEST(FileNameRuleTest, NamesWindowsDoesNotKeepAsWrittenBreakTheRule) {
  // Near misses of the device names: two digits after COM, LPT without a digit, a longer word, an
  // accent where a superscript digit would count. Each of them is an ordinary file name.
  for (const char16_t* name :
       {u"a.dll", u"x..y.dll", u"COM10", u"LPT", u"console.txt", u"nul_x.txt", u"xnul",
        u"com\u00b4", u"\u4e2d\u6587.txt", u".hidden", u"con-", u"a b"}) {
    EXPECT_EQ(BrokenNameRule(name), nullptr) << win::Utf16ToUtf8(name);
  }
  struct Case {
    const char16_t* name;
    const char* rule;  // the start of the rule broken
  };
  // A device name counts in any case and with any extension, even with a space before the dot, and
  // the superscript digits count like 1 to 3. For "CON." the closing dot is reported, so that rule
  // is tested before the device names. One literal is split after \x01 because a following b would
  // be read as another hex digit.
  const Case cases[] = {
      {u"CON", "is a device name"},
      {u"nul.txt", "is a device name"},
      {u"Com1.dat", "is a device name"},
      {u"lpt9.tar.gz", "is a device name"},
      {u"COM0", "is a device name"},
      {u"LPT0.x", "is a device name"},
      {u"prn", "is a device name"},
      {u"AuX.h", "is a device name"},
      {u"com\u00b9", "is a device name"},
      {u"LPT\u00b2.log", "is a device name"},
      {u"COM\u00b3", "is a device name"},
      {u"nul .txt", "is a device name"},
      {u"a.dll.", "ends in a dot"},
      {u"a.dll ", "ends in a dot"},
      {u".", "ends in a dot"},
      {u"CON.", "ends in a dot"},
      {u"s.txt:zone", "names a stream"},
      {u"C:", "names a stream"},
      {u"a?b.txt", "holds a character"},
      {u"a*b", "holds a character"},
      {u"a<b", "holds a character"},
      {u"a>b", "holds a character"},
      {u"a|b", "holds a character"},
      {u"a\"b", "holds a character"},
      {u"sub\\a.dll", "holds a character"},
      {u"sub/a.dll", "holds a character"},
      {u"a\x01"
       u"b",
       "holds a control character"},
      {u"a\x1f", "holds a control character"},
  };
  for (const Case& c : cases) {
    const char* rule = BrokenNameRule(c.name);
    ASSERT_NE(rule, nullptr) << win::Utf16ToUtf8(c.name);
    // rfind with position 0 finds the text only at the very start, so this checks that the rule
    // begins with the expected words.
    EXPECT_EQ(std::string(rule).rfind(c.rule, 0), 0u) << win::Utf16ToUtf8(c.name) << ": " << rule;
  }
  // A folder path: each of its names, with '\' and '/' between them.
  std::u16string_view broken;
  // Empty names, from a leading or doubled separator, and the folder "." break no rule, although
  // "." alone is refused as a file name.
  for (const char16_t* path :
       {u"", u"bin\\", u"bin/x86/", u"a..b\\.\\", u"\\lead\\", u"a\\\\b\\"}) {
    EXPECT_EQ(BrokenPathRule(path, &broken), nullptr) << win::Utf16ToUtf8(path);
  }
  // On failure the second argument receives the one name that broke a rule, without its separators
  // and wherever it stands in the path.
  for (auto [path, name] :
       {std::pair{u"aux\\", u"aux"}, std::pair{u"ok\\con.d\\", u"con.d"},
        std::pair{u"ok/bad|dir/", u"bad|dir"}, std::pair{u"dots.\\x\\", u"dots."},
        std::pair{u"a\\COM1\\b\\", u"COM1"}}) {
    EXPECT_NE(BrokenPathRule(path, &broken), nullptr) << win::Utf16ToUtf8(path);
    EXPECT_EQ(broken, std::u16string_view(name)) << win::Utf16ToUtf8(path);
  }
}

// An index whose items name files Windows opens as devices, refuses, or lands on another
// file's name: those items are dropped with a line in the log, the good ones update, and the
// next run finds nothing left to do and nothing failing. A '/' in a local path separates
// folders, as on Windows.
class ReservedNamesUpdateTest : public rctest::ChannelSiteTest {};

TEST_F(ReservedNamesUpdateTest, DroppedItemsLeaveTheOthersToUpdate) {
  const std::vector<SiteFile> good = {
      {"a.dll", "", "new a"}, {"b.txt", "sub\\", "new b"}, {"c.txt", "fw/sub/", "new c"}};
  // Name or local path; each is given a server file that does exist.
  const std::vector<std::pair<std::string, std::string>> bad = {{"CON", ""},
                                                                {"nul.txt", ""},
                                                                {"COM1.dat", ""},
                                                                {"lpt1", "sub\\"},
                                                                {"a?b.txt", ""},
                                                                {"a*b.txt", ""},
                                                                {"a<b>.txt", ""},
                                                                {"a|b.txt", ""},
                                                                {"a\x01"
                                                                 "b.txt",
                                                                 ""},
                                                                {"x.dll.", ""},
                                                                {"s.txt:zone", ""},
                                                                {"sub/evil.dll", ""},
                                                                {"d.dll", "aux\\"},
                                                                {"e.dll", "ok\\con.d\\"},
                                                                {"f.dll", "bad|dir\\"},
                                                                {"g.dll", "dots.\\"},
                                                                {"h.dll", "fw/COM2/"}};
  RTestServer server;
  std::string index = IndexText(good);
  for (size_t i = 0; i < bad.size(); ++i) {
    // The section names are harmless and the awkward name goes into FN, so the entry itself is
    // always readable and the name rule alone decides about it.
    index += "[bad" + std::to_string(i) + "]\nFN=" + bad[i].first + "\nLP=" + bad[i].second +
             "\nC=" + rctest::ItemCrcOf("bad") +
             "\nSFN=bad.z\nFS=3\nSFS=" + std::to_string(Pack("bad").size()) + "\n";
  }
  for (const SiteFile& f : good) Publish(server, f);
  // The file the bad entries point to is really served, with a matching CRC and size. An item that
  // slipped through would therefore be installed and noticed below, instead of failing for want of
  // a file.
  Publish(server, {"bad", "", "bad"});
  UseServers({&server});
  WriteMachineFile(DownloadFile(u"index.txt"), "[info]\nv=1\nc=1\np0=bin/\n");
  WriteMachineFile(DownloadFile(u"bin\\index.txt"), index);
  std::filesystem::create_directories(HostPathOf(u"C:\\log"));
  ASSERT_EQ(LogWriter().Start(u"C:\\log\\names.log"), 1);

  // The first run installs the three good files. The second uses a new channel on the same machine
  // and must list nothing to update, while the full list stays the same.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    RTevliveUpdate channel;
    ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
    ASSERT_EQ(channel.ParseIndex(), 0);
    EXPECT_EQ(FileNames(channel.AllItems()),
              (std::vector<std::u16string>{u"a.dll", u"b.txt", u"c.txt"}));
    const std::vector<std::u16string> toUpdate =
        run == 0 ? FileNames(channel.AllItems()) : std::vector<std::u16string>();
    EXPECT_EQ(FileNames(channel.ItemsToUpdate()), toUpdate);
    // Downloading comes before updating, and in the second run both have to succeed with an empty
    // list.
    EXPECT_EQ(channel.DownloadFiles(), 0);
    EXPECT_EQ(channel.UpdateFiles(), 0);
  }
  LogWriter().Stop();
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), "new a");
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"sub\\b.txt")), "new b");
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"fw\\sub\\c.txt")), "new c");
  // Nothing of a bad item reached the install or the download folder.
  std::vector<std::string> installed;
  // The download folder lies below the module folder, so this single walk covers both.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(HostPathOf(rctest::kModuleFolder))) {
    if (entry.is_regular_file()) installed.push_back(entry.path().filename().string());
  }
  for (const std::string& name : installed) {
    EXPECT_EQ(name.find("bad"), std::string::npos) << name;
    // Catches what "x.dll." would leave behind under a shortened name.
    EXPECT_TRUE(name.size() < 2 || name.substr(0, 2) != "x.") << name;
  }
  // Windows drops a closing dot, so "x.dll." would have landed on this name.
  EXPECT_FALSE(MachineFileExists(ModuleFile(u"x.dll")));
  EXPECT_FALSE(MachineFileExists(ModuleFile(u"evil.dll")));
  EXPECT_FALSE(MachineFileExists(ModuleFile(u"sub\\evil.dll")));
  // Each run logs each dropped item, with the name and the rule it breaks.
  const std::string log = ReadMachineFile(u"C:\\log\\names.log");
  for (const auto& [name, localPath] : bad) {
    // Builds the start of the line the parser logs. The local path appears there with backslashes,
    // so the slashes of "fw/COM2/" are turned first.
    std::string shown = "ParseInnerIndex item '" + name + "' in '";
    for (char c : localPath) shown.push_back(c == '/' ? '\\' : c);
    shown += "' ";
    size_t lines = 0;
    // Counts the occurrences by searching on from just behind each hit; two are expected, one for
    // each run.
    for (size_t at = log.find(shown); at != std::string::npos; at = log.find(shown, at + 1))
      ++lines;
    EXPECT_EQ(lines, 2u) << shown;
  }
  // The full lines show which name is blamed: for e.dll and h.dll it is the folder con.d or COM2,
  // not the file.
  for (const char* line :
       {"ParseInnerIndex item 'CON' in '' dropped: 'CON' is a device name",
        "ParseInnerIndex item 'a?b.txt' in '' dropped: 'a?b.txt' holds a character Windows "
        "reserves",
        "ParseInnerIndex item 'x.dll.' in '' dropped: 'x.dll.' ends in a dot or a space",
        // A ':' could name a drive: the containment check drops it first.
        "ParseInnerIndex item 's.txt:zone' in '' leaves its folder, dropped",
        "ParseInnerIndex item 'e.dll' in 'ok\\con.d\\' dropped: 'con.d' is a device name",
        "ParseInnerIndex item 'h.dll' in 'fw\\COM2\\' dropped: 'COM2' is a device name"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

}  // namespace
