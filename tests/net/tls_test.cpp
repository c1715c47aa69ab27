// Every transfer of the layer verifies the TLS peer: a server whose certificate nobody vouches
// for is refused before any request reaches it, also at the end of a redirect; one that the
// machine's store vouches for is served. Each test gives its machine a store of trusted roots of
// its own, so that the outcome does not depend on the host's certificates.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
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

// A self-signed certificate of a throw-away key, in PEM.
std::string UnrelatedCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  std::string pem;
  if (key && cert) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) > 0) {
      BIO* out = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(out, cert);
      char* data = nullptr;
      long size = BIO_get_mem_data(out, &data);
      pem.assign(data, static_cast<size_t>(size));
      BIO_free(out);
    }
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

// The certificate a TLS server presents, in PEM, read in a handshake without verification and
// without a request.
std::string PresentedCertificate(const RTestServer& server) {
  CURL* curl = curl_easy_init();
  std::string pem;
  curl_easy_setopt(curl, CURLOPT_URL, server.Url("/").c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_certinfo* info = nullptr;
  if (curl_easy_perform(curl) == CURLE_OK &&
      curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) == CURLE_OK && info &&
      info->num_of_certs > 0) {
    for (curl_slist* field = info->certinfo[0]; field; field = field->next) {
      std::string text = field->data;
      if (text.rfind("Cert:", 0) == 0) pem = text.substr(5);
    }
  }
  curl_easy_cleanup(curl);
  return pem;
}

class TlsTest : public rctest::PrefixTest {
 protected:
  // The machine trusts exactly the certificates of pem.
  void Trust(const std::string& pem) {
    ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
    std::FILE* f = std::fopen((m_prefix.Root() + "/trusted_roots.pem").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(pem.data(), 1, pem.size(), f);
    std::fclose(f);
  }

  // The layer's three transfers of url: each gives its code, and the file it wrote in *body
  // (the request object keeps its body in memory and writes none).
  struct Transfer {
    const char* name;
    int32_t success;  // the code of a transfer that was served
    std::function<int32_t(const std::string& url, std::string* body)> run;
  };
  static const Transfer* Transfers() {
    static const Transfer transfers[] = {
        {"request object", 200,
         [](const std::string& url, std::string* body) {
           auto* request = new RCurlHttpImpl;
           request->Perform(win::Utf8ToUtf16(url).c_str());
           int32_t code = request->GetCode();
           request->Release();
           body->clear();
           return code;
         }},
        {"download helper", 0,
         [](const std::string& url, std::string* body) {
           RDownloadHelper helper;
           int32_t code = helper.DownloadFile(win::Utf8ToUtf16(url).c_str(), u"C:\\dl\\f", nullptr);
           *body =
               rctest::MachineFileExists(u"C:\\dl\\f") ? rctest::ReadMachineFile(u"C:\\dl\\f") : "";
           return code;
         }},
        {"download object", 0,
         [](const std::string& url, std::string* body) {
           auto* object = new RCoreCurl;
           object->AddRef();
           int32_t code = object->DownloadToFile(url.c_str(), u"C:\\dl\\g");
           object->Release();
           *body =
               rctest::MachineFileExists(u"C:\\dl\\g") ? rctest::ReadMachineFile(u"C:\\dl\\g") : "";
           return code;
         }},
    };
    return transfers;
  }

  void SetUp() override {
    m_tls.Route("/file", Reply::Whole("secret"));
    m_plain.Route("/hop", Reply::Redirect(m_tls.Url("/file")));
  }

  RTestServer m_tls{RTestServer::Transport::kTls};
  RTestServer m_plain;
};

TEST_F(TlsTest, AnUnverifiedPeerIsRefused) {
  Trust(UnrelatedCertificate());
  for (int i = 0; i < 3; ++i) {
    const Transfer& t = Transfers()[i];
    SCOPED_TRACE(t.name);
    std::string body;
    EXPECT_EQ(t.run(m_tls.Url("/file"), &body), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(body, "");
    // The two that follow redirects check the peer they are sent to.
    if (i > 0) {
      EXPECT_EQ(t.run(m_plain.Url("/hop"), &body), CURLE_PEER_FAILED_VERIFICATION);
      EXPECT_EQ(body, "");
    }
  }
  EXPECT_EQ(m_tls.Requests().size(), 0u);
}

TEST_F(TlsTest, APeerTheMachineTrustsIsServed) {
  Trust(PresentedCertificate(m_tls));
  for (int i = 0; i < 3; ++i) {
    const Transfer& t = Transfers()[i];
    SCOPED_TRACE(t.name);
    std::string body;
    EXPECT_EQ(t.run(m_tls.Url("/file"), &body), t.success);
    if (i > 0) {
      EXPECT_EQ(body, "secret");
      EXPECT_EQ(t.run(m_plain.Url("/hop"), &body), t.success);
      EXPECT_EQ(body, "secret");
    }
  }
  EXPECT_EQ(m_tls.Requests().size(), 5u);
}

}  // namespace
