/*
 * Runs RDownloadHelper against loopback servers and proxies and checks its return codes, the
 * requests the server saw and the files left on disk. DownloadFile makes one transfer and reports
 * libcurl's code, while the three combined calls fetch a container, unpack it, compare an expected
 * text and try up to three times, deleting both files when they fail. The fixture shares one
 * server, one helper and one cancel event within a test, and routes are registered before the call
 * that asks for them. Parameterised tests reach the three combined calls through Combined and
 * ExpectedFor, so one test body covers each variant's check.
 */
#include "net/download_helper.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "formats/checksum.h"
#include "formats/container.h"
#include "log/log_writer.h"
#include "support/local_proxy.h"
#include "support/loopback_port.h"
#include "support/machine_files.h"
#include "support/proxy_registry.h"
#include "support/refusing_port.h"
#include "support/scoped_fault.h"
#include "support/temp_prefix.h"
#include "support/test_server.h"
#include "support/text.h"
#include "support/zlib_bytes.h"
#include "win/file.h"
#include "win/prefix.h"
#include "win/sync.h"
#include "win/text.h"

using rctest::MachineFileExists;
using rctest::ReadMachineFile;
using rctest::Reply;
using rctest::RLocalProxy;
using rctest::RTestServer;
using rctest::WriteMachineFile;

namespace {

using rctest::Crc;
using rctest::Wide;

// The tests rely on equal content giving equal bytes: a stored container is compared with a fresh
// Pack, and the CRC of one Pack must match the container the server sent from another.
std::string Pack(const std::string& content) { return rctest::Pack(content, 6); }

// The text has 20000 numbered lines: 18 fixed characters each, plus 88890 digits in total, make
// 448890 bytes. The size tests rest on that length, and its packed form is long enough to be cut
// or damaged in the middle.
const std::string kContent = [] {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of the item\n";
  return text;
}();

// Gives each test a server, a helper and an event of its own, so request counts start at zero. The
// two paths share a folder, and item.dat, the last part of m_plain, is the name that the expected
// MD5 text is made for.
class DownloadHelperTest : public rctest::PrefixTest {
 protected:
  void SetUp() override {
    // A manual-reset event that starts unsignalled: once set, it stays set for each later wait
    // until ResetEvent is called. The helper borrows the handle for each call, and TearDown closes
    // it.
    m_cancel = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
    // A short stall limit keeps the tests with silent servers quick. Tests that need another limit
    // set it again before their call.
    m_helper.SetStallTimeout(300);
  }
  void TearDown() override { win::CloseHandle(m_cancel); }

  std::u16string Url(const std::string& path) const { return Wide(m_server.Url(path)); }

  RTestServer m_server;
  RDownloadHelper m_helper;
  win::HANDLE m_cancel = nullptr;
  const std::u16string m_packed = u"C:\\dl\\sub\\item.dat.z";
  const std::u16string m_plain = u"C:\\dl\\sub\\item.dat";
};

TEST_F(DownloadHelperTest, DownloadFileStoresTheBodyWithTheFixedHeaders) {
  m_server.Route("/old", Reply::Redirect("/file"));
  m_server.Route("/file", Reply::Whole("payload"));
  EXPECT_EQ(m_helper.DownloadFile(Url("/old").c_str(), u"C:\\new\\folders\\f.bin", m_cancel), 0);
  EXPECT_EQ(ReadMachineFile(u"C:\\new\\folders\\f.bin"), "payload");

  // The redirect is followed with a second request, so seen[0] is /old and seen[1] is /file.
  // Looking at the second one shows that the fixed headers are sent again after a redirect.
  auto seen = m_server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/file");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[1].Header("User-Agent"), "Mozilla/4.0");
  EXPECT_EQ(seen[1].Header("Accept"), "*/*");
  EXPECT_EQ(seen[1].Header("Connection"), "close");
}

// A result of 0 means that the transfer ended, not that the server had the file: the 404 page is
// stored under the target name like any other body. Callers have to judge the content themselves,
// as the combined calls do by unpacking and comparing.
TEST_F(DownloadHelperTest, DownloadFileStoresAnErrorPageAsTheFile) {
  m_server.Route("/gone", Reply::Whole("<html>404</html>", 404));
  EXPECT_EQ(m_helper.DownloadFile(Url("/gone").c_str(), u"C:\\dl\\page", m_cancel), 0);
  EXPECT_EQ(ReadMachineFile(u"C:\\dl\\page"), "<html>404</html>");
}

TEST_F(DownloadHelperTest, FailedDownloadFileLeavesNoFile) {
  RRefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  const int closedPort = refusing.Port();
  // The three broken answers differ in what arrives. /cut ends after 20000 of 100000 bytes and
  // gives a partial file, /drop closes without any answer and gives nothing, and /stall goes
  // silent after 5000 bytes until the stall limit ends it. In the first and last case some body
  // has already arrived, so the helper must remove what it has written.
  m_server.Route("/cut", Reply::CutOff(std::string(100000, 'c'), 20000));
  m_server.Route("/drop", Reply::Drop());
  m_server.Route("/stall", Reply::StallMid(std::string(100000, 's'), 5000));
  // A redirect may not lead out of the permitted schemes. Both targets are refused with
  // CURLE_UNSUPPORTED_PROTOCOL, so the local file named by the second is not copied into the
  // download.
  m_server.Route("/to-ftp", Reply::Redirect("ftp://127.0.0.1/file"));
  m_server.Route("/to-file", Reply::Redirect("file:///etc/hostname"));
  m_server.Route("/ok", Reply::Whole("fine"));
  WriteMachineFile(u"C:\\dl\\blocker", "a file where a folder is wanted");
  struct Case {
    std::u16string url;
    std::u16string path;
    int32_t code;
  };
  const Case cases[] = {
      {u"", u"C:\\dl\\f", CURLE_URL_MALFORMAT},
      {u"not a url at all", u"C:\\dl\\f", CURLE_URL_MALFORMAT},
      {Wide("http://127.0.0.1:" + std::to_string(closedPort) + "/"), u"C:\\dl\\f",
       CURLE_COULDNT_CONNECT},
      {Url("/cut"), u"C:\\dl\\f", CURLE_PARTIAL_FILE},
      {Url("/drop"), u"C:\\dl\\f", CURLE_GOT_NOTHING},
      {Url("/stall"), u"C:\\dl\\f", CURLE_OPERATION_TIMEDOUT},
      {Url("/to-ftp"), u"C:\\dl\\f", CURLE_UNSUPPORTED_PROTOCOL},
      {Url("/to-file"), u"C:\\dl\\f", CURLE_UNSUPPORTED_PROTOCOL},
      {Url("/ok"), u"C:\\dl\\blocker\\f", CURLE_WRITE_ERROR},  // its folder cannot be made
  };
  // All cases but the last aim at the same target, so the check inside the loop covers them with
  // one name. The last would succeed on the network side and fails only because blocker is a file
  // and not a folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(win::Utf16ToUtf8(c.url));
    EXPECT_EQ(m_helper.DownloadFile(c.url.c_str(), c.path.c_str(), m_cancel), c.code);
    EXPECT_FALSE(MachineFileExists(u"C:\\dl\\f"));
  }
}

TEST_F(DownloadHelperTest, AFullDiskFailsTheDownloadInsteadOfShorteningTheFile) {
  m_server.Route("/big", Reply::Whole(std::string(200000, 'b')));
  {
    // The fault lasts for this block only, so the check below runs with writes working again. A
    // failing write has to stop the transfer as CURLE_WRITE_ERROR; if it were ignored, a shortened
    // file would be left under the final name with a result of 0.
    rctest::ScopedFault full(win::FileOp::kWrite, win::ERROR_DISK_FULL);
    EXPECT_EQ(m_helper.DownloadFile(Url("/big").c_str(), u"C:\\dl\\big", m_cancel),
              CURLE_WRITE_ERROR);
  }
  EXPECT_FALSE(MachineFileExists(u"C:\\dl\\big"));
}

// Chooses the combined call and with it the thing compared: the MD5 text of the unpacked file, the
// CRC of the unpacked content, or the CRC of the container as it was sent.
enum class Variant { kMd5, kCrc, kCrc2 };

// Hands the same arguments to the method for the variant. It takes the helper, URL and event as
// parameters, so the cancel test can point it at a server of its own while Run supplies the
// fixture's.
int32_t Combined(RDownloadHelper& helper, Variant variant, const std::u16string& url,
                 const std::u16string& packed, const std::u16string& plain,
                 const char16_t* expected, win::HANDLE cancel) {
  switch (variant) {
    case Variant::kMd5:
      return helper.DownloadFileAndDecompress(url.c_str(), packed.c_str(), plain.c_str(), expected,
                                              cancel);
    case Variant::kCrc:
      return helper.DownloadFileAndDecompressCrc(url.c_str(), packed.c_str(), plain.c_str(),
                                                 expected, cancel);
    case Variant::kCrc2:
      return helper.DownloadFileAndDecompressCrc2(url.c_str(), packed.c_str(), plain.c_str(),
                                                  expected, cancel);
  }
  return 1;
}

// The expected text each variant checks for kContent and its container.
std::u16string ExpectedFor(Variant variant, const std::u16string& plainName) {
  switch (variant) {
    case Variant::kMd5: {
      // The named-file MD5 of the unpacked file, as an index carries it.
      std::u16string path = u"C:\\reference\\" + plainName;
      // The reference copy goes to a folder other than that of m_plain. Written to the download
      // target, it would count as a file already present and correct, and the call under test
      // would make no transfer.
      WriteMachineFile(path, kContent);
      std::u16string text;
      EXPECT_TRUE(FileMd5Text(path.c_str(), plainName.c_str(), &text));
      return text;
    }
    case Variant::kCrc:
      // This CRC is taken over the 448890 unpacked bytes, the one below over the packed bytes. The
      // same download therefore has two different expected texts, and they cannot be exchanged
      // between the variants.
      return ItemCrcText(Crc(kContent));
    case Variant::kCrc2:
      return ContainerCrcText(Crc(Pack(kContent)));
  }
  return u"";
}

// Runs each TEST_P once per variant. A test states one expected behaviour, and where the variants
// differ, as in the mismatch code, it asks GetParam().
class CombinedDownloadTest : public DownloadHelperTest,
                             public ::testing::WithParamInterface<Variant> {
 protected:
  // The path is looked up on the fixture's server and the files are always m_packed and m_plain,
  // so a second Run in the same test meets what the first one left. A null expected text is passed
  // on and turns the comparison off.
  int32_t Run(const std::string& path, const char16_t* expected) {
    return Combined(m_helper, GetParam(), Url(path), m_packed, m_plain, expected, m_cancel);
  }
  std::u16string Expected() { return ExpectedFor(GetParam(), u"item.dat"); }
};

TEST_P(CombinedDownloadTest, UnpacksAndVerifies) {
  m_server.Route("/item", Reply::Whole(Pack(kContent)));
  std::u16string expected = Expected();
  EXPECT_EQ(Run("/item", expected.c_str()), kDownloadOk);
  EXPECT_EQ(ReadMachineFile(m_plain), kContent);
  // Success keeps the container beside the unpacked file. The request count is read here, before
  // the second Run, because that run's transfers are not part of the check.
  EXPECT_EQ(ReadMachineFile(m_packed), Pack(kContent));
  EXPECT_EQ(m_server.RequestCount("/item"), 1u);

  // Without an expected text nothing is checked.
  EXPECT_EQ(Run("/item", nullptr), kDownloadOk);
  EXPECT_EQ(ReadMachineFile(m_plain), kContent);
}

// No route is registered for /item: the files on disk must be checked before any transfer and
// settle the call alone. Both are written because the variants judge different ones, the MD5 and
// Crc texts being taken from the unpacked content and the Crc2 text from the container.
TEST_P(CombinedDownloadTest, KeepsAFileAlreadyPresentAndCorrectWithoutATransfer) {
  WriteMachineFile(m_packed, Pack(kContent));
  WriteMachineFile(m_plain, kContent);
  std::u16string expected = Expected();
  EXPECT_EQ(Run("/item", expected.c_str()), kDownloadOk);
  EXPECT_EQ(m_server.Requests().size(), 0u);
  EXPECT_EQ(ReadMachineFile(m_plain), kContent);
}

TEST_P(CombinedDownloadTest, TakesThreeAttemptsBeforeGivingUp) {
  // The replies are used in order, one per request: no answer, then 10 bytes of the container,
  // then all of it. The third attempt succeeds, so a failed transfer must leave nothing that
  // spoils the next one.
  m_server.Route("/flaky",
                 {Reply::Drop(), Reply::CutOff(Pack(kContent), 10), Reply::Whole(Pack(kContent))});
  std::u16string expected = Expected();
  EXPECT_EQ(Run("/flaky", expected.c_str()), kDownloadOk);
  EXPECT_EQ(m_server.RequestCount("/flaky"), 3u);

  // The files of the successful run must go first. Otherwise the next call would find them present
  // and correct and return kDownloadOk without asking /down at all.
  win::DeleteFileW(m_packed.c_str());
  win::DeleteFileW(m_plain.c_str());
  // A route with a single reply gives it to each request, so all three attempts are dropped. The
  // result is then kDownloadFailed and not the libcurl code that DownloadFile would return.
  m_server.Route("/down", Reply::Drop());
  EXPECT_EQ(Run("/down", expected.c_str()), kDownloadFailed);
  EXPECT_EQ(m_server.RequestCount("/down"), 3u);
  EXPECT_FALSE(MachineFileExists(m_packed));
  EXPECT_FALSE(MachineFileExists(m_plain));
}

TEST_P(CombinedDownloadTest, EachFailureEndsWithItsCodeAndLeavesNoFile) {
  std::string packed = Pack(kContent);
  std::string damaged = packed;
  // XOR with 0x55 flips four bits, so the byte surely changes while the length stays the same. The
  // transfer itself succeeds, and the damage shows only when the container is unpacked.
  damaged[damaged.size() / 2] ^= 0x55;
  m_server.Route("/page", Reply::Whole("<html>not found</html>", 404));
  m_server.Route("/damaged", Reply::Whole(damaged));
  // The announced length is half the container. libcurl stops at that length and counts the
  // transfer as complete, so the cut is noticed by the unpacking step and not by the download.
  m_server.Route("/short",
                 Reply::Overlong(packed, packed.size() / 2));  // sends more than it promised
  // This container is intact and unpacks, so only the comparison can reject it. That is the one
  // case where the variants differ: the MD5 call has its own code, and both CRC calls share
  // another.
  m_server.Route("/other", Reply::Whole(Pack("some other content")));
  std::u16string expected = Expected();
  int32_t mismatch = GetParam() == Variant::kMd5 ? kDownloadMd5Mismatch : kDownloadCrcMismatch;
  struct Case {
    const char* path;
    int32_t code;
  };
  const Case cases[] = {{"/page", kDownloadUnpackFailed},
                        {"/damaged", kDownloadUnpackFailed},
                        {"/short", kDownloadUnpackFailed},
                        {"/other", mismatch}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // An old file is put back for each case to show that a failing call also removes what was
    // there before it. Its content does not match the expected text, so it cannot stop the
    // transfer either.
    WriteMachineFile(m_plain, "an old file");
    EXPECT_EQ(Run(c.path, expected.c_str()), c.code);
    // Unpacking and comparison failures use up attempts just like broken transfers: the server is
    // asked three times, and the code of the failure is returned after the third.
    EXPECT_EQ(m_server.RequestCount(c.path), 3u);
    EXPECT_FALSE(MachineFileExists(m_packed));
    EXPECT_FALSE(MachineFileExists(m_plain));
  }
}

TEST_P(CombinedDownloadTest, CancelBeforeTheCallMakesNoTransferAndDeletesTheFiles) {
  WriteMachineFile(m_packed, "stale");
  WriteMachineFile(m_plain, "stale");
  // The event is already set when the call starts, so it has to be looked at before the first
  // transfer. The stale files are deleted all the same: a cancelled call leaves nothing that could
  // be taken for a result.
  win::SetEvent(m_cancel);
  std::u16string expected = GetParam() == Variant::kCrc2 ? u"" : Expected() + u"0";
  EXPECT_EQ(Run("/item", expected.c_str()), kDownloadCancelled);
  EXPECT_EQ(m_server.Requests().size(), 0u);
  EXPECT_FALSE(MachineFileExists(m_packed));
  EXPECT_FALSE(MachineFileExists(m_plain));
}

TEST_P(CombinedDownloadTest, CancelDuringATransferEndsIt) {
  // A stall without data and one after some data: the cancel event is seen in both.
  m_helper.SetStallTimeout(0);
  const Reply stalls[] = {Reply::Stall(), Reply::StallMid(Pack(kContent), 100)};
  for (const Reply& stall : stalls) {
    // The event keeps its state from the round before. Without the reset the second round would be
    // cancelled before its transfer, and the server would count 0 requests where 1 is expected.
    win::ResetEvent(m_cancel);
    // A new server for each round starts its count at zero, so waiting for one request means the
    // request of this round.
    RTestServer server;
    server.Route("/slow", stall);
    // The event is set only after the server has seen the request, which puts the cancel inside
    // the transfer and not before it.
    std::thread canceller([&] {
      server.WaitForRequests(1, 10000);
      win::SetEvent(m_cancel);
    });
    std::u16string expected = Expected();
    EXPECT_EQ(Combined(m_helper, GetParam(), Wide(server.Url("/slow")), m_packed, m_plain,
                       expected.c_str(), m_cancel),
              kDownloadCancelled);
    // The thread uses the server and the event by reference, so it must end before the server goes
    // out of scope and before the next round resets the event. The single request counted below
    // shows that a cancel is not followed by another attempt.
    canceller.join();
    EXPECT_EQ(server.RequestCount("/slow"), 1u);
    EXPECT_FALSE(MachineFileExists(m_packed));
    EXPECT_FALSE(MachineFileExists(m_plain));
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, CombinedDownloadTest,
                         ::testing::Values(Variant::kMd5, Variant::kCrc, Variant::kCrc2),
                         [](const auto& info) {
                           // The text becomes the end of the test's name, as in
                           // Variants/CombinedDownloadTest.UnpacksAndVerifies/Crc2. GoogleTest
                           // needs these names to be unique and made of letters and digits.
                           return info.param == Variant::kMd5   ? "Md5"
                                  : info.param == Variant::kCrc ? "Crc"
                                                                : "Crc2";
                         });

// A server that keeps every connection open after its answer, whatever the request asks, and
// answers each request on it with body: it counts the connections its clients open.
class RKeepAliveServer {
 public:
  explicit RKeepAliveServer(std::string body) : m_body(std::move(body)) {
    // The call also fills in m_port, which Url needs. If binding or listening fails, no thread is
    // started and both counters stay at 0, so a test sees the failure in its counts.
    m_listener = rctest::BoundLoopbackSocket(&m_port);
    if (m_listener >= 0 && ::listen(m_listener, 8) == 0) m_thread = std::thread([this] { Serve(); });
  }
  ~RKeepAliveServer() {
    // The order matters: the flag is set first, then shutdown wakes a thread blocked in accept,
    // then join waits for it. The socket is closed last, because a descriptor closed earlier could
    // be reused while Serve still calls accept on it.
    m_stop = true;
    if (m_listener >= 0) ::shutdown(m_listener, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
  }

  std::u16string Url(const std::string& path) const {
    return Wide("http://127.0.0.1:" + std::to_string(m_port) + path);
  }
  int Connections() const { return m_connections; }
  int Requests() const { return m_requests; }

 private:
  // One connection at a time: a client that reuses its connection is answered on it; one that
  // opens another finds it accepted once the previous one is idle for a moment.
  void Serve() {
    while (!m_stop) {
      int client = ::accept(m_listener, nullptr, nullptr);
      // After the destructor's shutdown, accept returns an error, and that ends the thread.
      if (client < 0) return;
      ++m_connections;
      // The limit is 0 s and 200000 microseconds, 0.2 s. An idle client makes recv return -1, and
      // the loop moves on to the next accept; without a limit, one client holding its connection
      // open would keep the next one waiting for good. It also bounds how long the destructor
      // waits in join.
      timeval wait{0, 200000};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string pending;
      char block[4096];
      for (;;) {
        ssize_t got = ::recv(client, block, sizeof block, 0);
        if (got <= 0) break;
        pending.append(block, static_cast<size_t>(got));
        // One block may hold part of a request or several of them, so text is gathered in pending
        // and each blank line found ends one request. The search knows no request body, which
        // suits the GET requests of the helper.
        for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
          pending.erase(0, end + 4);
          // Counted before the answer is sent, so a client that has its answer finds the request
          // already in the count.
          ++m_requests;
          std::string answer = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: " +
                               std::to_string(m_body.size()) + "\r\n\r\n" + m_body;
          ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      ::close(client);
    }
  }

  std::string m_body;
  int m_listener = -1;
  int m_port = 0;
  // The counters are written by the serving thread and read by the test, and m_stop goes the other
  // way, so all three are atomic. m_body and m_port are set before the thread starts and do not
  // change afterwards.
  std::atomic<int> m_connections{0};
  std::atomic<int> m_requests{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

TEST_F(DownloadHelperTest, EachTransferHasAConnectionOfItsOwn) {
  // A server that ignores "Connection: close" still sees one connection per transfer of the
  // same helper, for the plain downloads and for the attempts of the combined ones.
  RKeepAliveServer server(Pack(kContent));
  EXPECT_EQ(m_helper.DownloadFile(server.Url("/a").c_str(), u"C:\\dl\\a", m_cancel), 0);
  EXPECT_EQ(m_helper.DownloadFile(server.Url("/b").c_str(), u"C:\\dl\\b", m_cancel), 0);
  std::u16string crc = ItemCrcText(Crc(kContent));
  EXPECT_EQ(m_helper.DownloadFileAndDecompressCrc(server.Url("/c").c_str(), m_packed.c_str(),
                                                  m_plain.c_str(), crc.c_str(), m_cancel),
            kDownloadOk);
  // The extra character makes a text that no attempt can meet. The file left by /c does not match
  // it either, so the call really transfers, three times.
  std::u16string wrong = crc + u"0";
  EXPECT_EQ(m_helper.DownloadFileAndDecompressCrc(server.Url("/d").c_str(), m_packed.c_str(),
                                                  m_plain.c_str(), wrong.c_str(), m_cancel),
            kDownloadCrcMismatch);
  EXPECT_EQ(ReadMachineFile(u"C:\\dl\\b"), Pack(kContent));
  // One request each for /a, /b and /c and three attempts for /d make 1 + 1 + 1 + 3 = 6. An equal
  // number of connections means that none was used twice.
  EXPECT_EQ(server.Requests(), 6);
  EXPECT_EQ(server.Connections(), 6);
}

TEST_F(DownloadHelperTest, ATransferKeepsNoSettingOfTheOnesBefore) {
  // The same helper through a proxy, then without one: the second transfer goes direct.
  RLocalProxy proxy(RLocalProxy::Kind::kHttp, "alice", "s3cret");
  ASSERT_TRUE(proxy.Ok());
  m_server.Route("/file", Reply::Whole("payload"));
  rctest::SetUpdateProxy(1, u"127.0.0.1", static_cast<win::DWORD>(proxy.Port()), u"alice",
                         u"s3cret");
  EXPECT_EQ(m_helper.DownloadFile(Url("/file").c_str(), u"C:\\dl\\f", m_cancel), 0);
  EXPECT_TRUE(proxy.Carried(m_server.Port()));
  rctest::SetUpdateProxy(0, u"", 0);
  // A direct attempt at a refusing port gives CURLE_COULDNT_CONNECT for the target itself. The
  // call after it shows that neither the old proxy nor this failure is carried into the next
  // transfer of the same helper.
  RRefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  EXPECT_EQ(m_helper.DownloadFile(Wide(refusing.Url("/file")).c_str(), u"C:\\dl\\g", m_cancel),
            CURLE_COULDNT_CONNECT);
  EXPECT_EQ(m_helper.DownloadFile(Url("/file").c_str(), u"C:\\dl\\g", m_cancel), 0);
  EXPECT_EQ(ReadMachineFile(u"C:\\dl\\g"), "payload");
  EXPECT_EQ(m_server.RequestCount("/file"), 2u);
}

TEST_F(DownloadHelperTest, TextComparisonsFollowEachVariantsRule) {
  m_server.Route("/item", Reply::Whole(Pack(kContent)));
  std::u16string md5 = ExpectedFor(Variant::kMd5, u"item.dat");
  std::u16string upperMd5 = md5;
  // Only a to f are changed, by 32: a is 97 and becomes 65, which is A, while digits stay. The MD5
  // comparison must accept the result, so it ignores case.
  for (auto& c : upperMd5) c = static_cast<char16_t>(c >= u'a' && c <= u'f' ? c - 32 : c);
  EXPECT_EQ(m_helper.DownloadFileAndDecompress(Url("/item").c_str(), m_packed.c_str(),
                                               m_plain.c_str(), upperMd5.c_str(), m_cancel),
            kDownloadOk);

  std::u16string crc = ItemCrcText(Crc(kContent));
  // As a number the text is still the same CRC, but one character longer. The mismatch shows that
  // this variant compares text and does not convert it to a value.
  std::u16string leadingZero = u"0" + crc;
  EXPECT_EQ(m_helper.DownloadFileAndDecompressCrc(Url("/item").c_str(), m_packed.c_str(),
                                                  m_plain.c_str(), leadingZero.c_str(), m_cancel),
            kDownloadCrcMismatch);

  std::u16string container = ContainerCrcText(Crc(Pack(kContent)));
  for (auto& c : container) c = static_cast<char16_t>(c >= u'a' && c <= u'f' ? c - 32 : c);
  EXPECT_EQ(m_helper.DownloadFileAndDecompressCrc2(Url("/item").c_str(), m_packed.c_str(),
                                                   m_plain.c_str(), container.c_str(), m_cancel),
            kDownloadOk);
  // The container check of Crc2 takes any download that unpacks when nothing is expected.
  m_server.Route("/any", Reply::Whole(Pack("anything")));
  EXPECT_EQ(m_helper.DownloadFileAndDecompressCrc2(Url("/any").c_str(), m_packed.c_str(),
                                                   m_plain.c_str(), u"", m_cancel),
            kDownloadOk);
  // The files of the call before were still in place, so finding the new content shows that they
  // were replaced and not kept.
  EXPECT_EQ(ReadMachineFile(m_plain), "anything");
}

TEST_F(DownloadHelperTest, AStalledAttemptGivesTheNextOneItsTurn) {
  // The first attempt gets no answer and is ended by the stall limit, the second gets the whole
  // container. A stall therefore costs one attempt and does not end the call, hence two requests.
  m_server.Route("/item", {Reply::Stall(), Reply::Whole(Pack(kContent))});
  std::u16string crc = ItemCrcText(Crc(kContent));
  EXPECT_EQ(m_helper.DownloadFileAndDecompressCrc(Url("/item").c_str(), m_packed.c_str(),
                                                  m_plain.c_str(), crc.c_str(), m_cancel),
            kDownloadOk);
  EXPECT_EQ(m_server.RequestCount("/item"), 2u);
}

TEST_F(DownloadHelperTest, ABodyPastItsBoundFailsAndLeavesNoFile) {
  const std::string packed = Pack(kContent);
  const std::u16string crc = ItemCrcText(Crc(kContent));
  m_server.Route("/endless", Reply::Endless());
  // This route announces 1 << 40 bytes, that is 1099511627776, while /endless gives no such
  // length. The bound must hold both when the size is known beforehand and when it shows only as
  // the data comes in.
  m_server.Route("/endless-announced", Reply::Endless({}, size_t{1} << 40));
  m_server.Route("/long", Reply::Whole(packed + std::string(50000, 'x')));
  m_server.Route("/fits", Reply::Whole(packed));
  // DownloadFile stops at the largest container.
  EXPECT_EQ(m_helper.DownloadFile(Url("/endless").c_str(), m_packed.c_str(), m_cancel),
            CURLE_FILESIZE_EXCEEDED);
  // The server may have sent bytes that the client never read because they were still in socket
  // buffers, so the limit on what was sent has an allowance for them.
  EXPECT_LE(m_server.BytesSent("/endless"), kMaxContainerSize + rctest::kMaxUnreadBytes);
  EXPECT_FALSE(MachineFileExists(m_packed));

  RDownloadLimits limits;
  // The bound leaves 1000 bytes above the container. /long carries 50000 extra and passes it by
  // 49000, while /fits stays below it.
  limits.maxBody = packed.size() + 1000;
  struct Case {
    const char* path;
    int32_t want;
  };
  // /fits has to come last: its success leaves a correct file on disk, and any case after it would
  // return kDownloadOk without a transfer. Passing the bound counts as a failed transfer, not as a
  // failed unpacking.
  for (const Case& c : {Case{"/endless", kDownloadFailed}, Case{"/endless-announced", kDownloadFailed},
                        Case{"/long", kDownloadFailed}, Case{"/fits", kDownloadOk}}) {
    SCOPED_TRACE(c.path);
    // /endless was already used by the DownloadFile call above, so only the growth is compared.
    // Three attempts may each send up to the bound plus the unread allowance, hence the factor 3.
    const uint64_t before = m_server.BytesSent(c.path);
    EXPECT_EQ(m_helper.DownloadFileAndDecompressCrc(Url(c.path).c_str(), m_packed.c_str(),
                                                    m_plain.c_str(), crc.c_str(), m_cancel, limits),
              c.want);
    EXPECT_LE(m_server.BytesSent(c.path) - before, 3 * (limits.maxBody + rctest::kMaxUnreadBytes));
    EXPECT_EQ(MachineFileExists(m_packed), c.want == kDownloadOk);
    EXPECT_EQ(MachineFileExists(m_plain), c.want == kDownloadOk);
  }
}

TEST_F(DownloadHelperTest, AContainerMustUnpackToTheSizeRequired) {
  m_server.Route("/item", Reply::Whole(Pack(kContent)));
  const std::u16string crc = ItemCrcText(Crc(kContent));
  const int64_t size = static_cast<int64_t>(kContent.size());
  struct Case {
    int64_t required;
    int32_t want;
  };
  // The content has 448890 bytes, so 448889 and 448891 must both fail: the size has to be exact
  // and is not just an upper limit. With checkSize set, -1 is a size that cannot match and does
  // not turn the check off. The matching size comes last, since its success leaves a correct file
  // that later cases would be answered with.
  for (const Case& c : {Case{30, kDownloadUnpackFailed}, Case{size - 1, kDownloadUnpackFailed},
                        Case{size + 1, kDownloadUnpackFailed}, Case{-1, kDownloadUnpackFailed},
                        Case{size, kDownloadOk}}) {
    SCOPED_TRACE(c.required);
    RDownloadLimits limits;
    limits.checkSize = true;
    limits.unpackedSize = c.required;
    EXPECT_EQ(m_helper.DownloadFileAndDecompressCrc(Url("/item").c_str(), m_packed.c_str(),
                                                    m_plain.c_str(), crc.c_str(), m_cancel, limits),
              c.want);
    EXPECT_EQ(MachineFileExists(m_plain), c.want == kDownloadOk);
  }
}

TEST_F(DownloadHelperTest, ATrickleFailsLikeAStallWhileASlowLineFinishes) {
  // The stall rule keeps its minute; the rate rule wants 64 bytes a second.
  m_helper.SetStallTimeout(kDefaultStallMs);
  m_helper.SetMinimumRate(64, 1000);
  std::string slow(8000, 's');
  m_server.Route("/trickle", Reply::Trickle("0123456789", 1, 2000));  // a byte every 2 s
  m_server.Route("/slow", Reply::Trickle(slow, 200, 50));            // 4 KB/s for 2 s
  EXPECT_EQ(m_helper.DownloadFile(Url("/trickle").c_str(), m_plain.c_str(), m_cancel),
            CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(MachineFileExists(m_plain));
  EXPECT_EQ(m_helper.DownloadFile(Url("/slow").c_str(), m_plain.c_str(), m_cancel), 0);
  EXPECT_EQ(ReadMachineFile(m_plain), slow);
}

class DownloadHelperProxyTest : public DownloadHelperTest,
                                public ::testing::WithParamInterface<RLocalProxy::Kind> {};

TEST_P(DownloadHelperProxyTest, UsesTheUpdateProxyWithItsCredentials) {
  RLocalProxy proxy(GetParam(), "alice", "s3cret");
  ASSERT_TRUE(proxy.Ok());
  m_server.Route("/file", Reply::Whole("through the proxy"));
  // The update settings write an HTTP proxy as 1 and a SOCKS5 proxy as 5, so the kind under test
  // is turned into that number.
  win::DWORD kind = GetParam() == RLocalProxy::Kind::kHttp ? 1 : 5;
  auto port = static_cast<win::DWORD>(proxy.Port());

  rctest::SetUpdateProxy(kind, u"127.0.0.1", port, u"alice", u"s3cret");
  EXPECT_EQ(m_helper.DownloadFile(Url("/file").c_str(), u"C:\\dl\\f", m_cancel), 0);
  EXPECT_EQ(ReadMachineFile(u"C:\\dl\\f"), "through the proxy");
  // The content alone would look the same after a direct download. Only the proxy's own record
  // shows that the connection to the server went through it.
  EXPECT_TRUE(proxy.Carried(m_server.Port()));

  // With wrong credentials the origin never sees the request. The status is not examined, so
  // the HTTP proxy's refusal page is what DownloadFile stores; a SOCKS refusal fails the transfer.
  rctest::SetUpdateProxy(kind, u"127.0.0.1", port, u"alice", u"wrong");
  int32_t refused = m_helper.DownloadFile(Url("/file").c_str(), u"C:\\dl\\g", m_cancel);
  if (GetParam() == RLocalProxy::Kind::kHttp) {
    EXPECT_EQ(refused, 0);
    EXPECT_NE(ReadMachineFile(u"C:\\dl\\g").find("Unauthorized"), std::string::npos);
  } else {
    EXPECT_NE(refused, 0);
    EXPECT_FALSE(MachineFileExists(u"C:\\dl\\g"));
  }
  EXPECT_EQ(m_server.RequestCount("/file"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DownloadHelperProxyTest,
                         ::testing::Values(RLocalProxy::Kind::kHttp, RLocalProxy::Kind::kSocks5),
                         rctest::ProxyKindName);

TEST_F(DownloadHelperTest, UsesInternetExplorersProxyWhenTheUpdateSettingsSaySo) {
  RLocalProxy proxy(RLocalProxy::Kind::kHttp);
  ASSERT_TRUE(proxy.Ok());
  m_server.Route("/file", Reply::Whole("x"));
  rctest::SetDword(win::HKEY_LOCAL_MACHINE, rctest::kUpdateProxyKey, u"Update Use Proxy", 1);
  rctest::SetDword(win::HKEY_LOCAL_MACHINE, rctest::kUpdateProxyKey, u"Update Proxy Method", 1);
  // The list names a proxy per scheme and the ftp entry stands first with an address that is not
  // the test's. The download works only if the entry is chosen by its scheme and not by its
  // position.
  rctest::SetIeProxy(1, u"ftp=10.9.9.9:21;http=127.0.0.1:" + Wide(std::to_string(proxy.Port())));
  EXPECT_EQ(m_helper.DownloadFile(Url("/file").c_str(), u"C:\\dl\\f", m_cancel), 0);
  EXPECT_TRUE(proxy.Carried(m_server.Port()));
}

TEST_F(DownloadHelperTest, AProxyThatDoesNotResolveFailsTheDownload) {
  m_server.Route("/item", Reply::Whole(Pack(kContent)));
  // Names under .invalid are reserved and never resolve, so the failure does not depend on the
  // network the test runs in.
  rctest::SetUpdateProxy(1, u"no-such-proxy.invalid", 8080);
  EXPECT_EQ(m_helper.DownloadFile(Url("/item").c_str(), u"C:\\dl\\f", m_cancel),
            CURLE_COULDNT_RESOLVE_PROXY);
  std::u16string crc = ItemCrcText(Crc(kContent));
  EXPECT_EQ(m_helper.DownloadFileAndDecompressCrc(Url("/item").c_str(), m_packed.c_str(),
                                                  m_plain.c_str(), crc.c_str(), m_cancel),
            kDownloadFailed);
  // No request at the server means that there is no fallback to a direct connection when the proxy
  // cannot be found.
  EXPECT_EQ(m_server.Requests().size(), 0u);
  EXPECT_FALSE(MachineFileExists(m_packed));
  EXPECT_FALSE(MachineFileExists(m_plain));
}

TEST_F(DownloadHelperTest, LogsEachStepAndNeverTheProxyCredentials) {
  RLocalProxy proxy(RLocalProxy::Kind::kHttp, "proxyuser", "Pa55word");
  ASSERT_TRUE(proxy.Ok());
  rctest::SetUpdateProxy(1, u"127.0.0.1", static_cast<win::DWORD>(proxy.Port()), u"proxyuser",
                         u"Pa55word");
  m_server.Route("/item", Reply::Whole(Pack(kContent)));
  m_server.Route("/page", Reply::Whole("<html/>", 404));
  std::u16string crc = ItemCrcText(Crc(kContent));
  ASSERT_TRUE(win::CreateDirectoryW(u"C:\\log", nullptr));
  ASSERT_EQ(LogWriter().Start(u"C:\\log\\net.log"), 1);
  EXPECT_EQ(m_helper.DownloadFileAndDecompressCrc(Url("/item").c_str(), m_packed.c_str(),
                                                  m_plain.c_str(), crc.c_str(), m_cancel),
            kDownloadOk);
  // The unpacked file is still correct for this CRC. Left in place, it would let the next call
  // finish without a transfer, and the failure lines expected below would not be written.
  win::DeleteFileW(m_plain.c_str());
  EXPECT_EQ(m_helper.DownloadFileAndDecompressCrc(Url("/page").c_str(), m_packed.c_str(),
                                                  m_plain.c_str(), crc.c_str(), m_cancel),
            kDownloadUnpackFailed);
  LogWriter().Stop();
  std::string log = ReadMachineFile(u"C:\\log\\net.log");
  std::string url = m_server.Url("/item");
  std::string page = m_server.Url("/page");
  // The pieces leave out the number after "cost time:", which changes from run to run. Each is
  // looked for on its own, so their order in the log is not checked.
  const std::string lines[] = {
      "RDownloadHelper::DownloadFileAndDecompressCrc Begin! szUrl:" + url +
          ", szCompressedFile:item.dat.z, szUncompressedFile:item.dat, szMd5:" +
          win::Utf16ToUtf8(crc),
      "RDownloadHelper::DownloadFile return:0",
      "DownloadFileAndDecompressCrc return:0, cost time:",
      ", url:" + url + ", path:item.dat",
      "Decompress return:0, path:C:\\dl\\sub\\item.dat",
      "DownloadFileAndDecompressCrc DelComFile:C:\\dl\\sub\\item.dat.z "
      "DelUnComFile:C:\\dl\\sub\\item.dat",
      "DownloadFileAndDecompressCrc return:-5, cost time:",
      ", url:" + page + ", srcpath:C:\\dl\\sub\\item.dat.z, path:C:\\dl\\sub\\item.dat",
  };
  for (const std::string& line : lines) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // These two checks mean something only because the lines above were found: an empty log would
  // pass them as well.
  EXPECT_EQ(log.find("Pa55word"), std::string::npos);
  EXPECT_EQ(log.find("proxyuser"), std::string::npos);
}

}  // namespace
