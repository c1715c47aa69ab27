#include "update/vrs_info.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/update_settings.h"
#include "log/log_writer.h"
#include "support/local_proxy.h"
#include "support/proxy_registry.h"
#include "support/temp_prefix.h"
#include "support/test_server.h"
#include "support/text.h"
#include "support/update_dev.h"
#include "support/version_answer.h"
#include "support/zlib_bytes.h"
#include "util/reg_key.h"

using rctest::Reply;
using rctest::RTestServer;

namespace {

using rctest::Crc;
using rctest::Wide;

std::string Le32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

std::string Deflate(const std::string& text) { return rctest::Pack(text, Z_DEFAULT_COMPRESSION); }

std::string Answer(const std::string& text) { return rctest::VersionFrame(Deflate(text)); }

// The draws' seed, as a test sets it.
unsigned int g_seed = 1;
win::DWORD TestTicks() { return g_seed; }

const std::string kText =
    "[common]\ns=1\nr=0.5\np=1\nfr=0.25\n"
    "[rmobile]\nv=index_1032\nc=5F0A33C1\n"
    "[index_apk]\nv=apk_77\n";

class VrsInfoTest : public rctest::PrefixTest {
 protected:
  void SetUp() override { rctest::SetVersionUrls(m_server.Url("/a/v/"), m_server.Url("/b/v/")); }

  RVrsInfo Client(int32_t tryNo = 1509) {
    RVrsInfo vrs(tryNo);
    vrs.SetTickSource(&TestTicks);
    vrs.SetTimeout(1);
    return vrs;
  }

  RTestServer m_server;
};

TEST(VrsRequestTest, LayoutForTryNumbers) {
  for (int32_t tryNo : {1509, 0, -1, 0x12345678}) {
    SCOPED_TRACE(tryNo);
    auto request = BuildVrsRequest(tryNo);
    std::string bytes(request.begin(), request.end());
    ASSERT_EQ(bytes.size(), 35u);
    std::string tail =
        std::string("\x08\0\0\0", 4) + Le32(static_cast<uint32_t>(tryNo)) + std::string(20, '\0');
    EXPECT_EQ(bytes, std::string("\x02\x23\x00", 3) + Le32(Crc(tail)) + tail);
  }
}

TEST_F(VrsInfoTest, PostsTheRequestToTheFirstUrlAndReadsTheAnswer) {
  m_server.Route("/a/v/", Reply::Whole(Answer(kText)));
  RVrsInfo vrs = Client(1509);
  ASSERT_EQ(vrs.VerRequest(), kVrsOk);

  auto requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 1u);  // the second URL is not asked
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/a/v/");
  EXPECT_EQ(requests[0].Header("Content-Length"), "35");
  const std::string tail = std::string("\x08\0\0\0\xe5\x05\0\0", 8) + std::string(20, '\0');
  EXPECT_EQ(requests[0].body, std::string("\x02\x23\x00", 3) + Le32(Crc(tail)) + tail);

  EXPECT_EQ(vrs.InfoText(), Wide(kText));
  std::u16string name, crc;
  EXPECT_EQ(vrs.GetIndexInfo(u"rmobile", &name, &crc), 1);
  EXPECT_EQ(name, u"index_1032");
  EXPECT_EQ(crc, u"5F0A33C1");
  // "v" without "c": the name, an empty CRC, and 0.
  EXPECT_EQ(vrs.GetIndexInfo(u"index_apk", &name, &crc), 0);
  EXPECT_EQ(name, u"apk_77");
  EXPECT_EQ(crc, u"");
  EXPECT_EQ(vrs.GetIndexInfo(u"other", &name, &crc), 0);
  EXPECT_EQ(name, u"");
}

TEST_F(VrsInfoTest, RequestGoesThroughTheUpdateProxy) {
  rctest::RLocalProxy proxy(rctest::RLocalProxy::Kind::kHttp);
  ASSERT_TRUE(proxy.Ok());
  rctest::SetUpdateProxy(1, u"127.0.0.1", static_cast<win::DWORD>(proxy.Port()));
  m_server.Route("/a/v/", Reply::Whole(Answer(kText)));
  RVrsInfo vrs = Client();
  ASSERT_EQ(vrs.VerRequest(), kVrsOk);
  EXPECT_EQ(vrs.InfoText(), Wide(kText));
  EXPECT_TRUE(proxy.Carried(m_server.Port()));
}

TEST_F(VrsInfoTest, DecisionsFollowTheSwitchesAndDraws) {
  // First draws of the runtime's generator for the seeds below: 2 -> 45, 24 -> 116, 25 -> 120.
  struct Case {
    std::string common;
    unsigned int seed;
    int32_t needUpdate;
    int32_t needUpdateApk;
  };
  const Case cases[] = {
      {"s=1\nr=0.5\np=1\nfr=0.25\n", 2, 1, 0},     // 45 % 10 = 5 <= 5; 45 > 25
      {"s=1\nr=0.5\np=1\nfr=0.25\n", 24, 0, 1},    // 6 > 5; 16 <= 25
      {"s=1\nr=0.50\np=1\nfr=0.250\n", 25, 1, 1},  // trailing zeros keep the scale: 0 and 20
      {"s=0\nr=0\np=0\nfr=0\n", 2, 1, 1},          // switches off: always fetched
      {"s=1\nr=1\np=1\nfr=0\n", 2, 1, 0},
      {"r=0\nfr=0\n", 2, 1, 1},  // missing switches read as 0
      {"s=2\nr=2.5\np=7\nfr=abc\n", 2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.common + " seed " + std::to_string(c.seed));
    m_server.Route("/a/v/", Reply::Whole(Answer("[common]\n" + c.common)));
    g_seed = c.seed;
    RVrsInfo vrs = Client();
    ASSERT_EQ(vrs.VerRequest(), kVrsOk);
    EXPECT_EQ(vrs.NeedUpdate(), c.needUpdate);
    EXPECT_EQ(vrs.NeedUpdateApk(), c.needUpdateApk);
  }
}

TEST(RolloutDrawTest, FractionTexts) {
  struct Case {
    std::u16string fraction;
    unsigned int seed;
    bool succeeds;
  };
  // First draws: seed 0 -> 38, 2 -> 45, 16 -> 90, 24 -> 116.
  const Case cases[] = {
      {u"0.5", 2, true},
      {u"0.5", 24, false},
      {u"0.500", 24, false},
      {u"0", 16, false},
      {u"0.0", 16, false},
      {u"1e-1", 16, false},  // no decimal places
      {u"abc", 16, false},
      {u"-0.5", 16, false},
      {u"", 16, false},
      {u"1", 0, true},
      {u"2.5", 0, true},
      {u"0.38", 0, true},
      {u"0.37", 0, false},
      {u"0.000001", 0, false},
      {u"0.99999999999", 0, true},  // more places than the generator has digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fraction.begin(), c.fraction.end()));
    EXPECT_EQ(RolloutDraw(c.fraction, c.seed), c.succeeds);
  }
}

std::string Flagged(std::string answer) {
  answer[7] = 0x01;
  return answer;
}
std::string BadCrc(std::string answer) {
  answer[3] ^= 0x40;
  return answer;
}

TEST_F(VrsInfoTest, RefusedAnswersMoveOnToTheSecondUrl) {
  const std::string good = Answer(kText);
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"wrong CRC", Reply::Whole(BadCrc(good))},
      {"flag byte set", Reply::Whole(Flagged(good))},  // the CRC does not cover the flag
      {"shorter than the header", Reply::Whole(good.substr(0, 17))},
      {"status 404 with a valid body", Reply::Whole(good, 404)},
      {"status 500", Reply::Whole(good, 500)},
      {"body cut off", Reply::CutOff(good, 20)},
      {"connection dropped", Reply::Drop()},
      {"no answer in time", Reply::Stall()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_server.Route("/a/v/", c.reply);
    m_server.Route("/b/v/", c.reply);
    RVrsInfo failing = Client();
    EXPECT_EQ(failing.VerRequest(), kVrsFailed);
    EXPECT_EQ(failing.InfoText(), u"");
    EXPECT_EQ(failing.NeedUpdate(), 0);  // initial switch 1, draw 0

    m_server.Route("/b/v/", Reply::Whole(good));
    size_t before = m_server.RequestCount("/b/v/");
    RVrsInfo rescued = Client();
    EXPECT_EQ(rescued.VerRequest(), kVrsOk);
    EXPECT_EQ(rescued.InfoText(), Wide(kText));
    EXPECT_EQ(m_server.RequestCount("/b/v/"), before + 1);
  }
  m_server.ReleaseStalls();
}

TEST_F(VrsInfoTest, AnAnswerWithoutEndIsRefusedAtItsBound) {
  // The first URL streams without end (announced or not); the second answers well.
  struct Case {
    const char* name;
    Reply endless;
  };
  const Case cases[] = {{"chunked", Reply::Endless()},
                        {"with a length of 1 TiB", Reply::Endless({}, size_t{1} << 40)}};
  m_server.Route("/b/v/", Reply::Whole(Answer(kText)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_server.Route("/a/v/", c.endless);
    const uint64_t before = m_server.BytesSent("/a/v/");
    RVrsInfo vrs = Client();
    vrs.SetTimeout(5);
    EXPECT_EQ(vrs.VerRequest(), kVrsOk);
    EXPECT_EQ(vrs.InfoText(), Wide(kText));
    EXPECT_LE(m_server.BytesSent("/a/v/") - before, kVrsAnswerLimit + rctest::kMaxUnreadBytes);
  }
}

TEST_F(VrsInfoTest, AnswerThatDoesNotInflateFailsWithoutTheSecondUrl) {
  std::string stream = Deflate(kText);
  std::string damaged = stream;
  damaged[damaged.size() / 2] ^= 0x5a;
  damaged[damaged.size() - 1] ^= 0x5a;  // the Adler-32 as well
  const std::string cases[] = {damaged, stream.substr(0, stream.size() / 2), "",
                               "not a zlib stream at all"};
  m_server.Route("/b/v/", Reply::Whole(Answer(kText)));
  for (const std::string& bad : cases) {
    m_server.Route("/a/v/", Reply::Whole(rctest::VersionFrame(bad)));
    RVrsInfo vrs = Client();
    EXPECT_EQ(vrs.VerRequest(), kVrsFailed);
    EXPECT_EQ(vrs.InfoText(), u"");
  }
  EXPECT_EQ(m_server.RequestCount("/b/v/"), 0u);
}

TEST_F(VrsInfoTest, UnparsableTextSucceedsWithBothDecisionsNo) {
  // The second text parses up to its bad line; nothing of it may count.
  for (std::string text :
       {"no sections here", "[common]\ns=0\np=0\nnot a key line\n[rmobile]\nv=x\nc=y\n"}) {
    SCOPED_TRACE(text);
    m_server.Route("/a/v/", Reply::Whole(Answer(text)));
    RVrsInfo vrs = Client();
    ASSERT_EQ(vrs.VerRequest(), kVrsOk);
    EXPECT_EQ(vrs.NeedUpdate(), 0);
    EXPECT_EQ(vrs.NeedUpdateApk(), 0);
    std::u16string name = u"kept", crc = u"kept";
    EXPECT_EQ(vrs.GetIndexInfo(u"rmobile", &name, &crc), 0);
    EXPECT_EQ(name, u"kept");
    EXPECT_EQ(crc, u"kept");
  }
}

TEST_F(VrsInfoTest, TextIsReadInTheAnsiCodePageUpToItsFirstZero) {
  // GBK (code page 936, the machine's default) bytes of two CJK characters.
  std::string text =
      "[rmobile]\nv=\xd6\xd0\xce\xc4\nc=1\n" + std::string(1, '\0') + "[index_apk]\nv=a\nc=b\n";
  m_server.Route("/a/v/", Reply::Whole(Answer(text)));
  RVrsInfo vrs = Client();
  ASSERT_EQ(vrs.VerRequest(), kVrsOk);
  std::u16string name, crc;
  EXPECT_EQ(vrs.GetIndexInfo(u"rmobile", &name, &crc), 1);
  EXPECT_EQ(name, u"\u4e2d\u6587");
  EXPECT_EQ(vrs.GetIndexInfo(u"index_apk", &name, &crc), 0);
}

TEST_F(VrsInfoTest, AnswerLargerThanTheFirstBufferIsRead) {
  std::string text = "[common]\ns=0\n[pad]\n";
  for (int i = 0; text.size() < 3 * 1048576; ++i)
    text += "k" + std::to_string(i) + "=0123456789abcdef\n";
  text += "[rmobile]\nv=last\nc=ABCD\n";
  m_server.Route("/a/v/", Reply::Whole(Answer(text)));
  RVrsInfo vrs = Client();
  ASSERT_EQ(vrs.VerRequest(), kVrsOk);
  EXPECT_EQ(vrs.InfoText().size(), text.size());
  std::u16string name, crc;
  EXPECT_EQ(vrs.GetIndexInfo(u"rmobile", &name, &crc), 1);
  EXPECT_EQ(name, u"last");
}

TEST(VrsInflateTest, GrowthStopsPastTheLimit) {
  // 70 MiB of text does not fit the last buffer tried (64 MiB).
  std::string huge(70u * 1048576u, 'a');
  std::string answer = rctest::VersionFrame(Deflate(huge));
  huge.clear();
  std::string text = "left over";
  EXPECT_FALSE(InflateVrsAnswer(answer, &text));
  EXPECT_TRUE(text.empty());
}

TEST_F(VrsInfoTest, LogsTheAnswerAndTheLookups) {
  namespace fs = std::filesystem;
  ResetLogWriterForTest();
  fs::create_directories(m_prefix.DriveC() + "log");
  ASSERT_EQ(LogWriter().Start(u"C:\\log\\vrs.log"), 1);
  m_server.Route("/a/v/", Reply::Whole(Answer(kText)));
  RVrsInfo vrs = Client();
  ASSERT_EQ(vrs.VerRequest(), kVrsOk);
  std::u16string name, crc;
  vrs.GetIndexInfo(u"rmobile", &name, &crc);
  LogWriter().Stop();
  std::ifstream in(m_prefix.DriveC() + "log/vrs.log", std::ios::binary);
  std::string log(std::istreambuf_iterator<char>(in), {});
  ResetLogWriterForTest();

  for (const char* line :
       {"In RVrsInfo::VerRequest: strInfo:[common]",
        "In RVrsInfo::VerRequest:Common  s:1 r:0.5\r\n",
        "In RVrsInfo::VerRequest:Apk  s:1 r:0.25\r\n",
        "In RVrsInfo::GetIndexInfo: strIndexName:index_1032   strCrc:5F0A33C1\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
}

}  // namespace
