#include "net/core_curl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/local_proxy.h"
#include "support/machine_files.h"
#include "support/proxy_registry.h"
#include "support/refusing_port.h"
#include "support/temp_prefix.h"
#include "support/test_server.h"
#include "win/emu/com.h"
#include "win/emu/prefix.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/text.h"

using rctest::MachineFileExists;
using rctest::ReadMachineFile;
using rctest::Reply;
using rctest::RLocalProxy;
using rctest::RTestServer;
using rctest::WriteMachineFile;

namespace {

using CurlPtr = win::ObjectHolder<RCoreCurl>;

CurlPtr NewObject() {
  CurlPtr object = win::ObjectHolder<RCoreCurl>::Share(new RCoreCurl);
  object->SetStallTimeout(300);
  return object;
}

// A host's sink that records what the object does with it.
class RRecordingSink final : public IRWebFileEx {
 public:
  int32_t Open() override {
    m_calls += "O";
    return 0;
  }
  int32_t Seek(int64_t) override { return 0; }
  int32_t Write(const void* data, uint32_t size) override {
    if (m_calls.empty() || m_calls.back() != 'W') m_calls += "W";
    m_data.append(static_cast<const char*>(data), size);
    return m_writeAnswer;
  }
  int32_t Close() override {
    m_calls += "C";
    return 0;
  }
  int32_t Progress(double fraction) override {
    m_fractions.push_back(fraction);
    return m_progressAnswer;
  }

  std::string m_calls;
  std::string m_data;
  std::vector<double> m_fractions;
  int32_t m_writeAnswer = 0;
  int32_t m_progressAnswer = 0;
};

class CoreCurlTest : public rctest::PrefixTest {
 protected:
  RTestServer m_server;
  CurlPtr m_curl = NewObject();
};

TEST_F(CoreCurlTest, AnswersOnlyForItsInterfaceAndCountsReferences) {
  auto* object = new RCoreCurl;
  EXPECT_EQ(object->AddRef(), 1u);
  void* out = &out;
  EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), RC_E_INVALIDARG);
  EXPECT_EQ(object->QueryInterface(IID_ISetup, &out), RC_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  GUID almost = IID_ICurlWrap;
  almost.Data4[7] ^= 1;
  EXPECT_EQ(object->QueryInterface(almost, &out), RC_E_NOINTERFACE);
  for (const GUID& iid : {IID_IUnknown, IID_ICurlWrap}) {
    ASSERT_EQ(object->QueryInterface(iid, &out), RC_S_OK);
    EXPECT_EQ(out, static_cast<ICurlWrap*>(object));
  }
  EXPECT_EQ(object->Release(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
}

TEST_F(CoreCurlTest, PostHandsOutTheAnswerInATaskAllocatorBuffer) {
  m_server.Route("/form", Reply::Whole("accepted"));
  char* out = nullptr;
  int32_t length = -1;
  const char body[] = "a=1&b=two";
  EXPECT_EQ(m_curl->Post(m_server.Url("/form").c_str(), body, 9, &out, &length), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(length, 8);
  EXPECT_STREQ(out, "accepted");
  m_curl->FreeBuffer(out);
  m_curl->FreeBuffer(nullptr);

  auto seen = m_server.Requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "a=1&b=two");
  EXPECT_EQ(seen.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.Header("User-Agent"), "Mozilla/4.0");
  EXPECT_EQ(seen.Header("Accept"), "*/*");

  // Without a body an empty one is posted.
  EXPECT_EQ(m_curl->Post(m_server.Url("/form").c_str(), nullptr, 5, nullptr, nullptr), 0);
  EXPECT_EQ(m_server.Requests().back().body, "");
}

TEST_F(CoreCurlTest, NothingIsHandedOutUnlessTheTransferSucceededWithText) {
  RRefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  const int closedPort = refusing.Port();
  m_server.Route("/moved", Reply::Redirect("/elsewhere", 302));
  m_server.Route("/empty", Reply::Whole(""));
  m_server.Route("/missing", Reply::Whole("<html>404</html>", 404));
  m_server.Route("/stall", Reply::Stall());
  m_server.Route("/endless", Reply::Endless());
  m_server.Route("/trickle", Reply::Trickle(std::string(40, 't'), 1, 100));  // 4 s
  m_curl->SetMinimumRate(64, 1000);
  using Call = std::function<int32_t(char**, int32_t*)>;
  struct Case {
    const char* name;
    Call call;
    int32_t result;
  };
  RCoreCurl* curl = m_curl.Get();
  std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  const Case cases[] = {
      {"post answered 302",
       [&](char** o, int32_t* l) {
         return curl->Post(m_server.Url("/moved").c_str(), "x", 1, o, l);
       },
       302},
      {"get of an empty body",
       [&](char** o, int32_t* l) {
         return curl->Get(m_server.Url("/empty").c_str(), nullptr, o, l, 10);
       },
       0},
      {"get answered 404",
       [&](char** o, int32_t* l) {
         return curl->Get(m_server.Url("/missing").c_str(), nullptr, o, l, 10);
       },
       404},
      {"get refused",
       [&](char** o, int32_t* l) { return curl->Get(refused.c_str(), nullptr, o, l, 10); },
       CURLE_COULDNT_CONNECT},
      {"get stalled",
       [&](char** o, int32_t* l) {
         return curl->Get(m_server.Url("/stall").c_str(), nullptr, o, l, 10);
       },
       CURLE_OPERATION_TIMEDOUT},
      {"get of a malformed url",
       [&](char** o, int32_t* l) { return curl->Get("", nullptr, o, l, 10); }, CURLE_URL_MALFORMAT},
      {"get of a body without end",
       [&](char** o, int32_t* l) {
         return curl->Get(m_server.Url("/endless").c_str(), nullptr, o, l, 3);
       },
       CURLE_FILESIZE_EXCEEDED},
      {"get of a trickle",
       [&](char** o, int32_t* l) {
         return curl->Get(m_server.Url("/trickle").c_str(), nullptr, o, l, 10);
       },
       CURLE_OPERATION_TIMEDOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char sentinel = 0;
    char* out = &sentinel;
    int32_t length = -7;
    EXPECT_EQ(c.call(&out, &length), c.result);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(length, -7);
  }
}

TEST_F(CoreCurlTest, GetAppendsTheQueryAndGetWithHeadersHandsOutBoth) {
  Reply reply = Reply::Whole("body text");
  reply.headers = {{"X-Extra", "yes"}};
  m_server.Route("/q", reply);
  char* out = nullptr;
  int32_t length = 0;
  EXPECT_EQ(m_curl->Get(m_server.Url("/q").c_str(), "a=1", &out, &length, 10), 0);
  EXPECT_STREQ(out, "body text");
  m_curl->FreeBuffer(out);
  EXPECT_EQ(m_server.Requests().back().query, "a=1");
  EXPECT_EQ(m_server.Requests().back().Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(m_curl->Get(m_server.Url("/q").c_str(), nullptr, nullptr, nullptr, 10), 0);
  EXPECT_EQ(m_server.Requests().back().query, "");

  char* body = nullptr;
  char* headers = nullptr;
  int32_t bodyLength = 0, headersLength = 0;
  EXPECT_EQ(m_curl->GetWithHeaders(m_server.Url("/q").c_str(), "b=2", &body, &bodyLength, &headers,
                                   &headersLength, 10),
            0);
  ASSERT_NE(body, nullptr);
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(std::string(body, bodyLength), "body text");
  std::string headerText(headers, headersLength);
  EXPECT_EQ(headerText.rfind("HTTP/1.1 200", 0), 0u) << headerText;
  EXPECT_NE(headerText.find("X-Extra: yes\r\n"), std::string::npos);
  EXPECT_EQ(headerText.substr(headerText.size() - 4), "\r\n\r\n");
  m_curl->FreeBuffer(body);
  m_curl->FreeBuffer(headers);
}

TEST_F(CoreCurlTest, AnAllocationFailureLeavesTheOutputsUnchanged) {
  m_server.Route("/x", Reply::Whole("text"));
  char* out = nullptr;
  int32_t length = -1;
  win::FailNextCoTaskMemAllocs(1);
  EXPECT_EQ(m_curl->Get(m_server.Url("/x").c_str(), nullptr, &out, &length, 10), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(length, -1);
}

TEST_F(CoreCurlTest, DownloadToFileMakesTheFoldersAndLeavesNothingAfterAFailure) {
  m_server.Route("/old", Reply::Redirect(m_server.Url("/file")));
  m_server.Route("/file", Reply::Whole(std::string(300000, 'f')));
  m_server.Route("/missing", Reply::Whole("<html>404</html>", 404));
  m_server.Route("/cut", Reply::CutOff(std::string(300000, 'c'), 1000));
  m_server.Route("/to-ftp", Reply::Redirect("ftp://127.0.0.1/x"));
  const std::u16string target = u"C:\\deep\\new\\folders\\file.bin";
  EXPECT_EQ(m_curl->DownloadToFile(m_server.Url("/old").c_str(), target.c_str()), 0);
  EXPECT_EQ(ReadMachineFile(target), std::string(300000, 'f'));

  struct Case {
    const char* path;
    int32_t result;
  };
  for (const Case& c : {Case{"/missing", 404}, Case{"/cut", CURLE_PARTIAL_FILE},
                        Case{"/to-ftp", CURLE_UNSUPPORTED_PROTOCOL}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(m_curl->DownloadToFile(m_server.Url(c.path).c_str(), target.c_str()), c.result);
    EXPECT_FALSE(MachineFileExists(target));
  }
}

TEST_F(CoreCurlTest, DownloadToSinkDrivesTheHostsSink) {
  m_server.Route("/file", Reply::Whole(std::string(1 << 20, 's')));
  m_server.Route("/missing", Reply::Whole("<html>404</html>", 404));
  {
    RRecordingSink sink;
    EXPECT_EQ(m_curl->DownloadToSink(m_server.Url("/file").c_str(), &sink), 0);
    EXPECT_EQ(sink.m_calls, "OWC");
    EXPECT_EQ(sink.m_data, std::string(1 << 20, 's'));
    ASSERT_FALSE(sink.m_fractions.empty());
    EXPECT_DOUBLE_EQ(sink.m_fractions.back(), 1.0);
  }
  struct Case {
    const char* name;
    const char* path;
    int32_t writeAnswer, progressAnswer;
    int32_t result;
  };
  const Case cases[] = {
      {"write refused", "/file", -5, 0, CURLE_WRITE_ERROR},
      {"progress refused", "/file", 0, 1, CURLE_ABORTED_BY_CALLBACK},
      {"status 404", "/missing", 0, 0, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RRecordingSink sink;
    sink.m_writeAnswer = c.writeAnswer;
    sink.m_progressAnswer = c.progressAnswer;
    EXPECT_EQ(m_curl->DownloadToSink(m_server.Url(c.path).c_str(), &sink), c.result);
    EXPECT_EQ(sink.m_calls.front(), 'O');
    EXPECT_EQ(sink.m_calls.back(), 'C');
  }
  EXPECT_EQ(m_curl->DownloadToSink(m_server.Url("/file").c_str(), nullptr),
            CURLE_BAD_FUNCTION_ARGUMENT);
}

// The download object's proxy, from its own key or from Internet Explorer's settings, through
// real proxies that both want alice's credentials.
struct DownloadProxyCase {
  const char* name;
  // Configures the registry for the two proxies' ports.
  std::function<void(int httpPort, int socksPort)> configure;
  // Which proxy must carry the request: 'h', 's', or 'd' for none (direct).
  char via;
};

class DownloadProxyTest : public CoreCurlTest,
                          public ::testing::WithParamInterface<DownloadProxyCase> {};

void PlumaProxy(win::DWORD mode, const std::u16string& host, int port, bool credentials = true) {
  rctest::SetDword(win::HKEY_CURRENT_USER, rctest::kDownloadProxyKey, u"Proxy Mode", mode);
  if (!host.empty())
    rctest::SetString(win::HKEY_CURRENT_USER, rctest::kDownloadProxyKey, u"Proxy Host", host);
  if (port)
    rctest::SetDword(win::HKEY_CURRENT_USER, rctest::kDownloadProxyKey, u"Proxy Port",
                     static_cast<win::DWORD>(port));
  rctest::SetDword(win::HKEY_CURRENT_USER, rctest::kDownloadProxyKey, u"Proxy Authorization",
                   credentials ? 1 : 0);
  rctest::SetString(win::HKEY_CURRENT_USER, rctest::kDownloadProxyKey, u"Proxy User", u"alice");
  rctest::SetString(win::HKEY_CURRENT_USER, rctest::kDownloadProxyKey, u"Proxy Password",
                    u"s3cret");
}

std::u16string Port(int port) { return win::Utf8ToUtf16(std::to_string(port)); }

TEST_P(DownloadProxyTest, GoesThroughTheConfiguredProxy) {
  RLocalProxy http(RLocalProxy::Kind::kHttp, "alice", "s3cret");
  RLocalProxy socks(RLocalProxy::Kind::kSocks5, "alice", "s3cret");
  ASSERT_TRUE(http.Ok() && socks.Ok());
  GetParam().configure(http.Port(), socks.Port());
  m_server.Route("/p", Reply::Whole("answer"));
  char* out = nullptr;
  EXPECT_EQ(m_curl->Get(m_server.Url("/p").c_str(), nullptr, &out, nullptr, 10), 0);
  EXPECT_STREQ(out, "answer");
  m_curl->FreeBuffer(out);
  EXPECT_EQ(http.Carried(m_server.Port()), GetParam().via == 'h');
  EXPECT_EQ(socks.Carried(m_server.Port()), GetParam().via == 's');
}

const DownloadProxyCase kDownloadProxyCases[] = {
    {"None", [](int, int) {}, 'd'},
    {"Http", [](int h, int) { PlumaProxy(2, u"127.0.0.1", h); }, 'h'},
    {"Socks5", [](int, int s) { PlumaProxy(3, u"127.0.0.1", s); }, 's'},
    {"DefaultKindIsHttp", [](int h, int) { PlumaProxy(4, u"127.0.0.1", h); }, 'h'},
    {"HttpWithoutHost", [](int h, int) { PlumaProxy(2, u"", h); }, 'd'},
    {"UnknownMode", [](int h, int) { PlumaProxy(7, u"127.0.0.1", h); }, 'd'},
    {"InternetExplorerOneForAll",
     [](int h, int) {
       PlumaProxy(1, u"", 0);
       rctest::SetIeProxy(1, u"127.0.0.1:" + Port(h));
     },
     'h'},
    {"InternetExplorerHttpEntry",
     [](int h, int) {
       PlumaProxy(1, u"", 0);
       rctest::SetIeProxy(1, u"http=127.0.0.1:" + Port(h) + u";ftp=10.9.9.9:21");
     },
     'h'},
    {"InternetExplorerSocksWinsOverHttp",
     [](int h, int s) {
       PlumaProxy(1, u"", 0);
       rctest::SetIeProxy(1, u"HTTP=127.0.0.1:" + Port(h) + u";SOCKS=127.0.0.1:" + Port(s));
     },
     's'},
    {"InternetExplorerDisabled",
     [](int h, int) {
       PlumaProxy(1, u"", 0);
       rctest::SetIeProxy(0, u"127.0.0.1:" + Port(h));
     },
     'd'},
    {"InternetExplorerModeIgnoresTheOwnHost",
     [](int h, int s) {
       PlumaProxy(1, u"127.0.0.1", h);
       rctest::SetIeProxy(1, u"socks=127.0.0.1:" + Port(s));
     },
     's'},
};

INSTANTIATE_TEST_SUITE_P(Modes, DownloadProxyTest, ::testing::ValuesIn(kDownloadProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreCurlTest, DownloadProxyFailuresEndTheTransfer) {
  RLocalProxy http(RLocalProxy::Kind::kHttp, "alice", "s3cret");
  ASSERT_TRUE(http.Ok());
  m_server.Route("/p", Reply::Whole("answer"));
  // Credentials are sent only when asked for: without them the proxy refuses.
  PlumaProxy(2, u"127.0.0.1", http.Port(), false);
  EXPECT_EQ(m_curl->Get(m_server.Url("/p").c_str(), nullptr, nullptr, nullptr, 10), 407);
  // An Internet Explorer entry without a port means port 80 for the download object.
  PlumaProxy(1, u"", 0);
  rctest::SetIeProxy(1, u"socks=127.0.0.1");
  EXPECT_NE(m_curl->Get(m_server.Url("/p").c_str(), nullptr, nullptr, nullptr, 10), 0);
  PlumaProxy(2, u"no-such-proxy.invalid", 8080);
  EXPECT_EQ(m_curl->DownloadToFile(m_server.Url("/p").c_str(), u"C:\\dl\\f"),
            CURLE_COULDNT_RESOLVE_PROXY);
  EXPECT_EQ(m_server.Requests().size(), 0u);
}

TEST_F(CoreCurlTest, DownloadToFileLeavesAFileItDidNotWriteAsItWas) {
  RRefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  const int closedPort = refusing.Port();
  m_server.Route("/file", Reply::Whole("new report"));
  m_server.Route("/missing", Reply::Whole("<html>404</html>", 404));
  m_server.Route("/cut", Reply::CutOff(std::string(300000, 'c'), 1000));
  m_server.Route("/stall", Reply::Stall());
  m_server.Route("/empty", Reply::Whole(""));
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/file";
  struct Case {
    const char* label;
    std::string url;
    win::DWORD proxyPort;  // 0: direct
    int32_t result;
    const char* left;  // what the file holds afterwards; null: no file
  };
  const Case cases[] = {
      {"a proxy port libcurl refuses", m_server.Url("/file"), 70000, CURLE_BAD_FUNCTION_ARGUMENT,
       "old report"},
      {"a refused connection", refused, 0, CURLE_COULDNT_CONNECT, "old report"},
      {"a stall before the first byte", m_server.Url("/stall"), 0, CURLE_OPERATION_TIMEDOUT,
       "old report"},
      {"an error page", m_server.Url("/missing"), 0, 404, nullptr},
      {"a body cut off", m_server.Url("/cut"), 0, CURLE_PARTIAL_FILE, nullptr},
      {"an empty body", m_server.Url("/empty"), 0, 0, ""},
      {"a body", m_server.Url("/file"), 0, 0, "new report"},
  };
  const std::u16string target = u"C:\\data\\report.doc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteMachineFile(target, "old report");
    if (c.proxyPort != 0) {
      PlumaProxy(2, u"127.0.0.1", static_cast<int>(c.proxyPort));
    } else {
      PlumaProxy(0, u"", 0);
    }
    EXPECT_EQ(m_curl->DownloadToFile(c.url.c_str(), target.c_str()), c.result);
    EXPECT_EQ(MachineFileExists(target), c.left != nullptr);
    if (c.left) {
      EXPECT_EQ(ReadMachineFile(target), c.left);
    }
  }
  m_server.ReleaseStalls();
}

}  // namespace
