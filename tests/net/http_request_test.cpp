/*
 * Runs RCurlHttpImpl through real transfers against a local test server and checks what it sends
 * and reports. A test registers a route, sets up a fresh request, calls Perform with a UTF-16 URL
 * and then reads the result. Perform gives 1 for a 200 reply and 0 otherwise; GetCode then tells
 * an HTTP status from a libcurl error. Sinks, progress receivers and proxy providers are passed as
 * plain pointers to locals, declared before the request so that they are destroyed after it.
 */
#include "net/http_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/mem_write.h"
#include "support/local_proxy.h"
#include "support/refusing_port.h"
#include "support/temp_prefix.h"
#include "support/test_server.h"
#include "support/text.h"
#include "win/holder.h"

using rctest::Reply;
using rctest::RLocalProxy;
using rctest::RTestServer;

namespace {

using rctest::Wide;

// The request starts with the one reference the pointer holds.
using RequestPtr = win::ObjectHolder<RCurlHttpImpl>;
RequestPtr NewRequest() { return RequestPtr(new RCurlHttpImpl); }

// A proxy provider with fixed answers that counts the credential requests.
class RFixedProxy : public IProxy {
 public:
  RFixedProxy(int32_t mode, int port, std::u16string user = u"", std::u16string password = u"")
      : m_mode(mode), m_port(port), m_user(std::move(user)), m_password(std::move(password)) {}
  int32_t GetProxy(int32_t* mode, std::u16string* host, int32_t* port) override {
    *mode = m_mode;
    *host = u"127.0.0.1";
    *port = m_port;
    return 0;
  }
  int32_t GetProxyAuth(std::u16string* user, std::u16string* password, void*) override {
    // Counted before the check for an empty user, so a question that is turned down counts as
    // well.
    ++m_authAsked;
    // An empty user means no credentials: the answer is -1 and both out strings stay as the caller
    // left them.
    if (m_user.empty()) return -1;
    *user = m_user;
    *password = m_password;
    return 0;
  }
  int AuthAsked() const { return m_authAsked; }

 private:
  int32_t m_mode;
  int m_port;
  std::u16string m_user, m_password;
  int m_authAsked = 0;
};

// Keeps the percentages in the order they arrive and gives the same answer to every call: 0 lets
// the transfer go on, 1 aborts it.
class RRecordingProgress : public IHttpProgress {
 public:
  explicit RRecordingProgress(int32_t answer) : m_answer(answer) {}
  int32_t OnProgress(int32_t percent) override {
    m_seen.push_back(percent);
    return m_answer;
  }
  std::vector<int32_t> m_seen;

 private:
  int32_t m_answer;
};

class HttpRequestTest : public rctest::PrefixTest {
 protected:
  RTestServer m_server;
};

TEST_F(HttpRequestTest, PostSendsTheBinaryBodyWholeWithTheExtraHeader) {
  // Only ten of the 35 bytes are listed and the rest are zero. The second byte is already zero, so
  // a body measured as a C string would arrive as a single byte.
  const char body[35] = {'\x01', '\0', '\x7f', '\0', '\0', 'v', 'e', 'r', '\0', '\xff'};
  m_server.Route("/v/", Reply::Whole("answer"));
  RMemWrite sink;
  auto request = NewRequest();
  request->SetMethod(u"POST");
  request->SetPostData(body, sizeof body, 0);
  request->SetHeader(u"X-Check: Yes");
  request->SetWriter(&sink);

  EXPECT_EQ(request->Perform(Wide(m_server.Url("/v/")).c_str()), 1);
  EXPECT_EQ(request->GetCode(), 200);
  EXPECT_EQ(std::string(request->GetBody(), request->GetBodyLength()), "answer");

  auto seen = m_server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, std::string(body, sizeof body));
  EXPECT_EQ(seen[0].Header("User-Agent"), "Mozilla/4.0");
  EXPECT_EQ(seen[0].Header("X-Check"), "Yes");
}

TEST_F(HttpRequestTest, MethodTextChoosesTheRequest) {
  struct Case {
    const char16_t* method;
    const char* sent;
  };
  // Case is ignored when the method is matched, and both an empty text and the unsupported "put"
  // fall back to GET.
  const Case cases[] = {{u"", "GET"}, {u"post", "POST"}, {u"HeAd", "HEAD"}, {u"put", "GET"}};
  m_server.Route("/m", Reply::Whole("body"));
  for (const Case& c : cases) {
    RMemWrite sink;
    auto request = NewRequest();
    request->SetMethod(c.method);
    request->SetWriter(&sink);
    EXPECT_EQ(request->Perform(Wide(m_server.Url("/m")).c_str()), 1);
    EXPECT_EQ(m_server.Requests().back().method, c.sent);
    // The route holds the four bytes of "body", but a reply to HEAD carries none, so the sink
    // stays empty there.
    EXPECT_EQ(sink.GetLength(), std::string(c.sent) == "HEAD" ? 0u : 4u);
  }
}

TEST_F(HttpRequestTest, StatusOtherThan200IsReportedWithItsBody) {
  m_server.Route("/missing", Reply::Whole("<html>gone</html>", 404));
  RMemWrite sink;
  auto request = NewRequest();
  request->SetWriter(&sink);
  // The transfer itself completes, yet Perform gives 0 because the status is not 200; the body
  // still reaches the sink.
  EXPECT_EQ(request->Perform(Wide(m_server.Url("/missing")).c_str()), 0);
  EXPECT_EQ(request->GetCode(), 404);
  EXPECT_EQ(std::string(request->GetBody(), request->GetBodyLength()), "<html>gone</html>");
}

TEST_F(HttpRequestTest, FailedTransfersGiveLibcurlsCode) {
  RRefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  const int closedPort = refusing.Port();
  m_server.Route("/drop", Reply::Drop());
  m_server.Route("/cut", Reply::CutOff(std::string(5000, 'x'), 1000));
  m_server.Route("/stall", Reply::Stall());
  m_server.Route("/stall-mid", Reply::StallMid(std::string(5000, 'x'), 100));
  m_server.Route("/trickle", Reply::Trickle(std::string(40, 't'), 1, 100));  // 4 s
  m_server.Route("/endless", Reply::Endless());
  struct Case {
    std::string url;
    int32_t code;
  };
  const Case cases[] = {
      {"", CURLE_URL_MALFORMAT},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", CURLE_COULDNT_CONNECT},
      {m_server.Url("/drop"), CURLE_GOT_NOTHING},
      {m_server.Url("/cut"), CURLE_PARTIAL_FILE},
      {m_server.Url("/stall"), CURLE_OPERATION_TIMEDOUT},
      {m_server.Url("/stall-mid"), CURLE_OPERATION_TIMEDOUT},
      {m_server.Url("/trickle"), CURLE_OPERATION_TIMEDOUT},
      // A sink that takes no more stops the transfer.
      {m_server.Url("/endless"), CURLE_WRITE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The limit of 1 << 20 = 1048576 bytes is what ends /endless. The other bodies have at most
    // 5000 bytes and never reach it.
    RMemWrite sink(1 << 20);
    auto request = NewRequest();
    request->SetStallTimeout(300);
    // The stall time-out is meant for replies that go silent. /trickle never does: it sends one
    // byte every 100 ms, about 10 a second, and so needs a minimum rate to be cut short before its
    // 4 s are over.
    request->SetMinimumRate(64, 1000);
    request->SetWriter(&sink);
    EXPECT_EQ(request->Perform(Wide(c.url).c_str()), 0);
    // The libcurl code is what counts here even when a reply had begun, as with /cut and
    // /stall-mid.
    EXPECT_EQ(request->GetCode(), c.code);
  }
}

TEST_F(HttpRequestTest, HeadersAreLowerCasedAndTheFirstOccurrenceKept) {
  Reply reply = Reply::Whole("x");
  reply.headers = {{"X-Mixed", "  Value One  "}, {"Set-Thing", "first"}, {"Set-Thing", "second"}};
  m_server.Route("/h", reply);
  auto request = NewRequest();
  EXPECT_EQ(request->Perform(Wide(m_server.Url("/h")).c_str()), 1);
  EXPECT_GT(request->GetHeaderLength(), 0);

  std::u16string value = u"unchanged";
  // The name is looked up without regard to case, and the value comes back trimmed and in lower
  // case: "  Value One  " gives "value one".
  EXPECT_EQ(request->GetHeader(u"x-MIXED", &value), 0);
  EXPECT_EQ(value, u"value one");
  EXPECT_EQ(request->GetHeader(u"Set-Thing", &value), 0);
  EXPECT_EQ(value, u"first");
  EXPECT_EQ(request->GetHeader(u"Content-Length", &value), 0);
  EXPECT_EQ(value, u"1");
  // Reset so that the next lookup shows that a missing header leaves the out string alone.
  value = u"unchanged";
  EXPECT_EQ(request->GetHeader(u"X-Absent", &value), -1);
  EXPECT_EQ(value, u"unchanged");
  EXPECT_EQ(request->GetHeader(u"HTTP/1.1 200 OK", &value), -1);  // the status line gives no header
}

TEST_F(HttpRequestTest, WithoutSinkTheBodyIsDiscarded) {
  m_server.Route("/b", Reply::Whole(std::string(100000, 'b')));
  auto request = NewRequest();
  // SetTimeout returns the value it replaces: first the initial 10000, then the 40 set here.
  EXPECT_EQ(request->SetTimeout(40), 10000);  // a fresh object's time-out
  EXPECT_EQ(request->SetTimeout(30), 40);
  EXPECT_EQ(request->Perform(Wide(m_server.Url("/b")).c_str()), 1);
  EXPECT_EQ(request->GetBody(), nullptr);
  EXPECT_EQ(request->GetBodyLength(), 0);
}

TEST_F(HttpRequestTest, ProgressReceiverSeesPercentagesAndCanAbort) {
  m_server.Route("/big", Reply::Whole(std::string(3 << 20, 'p')));
  {
    RRecordingProgress progress(0);
    auto request = NewRequest();
    request->SetProgress(&progress);
    EXPECT_EQ(request->Perform(Wide(m_server.Url("/big")).c_str()), 1);
    ASSERT_FALSE(progress.m_seen.empty());
    // Only the last value is fixed; the steps before it depend on how the data happens to arrive.
    EXPECT_EQ(progress.m_seen.back(), 100);
  }
  {
    RRecordingProgress progress(1);
    auto request = NewRequest();
    request->SetProgress(&progress);
    EXPECT_EQ(request->Perform(Wide(m_server.Url("/big")).c_str()), 0);
    EXPECT_EQ(request->GetCode(), CURLE_ABORTED_BY_CALLBACK);
    // The first nonzero answer ends the transfer, and the receiver is not called again.
    EXPECT_EQ(progress.m_seen.size(), 1u);
  }
}

class HttpRequestProxyTest : public HttpRequestTest,
                             public ::testing::WithParamInterface<RLocalProxy::Kind> {};

TEST_P(HttpRequestProxyTest, GoesThroughTheProxyWithItsCredentials) {
  RLocalProxy proxy(GetParam(), "alice", "s3cret");
  ASSERT_TRUE(proxy.Ok());
  m_server.Route("/p", Reply::Whole("via proxy"));
  int32_t mode = GetParam() == RLocalProxy::Kind::kHttp ? kProxyModeHttp : kProxyModeSocks5;

  RFixedProxy good(mode, proxy.Port(), u"alice", u"s3cret");
  RMemWrite sink;
  auto request = NewRequest();
  request->SetProxy(&good);
  request->SetWriter(&sink);
  EXPECT_EQ(request->Perform(Wide(m_server.Url("/p")).c_str()), 1);
  EXPECT_EQ(std::string(sink.GetData(), sink.GetLength()), "via proxy");
  // A direct connection would give the same body, so the proxy itself is asked whether it carried
  // the traffic to the server's port.
  EXPECT_TRUE(proxy.Carried(m_server.Port()));

  RFixedProxy wrong(mode, proxy.Port(), u"alice", u"guess");
  auto refused = NewRequest();
  refused->SetProxy(&wrong);
  EXPECT_EQ(refused->Perform(Wide(m_server.Url("/p")).c_str()), 0);
  // An HTTP proxy refuses with an HTTP reply, a SOCKS5 proxy before any HTTP is exchanged, so the
  // exact code differs between the kinds.
  EXPECT_NE(refused->GetCode(), 200);
  // The one request is that of the first transfer. A refused request must not fall back to a
  // direct connection, which would raise the count to 2.
  EXPECT_EQ(m_server.RequestCount("/p"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HttpRequestProxyTest,
                         ::testing::Values(RLocalProxy::Kind::kHttp, RLocalProxy::Kind::kSocks5),
                         rctest::ProxyKindName);

TEST_F(HttpRequestTest, ProxyModeNoneGoesDirectWithoutAskingForCredentials) {
  // The provider has a host, a port and credentials to offer, so it is the mode alone that must
  // keep the request from using them.
  RFixedProxy none(kProxyModeNone, 1, u"alice", u"s3cret");
  auto request = NewRequest();
  request->SetProxy(&none);
  m_server.Route("/d", Reply::Whole("direct"));
  EXPECT_EQ(request->Perform(Wide(m_server.Url("/d")).c_str()), 1);
  EXPECT_EQ(none.AuthAsked(), 0);
}

}  // namespace
