// Items downloaded several at once: what the sink hears, what the log says and what the
// download folder holds are those of one transfer after the other, for a list that succeeds, one
// that fails in the middle and one cancelled in the middle.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/channel_fixture.h"
#include "engine/tevlive_update.h"
#include "log/log_writer.h"
#include "support/host_files.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;

using rctest::ChannelSiteTest;
using rctest::Pack;
using rctest::Reply;
using rctest::RRecordingSink;
using rctest::RTestServer;

constexpr int kItems = 16;
constexpr int kBroken = 5;  // the item that fails or is cancelled

// What a run left: the sink's events, the log's lines (times left out) and the download folder.
struct Outcome {
  int32_t result = 0;
  std::vector<std::string> events;
  std::vector<std::string> log;
  std::map<std::string, std::string> folder;  // relative path -> content ("<dir>" for folders)
  std::vector<std::string> requested;         // the items the server was asked for
};

// A sink that cancels the channel from another thread once the server has seen the request for
// the broken item, after the broken item's begin event.
class RCancellingSink : public RRecordingSink {
 public:
  RCancellingSink(RTevliveUpdate* channel, RTestServer* server, std::string name, std::string path)
      : m_channel(channel), m_server(server), m_name(std::move(name)), m_path(std::move(path)) {}
  ~RCancellingSink() {
    if (m_canceller.joinable()) m_canceller.join();
  }
  int32_t OnDownloadBegin(const char16_t* name, int32_t size) override {
    if (rctest::Narrow(name) == m_name) {
      m_canceller = std::thread([this] {
        for (int i = 0; i < 1000 && m_server->RequestCount(m_path) == 0; ++i) win::Sleep(10);
        m_channel->Cancel();
      });
    }
    return RRecordingSink::OnDownloadBegin(name, size);
  }

 private:
  RTevliveUpdate* m_channel;
  RTestServer* m_server;
  std::string m_name, m_path;
  std::thread m_canceller;
};

class ChannelParallelTest : public ChannelSiteTest {
 protected:
  enum class Kind { kSuccess, kFailure, kCancel };

  void SetUp() override {
    ChannelSiteTest::SetUp();
    for (int i = 0; i < kItems; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%02d.dat", i);
      // Odd items in folders of their own, which a list that stops before them never makes.
      const std::string folder = i % 2 ? "d" + std::to_string(i) + "\\" : "";
      m_files.push_back({name, folder, std::string(1000 + 997 * i, static_cast<char>('a' + i))});
    }
  }

  static std::string Path(const SiteFile& file) { return "/s/bin/" + file.name + ".z"; }

  Outcome Run(Kind kind, int parallel) {
    Outcome outcome;
    rctest::SetParallelDownloads(parallel);
    RTestServer server;
    for (int i = 0; i < kItems; ++i) {
      const SiteFile& file = m_files[static_cast<size_t>(i)];
      if (i == kBroken && kind == Kind::kFailure) {
        server.Route(Path(file), Reply::Whole(Pack(std::string(file.content.size(), '!'))));
      } else if (i == kBroken && kind == Kind::kCancel) {
        server.Route(Path(file), Reply::Stall());
      } else {
        Publish(server, file);
      }
    }
    fs::remove_all(rctest::HostPathOf(DownloadFile(u"")));
    ResetLogWriterForTest();
    fs::create_directories(m_prefix.DriveC() + "log");
    fs::remove(m_prefix.DriveC() + "log/test.log");
    EXPECT_EQ(LogWriter().Start(u"C:\\log\\test.log"), 1);
    {
      RTevliveUpdate channel;
      RCancellingSink sink(&channel, &server, m_files[kBroken].name, Path(m_files[kBroken]));
      RRecordingSink plain;
      RRecordingSink* used = kind == Kind::kCancel ? &sink : &plain;
      Site(channel, m_files, {&server}, used);
      used->events.clear();
      outcome.result = channel.DownloadFiles();
      outcome.events = used->events;
      server.ReleaseStalls();
    }
    LogWriter().Stop();
    outcome.log = LogLines(kind);
    const fs::path folder = rctest::HostPathOf(DownloadFile(u""));
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string relative = fs::relative(entry.path(), folder).string();
      if (relative == "index.txt" || relative == "bin/index.txt") continue;
      outcome.folder[relative] =
          entry.is_directory() ? "<dir>" : rctest::ReadHostFile(entry.path().string());
    }
    for (const SiteFile& file : m_files) {
      if (server.RequestCount(Path(file)) > 0) outcome.requested.push_back(file.name);
    }
    return outcome;
  }

  // The log's lines without their times, elapsed milliseconds and server ports. A cancelled
  // transfer's lines tell where the cancel met it, which depends on timing: left out.
  std::vector<std::string> LogLines(Kind kind) {
    const std::string text = rctest::ReadHostFile(m_prefix.DriveC() + "log/test.log");
    static const std::regex stamp(R"(^\d{4}-\d{1,2}-\d{1,2} \d\d:\d\d:\d\d \d{3}  )");
    static const std::regex elapsed("cost time:\\d+");
    static const std::regex port("127\\.0\\.0\\.1:\\d+");
    std::vector<std::string> lines;
    size_t at = 0, end;
    while ((end = text.find("\r\n", at)) != std::string::npos) {
      std::string line = std::regex_replace(text.substr(at, end - at), stamp, "");
      line = std::regex_replace(line, elapsed, "cost time:*");
      line = std::regex_replace(line, port, "127.0.0.1:*");  // a server of each run's own
      at = end + 2;
      if (kind == Kind::kCancel) continue;
      lines.push_back(line);
    }
    return lines;
  }

  std::vector<SiteFile> m_files;
};

TEST_F(ChannelParallelTest, SeveralAtOnceReadAsOneAfterTheOther) {
  for (Kind kind : {Kind::kSuccess, Kind::kFailure, Kind::kCancel}) {
    SCOPED_TRACE(kind == Kind::kSuccess   ? "success"
                 : kind == Kind::kFailure ? "failure"
                                          : "cancel");
    const Outcome one = Run(kind, 1);
    EXPECT_EQ(one.result, kind == Kind::kSuccess   ? 0
                          : kind == Kind::kFailure ? kDownloadCrcMismatch
                                                   : -1);
    // One after the other, nothing past the broken item is asked for.
    EXPECT_EQ(one.requested.size(), kind == Kind::kSuccess ? size_t{kItems} : size_t{kBroken + 1});
    EXPECT_EQ(one.events.size(), 3u * (kind == Kind::kSuccess ? kItems : kBroken + 1));
    for (int parallel : {2, 4, 8}) {
      SCOPED_TRACE(parallel);
      const Outcome many = Run(kind, parallel);
      EXPECT_EQ(many.result, one.result);
      EXPECT_EQ(many.events, one.events);
      EXPECT_EQ(many.log, one.log);
      EXPECT_EQ(many.folder, one.folder);
      // At most parallel - 1 items past the broken one were asked for.
      EXPECT_LE(many.requested.size(),
                kind == Kind::kSuccess ? size_t{kItems} : size_t(kBroken + parallel));
    }
  }
}

}  // namespace
