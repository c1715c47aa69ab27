/*
 * Follows a proxy configuration from its stored form to its use. ParseIeProxyText is tested on
 * plain text, then RUpdateProxySettings and RMarloProxy are compared over the same registry
 * contents, and finally a transfer runs through a real proxy with what the registry holds. The
 * registry tests write their values first and only then create the objects that read them. The
 * last test changes the registry between readings to show that no earlier result is kept.
 */
#include "net/proxy_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "log/log_writer.h"
#include "net/http_request.h"
#include "net/mem_write.h"
#include "support/local_proxy.h"
#include "support/proxy_registry.h"
#include "support/temp_prefix.h"
#include "support/test_server.h"
#include "win/emu/module.h"

using namespace rctest;

namespace {

TEST(ParseIeProxyText, FindsTheProxyOfEachKind) {
  struct Case {
    const char* server;
    int32_t kind;
    bool found;
    const char* host;
    const char* port;
  };
  // A bare "host:port" serves both kinds, while in a list only the entry of the wanted kind
  // counts: "HTTP=Web.Lan:3128;https=x:1;socks=s:1081" gives web.lan:3128 for HTTP and s:1081 for
  // SOCKS5. An https entry does not stand in for HTTP. Hosts come back in lower case, and a
  // missing port becomes 80 for HTTP or 1080 for SOCKS5.
  const Case cases[] = {
      {"proxy.lan:8080", kProxyKindHttp, true, "proxy.lan", "8080"},
      {"proxy.lan:8080", kProxyKindSocks5, true, "proxy.lan", "8080"},  // one proxy for everything
      {"Proxy.LAN", kProxyKindHttp, true, "proxy.lan", "80"},
      {"ftp=a:21", kProxyKindHttp, false, "", ""},
      {"ftp=a:21", kProxyKindSocks5, false, "", ""},
      {"socks=s.lan", kProxyKindSocks5, true, "s.lan", "1080"},
      {"socks=s.lan", kProxyKindHttp, false, "", ""},
      {"HTTP=Web.Lan:3128;https=x:1;socks=s:1081", kProxyKindHttp, true, "web.lan", "3128"},
      {"HTTP=Web.Lan:3128;https=x:1;socks=s:1081", kProxyKindSocks5, true, "s", "1081"},
      {"https=x:1", kProxyKindHttp, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " kind " + std::to_string(c.kind));
    std::string host, port;
    ASSERT_EQ(ParseIeProxyText(c.server, c.kind, &host, &port), c.found);
    if (!c.found) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// One registry setup with the results of both readers. The fields kind, host and port are compared
// with RUpdateProxySettings only when loaded is 1; host is compared with RMarloProxy's answer too,
// unless mode is kProxyModeNone.
struct UpdateProxyCase {
  const char* name;
  std::function<void()> configure;
  int32_t loaded;
  int32_t kind;
  const char* host;
  const char* port;
  // What RMarloProxy reports.
  int32_t mode;
  // The same port as a number, since RUpdateProxySettings gives it as text; not checked when mode
  // is kProxyModeNone.
  int32_t modePort;
  bool authorized;
};

class UpdateProxySettingsTest : public rctest::PrefixTest,
                                public ::testing::WithParamInterface<UpdateProxyCase> {};

TEST_P(UpdateProxySettingsTest, ReadsTheRegistryAsConfigured) {
  const UpdateProxyCase& c = GetParam();
  // Must come before both readers below, which are to find the finished configuration.
  c.configure();

  RUpdateProxySettings settings;
  ASSERT_EQ(settings.Load(), c.loaded);
  if (c.loaded) {
    EXPECT_EQ(settings.Kind(), c.kind);
    EXPECT_EQ(settings.Host(), c.host);
    EXPECT_EQ(settings.Port(), c.port);
  }

  RMarloProxy marlo;
  // Starting at -1 shows that GetProxy writes the mode even without a proxy; it returns 0 in that
  // case too.
  int32_t mode = -1, port = -1;
  std::u16string host;
  EXPECT_EQ(marlo.GetProxy(&mode, &host, &port), 0);
  EXPECT_EQ(mode, c.mode);
  // Filled beforehand to show that a refused GetProxyAuth leaves the user name as it was.
  std::u16string user = u"untouched", password = u"untouched";
  if (c.authorized) {
    EXPECT_EQ(marlo.GetProxyAuth(&user, &password, nullptr), 0);
    EXPECT_EQ(user, u"alice");
    EXPECT_EQ(password, u"s3cret");
  } else {
    EXPECT_EQ(marlo.GetProxyAuth(&user, &password, nullptr), -1);
    EXPECT_EQ(user, u"untouched");
  }
  if (c.mode != kProxyModeNone) {
    EXPECT_EQ(host, Wide(c.host));
    EXPECT_EQ(port, c.modePort);
  }
}

// Overwrites the switch and the method, so a case that also calls SetUpdateProxy must call this
// afterwards. Method 1 takes the Internet Explorer settings; 0 and 3 load nothing.
void UpdateMethod(win::DWORD use, win::DWORD method) {
  SetDword(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey, u"Update Use Proxy", use);
  SetDword(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey, u"Update Proxy Method", method);
}

// Stored mode 1 stands for HTTP and 5 for SOCKS5. Another one, such as 4, still loads and is given
// as the kind, but RMarloProxy turns it into kProxyModeNone.
const UpdateProxyCase kUpdateProxyCases[] = {
    {"Nothing", [] {}, 0, 0, "", "", kProxyModeNone, 0, false},
    {"SocksWithoutAuthorization", [] { SetUpdateProxy(5, u"10.0.0.1", 1080); }, 1, kProxyKindSocks5,
     "10.0.0.1", "1080", kProxyModeSocks5, 1080, false},
    {"HttpWithAuthorization", [] { SetUpdateProxy(1, u"proxy.lan", 3128, u"alice", u"s3cret"); }, 1,
     kProxyKindHttp, "proxy.lan", "3128", kProxyModeHttp, 3128, true},
    {"AuthorizationWithoutPassword",
     [] {
       SetUpdateProxy(1, u"proxy.lan", 3128);
       // Authorization switched on with a user name but no password makes the whole load fail; the
       // proxy is not used without credentials instead.
       SetDword(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey, u"Update Proxy Authorization", 1);
       SetString(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey, u"Update Proxy User Name", u"alice");
     },
     0, 0, "", "", kProxyModeNone, 0, false},
    {"UseProxyOff",
     [] {
       SetUpdateProxy(1, u"proxy.lan", 3128);
       UpdateMethod(0, 2);
     },
     0, 0, "", "", kProxyModeNone, 0, false},
    {"MethodZero",
     [] {
       SetUpdateProxy(1, u"proxy.lan", 3128);
       UpdateMethod(1, 0);
     },
     0, 0, "", "", kProxyModeNone, 0, false},
    {"MethodUnknown",
     [] {
       SetUpdateProxy(1, u"proxy.lan", 3128);
       UpdateMethod(1, 3);
     },
     0, 0, "", "", kProxyModeNone, 0, false},
    {"StoredModeOtherThanHttpOrSocks", [] { SetUpdateProxy(4, u"proxy.lan", 3128); }, 1, 4,
     "proxy.lan", "3128", kProxyModeNone, 0, false},
    {"InternetExplorerDisabled",
     [] {
       UpdateMethod(1, 1);
       SetIeProxy(0, u"proxy.lan:8080");
     },
     0, 0, "", "", kProxyModeNone, 0, false},
    {"InternetExplorerOneProxyForAll",
     [] {
       UpdateMethod(1, 1);
       // The bare entry would fit either kind, and HTTP is the one chosen.
       SetIeProxy(1, u"proxy.lan:8080");
     },
     1, kProxyKindHttp, "proxy.lan", "8080", kProxyModeHttp, 8080, false},
    {"InternetExplorerWithoutHttpOrSocks",
     [] {
       UpdateMethod(1, 1);
       // Load still gives 1 here, because the settings are enabled; that no entry is usable shows
       // only in kProxyKindNone and the empty host and port.
       SetIeProxy(1, u"ftp=a:21");
     },
     1, kProxyKindNone, "", "", kProxyModeNone, 0, false},
    {"InternetExplorerSocksWithoutPort",
     [] {
       UpdateMethod(1, 1);
       SetIeProxy(1, u"socks=s.lan");
     },
     1, kProxyKindSocks5, "s.lan", "1080", kProxyModeSocks5, 1080, false},
};

// GoogleTest needs parameter names that are unique and free of spaces and punctuation, which is
// why the case names are written as one word.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateProxySettingsTest, ::testing::ValuesIn(kUpdateProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The provider built from the registry drives a real transfer through a real proxy.
TEST(RMarloProxy, CarriesTheRequestObjectThroughTheConfiguredProxy) {
  rctest::TempPrefix prefix;
  rctest::RTestServer server;
  rctest::RLocalProxy proxy(rctest::RLocalProxy::Kind::kHttp, "alice", "s3cret");
  ASSERT_TRUE(proxy.Ok());
  server.Route("/v/", rctest::Reply::Whole("answer"));
  // Written only now because the port is not known until the local proxy is running.
  SetUpdateProxy(1, u"127.0.0.1", static_cast<win::DWORD>(proxy.Port()), u"alice", u"s3cret");

  RMarloProxy marlo;
  RMemWrite sink;
  auto* request = new RCurlHttpImpl;
  request->SetMethod(u"post");
  request->SetPostData("q", 1, 0);
  request->SetProxy(&marlo);
  request->SetWriter(&sink);
  EXPECT_EQ(request->Perform(Wide(server.Url("/v/")).c_str()), 1);
  // Gives back the one reference the object was created with. The sink belongs to the test, so its
  // data can still be read afterwards.
  request->Release();
  EXPECT_EQ(std::string(sink.GetData(), sink.GetLength()), "answer");
  EXPECT_TRUE(proxy.Carried(server.Port()));
}

}  // namespace

namespace {

// Every Load reads the registry as it is: what keeps one reading for a whole run is the run's
// settings object (tests/update/update_settings_test.cpp).
class UpdateProxyReadingTest : public rctest::PrefixTest {
 protected:
  void SetUp() override {
    ResetLogWriterForTest();
    // The override outlives the test object unless it is cleared, so TearDown removes it again.
    win::SetModulePathOverride(nullptr, m_prefix.DriveC() + "app/pocketdock.exe");
  }
  void TearDown() override {
    ResetLogWriterForTest();
    win::ClearModulePathOverrides();
  }
  // Creates a new settings object on each call, so the answer reflects the registry at that
  // moment; "(none)" means that Load gave 0.
  static std::string HostNow() {
    RUpdateProxySettings settings;
    return settings.Load() ? settings.Host() : "(none)";
  }
};

TEST_F(UpdateProxyReadingTest, EveryLoadReadsTheRegistryAsItIs) {
  SetUpdateProxy(1, u"first.lan", 3128);
  EXPECT_EQ(HostNow(), "first.lan");
  SetUpdateProxy(1, u"second.lan", 3128);
  EXPECT_EQ(HostNow(), "second.lan");
  LogCountedStart();  // an update object's start changes nothing of it
  SetUpdateProxy(5, u"third.lan", 1080);
  RUpdateProxySettings settings;
  ASSERT_EQ(settings.Load(), 1);
  EXPECT_EQ(settings.Host(), "third.lan");
  EXPECT_EQ(settings.Kind(), kProxyKindSocks5);
  // A provider created after the change must report the same new proxy as the settings object.
  RMarloProxy marlo;
  int32_t mode = -1, port = -1;
  std::u16string host;
  marlo.GetProxy(&mode, &host, &port);
  EXPECT_EQ(mode, kProxyModeSocks5);
  EXPECT_EQ(host, u"third.lan");
  // Only the switch changes; the data of third.lan stays stored and must be ignored.
  SetDword(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey, u"Update Use Proxy", 0);
  EXPECT_EQ(HostNow(), "(none)");
  // SetUpdateProxy also turns the switch back on, so the next reading finds a proxy again.
  SetUpdateProxy(1, u"fourth.lan", 3128);
  EXPECT_EQ(HostNow(), "fourth.lan");
  LogCountedStop();
}

}  // namespace
