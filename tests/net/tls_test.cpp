// Every transfer of the layer verifies the TLS peer: a server whose certificate nobody vouches
// for is refused before any request reaches it, also at the end of a redirect.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "net/core_curl.h"
#include "net/download_helper.h"
#include "net/http_request.h"
#include "support/machine_files.h"
#include "support/temp_prefix.h"
#include "support/test_server.h"
#include "win/text.h"

using rctest::Reply;
using rctest::RTestServer;

namespace {

class TlsTest : public rctest::PrefixTest {
 protected:
  RTestServer m_tls{RTestServer::Transport::kTls};
  RTestServer m_plain;
};

TEST_F(TlsTest, AnUnverifiedPeerIsRefused) {
  m_tls.Route("/file", Reply::Whole("secret"));
  m_plain.Route("/hop", Reply::Redirect(m_tls.Url("/file")));
  using Transfer = std::function<int32_t(const std::string& url)>;
  struct Case {
    const char* name;
    Transfer transfer;
  };
  const Case cases[] = {
      {"request object",
       [](const std::string& url) {
         auto* request = new RCurlHttpImpl;
         request->Perform(win::Utf8ToUtf16(url).c_str());
         int32_t code = request->GetCode();
         request->Release();
         return code;
       }},
      {"download helper",
       [](const std::string& url) {
         RDownloadHelper helper;
         int32_t code = helper.DownloadFile(win::Utf8ToUtf16(url).c_str(), u"C:\\dl\\f", nullptr);
         EXPECT_FALSE(rctest::MachineFileExists(u"C:\\dl\\f"));
         return code;
       }},
      {"download object",
       [](const std::string& url) {
         auto* object = new RCoreCurl;
         object->AddRef();
         int32_t code = object->DownloadToFile(url.c_str(), u"C:\\dl\\g");
         object->Release();
         EXPECT_FALSE(rctest::MachineFileExists(u"C:\\dl\\g"));
         return code;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.transfer(m_tls.Url("/file")), CURLE_PEER_FAILED_VERIFICATION);
  }
  // The two that follow redirects check the peer they are sent to.
  EXPECT_EQ(cases[1].transfer(m_plain.Url("/hop")), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(cases[2].transfer(m_plain.Url("/hop")), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(m_tls.Requests().size(), 0u);
}

}  // namespace
