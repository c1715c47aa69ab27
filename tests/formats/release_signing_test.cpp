// The publisher's keys and signatures, checked by the client's side (release_crypto.h); and the
// SHA-256 text of files, against OpenSSL's digest of their bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "formats/release_crypto.h"
#include "formats/release_signing.h"
#include "support/scoped_fault.h"
#include "support/temp_prefix.h"
#include "win/emu/file.h"
#include "win/text.h"

namespace {

TEST(ReleaseSigner, SignsWhatTheClientVerifiesAndOnlyThat) {
  RReleaseSigner signer;
  EXPECT_FALSE(signer.Loaded());
  std::string signature;
  EXPECT_FALSE(signer.Sign("x", 1, &signature)) << "nothing loaded";
  ASSERT_TRUE(signer.Generate());
  RReleaseKey key;
  ASSERT_TRUE(signer.PublicKey(&key));

  const std::string data = "[info]\r\nv=2\r\n";
  ASSERT_TRUE(signer.Sign(data.data(), data.size(), &signature));
  ASSERT_EQ(signature.size(), kReleaseSignatureSize);
  EXPECT_TRUE(VerifyReleaseSignature(key, data.data(), data.size(), signature.data(), 64));
  EXPECT_FALSE(VerifyReleaseSignature(key, "[info]\r\nv=3\r\n", data.size(), signature.data(), 64));

  // The PEM forms load back as the same key; another key does not verify.
  RReleaseSigner reloaded;
  ASSERT_TRUE(reloaded.Load(signer.PrivatePem()));
  RReleaseKey reloadedKey;
  ASSERT_TRUE(reloaded.PublicKey(&reloadedKey));
  EXPECT_EQ(std::memcmp(key.point, reloadedKey.point, sizeof key.point), 0);
  RReleaseKey parsed;
  ASSERT_TRUE(ParseReleaseKey(ReleaseKeyPem(key), &parsed));
  EXPECT_EQ(std::memcmp(key.point, parsed.point, sizeof key.point), 0);
  RReleaseSigner other;
  ASSERT_TRUE(other.Generate());
  RReleaseKey otherKey;
  ASSERT_TRUE(other.PublicKey(&otherKey));
  EXPECT_FALSE(VerifyReleaseSignature(otherKey, data.data(), data.size(), signature.data(), 64));
}

TEST(ReleaseSigner, LoadRefusesWhatIsNoP256PrivateKey) {
  RReleaseSigner p384;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  ASSERT_NE(key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* bytes = nullptr;
  const std::string p384Pem(bytes, static_cast<size_t>(BIO_get_mem_data(bio, &bytes)));
  BIO_free(bio);
  EVP_PKEY_free(key);

  RReleaseSigner signer;
  ASSERT_TRUE(signer.Generate());
  RReleaseKey publicKey;
  ASSERT_TRUE(signer.PublicKey(&publicKey));
  for (const std::string& text :
       {std::string(), std::string("garbage"), ReleaseKeyPem(publicKey), p384Pem}) {
    RReleaseSigner loaded;
    ASSERT_TRUE(loaded.Generate());
    EXPECT_FALSE(loaded.Load(text)) << text;
    EXPECT_FALSE(loaded.Loaded()) << "a refused text leaves no key";
  }
}

class FileSha256Test : public rctest::PrefixTest {};

TEST_F(FileSha256Test, TextIsTheDigestOfTheBytesAndUnreadableFilesGiveZero) {
  std::mt19937 gen(7);
  for (size_t size : {size_t{0}, size_t{1}, size_t{153600}, size_t{3 * 153600 + 5}}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    const std::string name = "f" + std::to_string(size);
    std::ofstream(m_prefix.DriveC() + name, std::ios::binary) << bytes;
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    std::u16string text;
    ASSERT_EQ(FileSha256Text((u"C:\\" + win::Utf8ToUtf16(name)).c_str(), &text), 1);
    EXPECT_EQ(text, Sha256Text(digest)) << size;
  }
  std::u16string text = u"kept";
  EXPECT_EQ(FileSha256Text(u"C:\\missing", &text), 0);
  EXPECT_EQ(FileSha256Text(u"C:\\", &text), 0);
  EXPECT_EQ(FileSha256Text(nullptr, &text), 0);
  {
    rctest::ScopedFault fault(win::FileOp::kRead, win::ERROR_GEN_FAILURE);
    EXPECT_EQ(FileSha256Text(u"C:\\f1", &text), 0) << "a read that fails";
  }
  EXPECT_EQ(text, u"kept");
}

}  // namespace
