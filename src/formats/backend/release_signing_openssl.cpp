// The publisher's key pair and signatures (release_signing.h) from OpenSSL's libcrypto.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

#include "formats/release_signing.h"

namespace {

EVP_PKEY* Key(void* key) { return static_cast<EVP_PKEY*>(key); }

// True when the key is an EC key on P-256.
bool IsP256(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[32] = {};
  size_t length = 0;
  return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &length) == 1 &&
         std::strcmp(group, "prime256v1") == 0;
}

}  // namespace

RReleaseSigner::~RReleaseSigner() { EVP_PKEY_free(Key(m_key)); }

bool RReleaseSigner::Generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return false;
  EVP_PKEY_free(Key(m_key));
  m_key = key;
  return true;
}

bool RReleaseSigner::Load(const std::string& pem) {
  EVP_PKEY_free(Key(m_key));
  m_key = nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  // No pass phrase callback: an encrypted key is refused, never prompted for.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  if (!IsP256(key)) {
    EVP_PKEY_free(key);
    return false;
  }
  m_key = key;
  return true;
}

std::string RReleaseSigner::PrivatePem() const {
  std::string pem;
  if (!m_key) return pem;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio &&
      PEM_write_bio_PrivateKey(bio, Key(m_key), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size > 0) pem.assign(data, static_cast<size_t>(size));
  }
  BIO_free(bio);
  return pem;
}

bool RReleaseSigner::PublicKey(RReleaseKey* key) const {
  if (!m_key || !key) return false;
  unsigned char point[sizeof key->point];
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(Key(m_key), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                      sizeof point, &length) != 1 ||
      length != sizeof point || point[0] != 0x04) {
    return false;
  }
  std::memcpy(key->point, point, sizeof point);
  return true;
}

bool RReleaseSigner::SignDigest(const uint8_t digest[kSha256Size], std::string* signature) const {
  if (!m_key || !signature) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(Key(m_key), nullptr);
  unsigned char der[128];
  size_t derLength = sizeof der;
  bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_sign(ctx, der, &derLength, digest, kSha256Size) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return false;
  const unsigned char* at = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(derLength));
  if (!sig) return false;
  unsigned char raw[kReleaseSignatureSize];
  ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32) == 32 &&
       BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (ok) signature->assign(reinterpret_cast<const char*>(raw), sizeof raw);
  return ok;
}

bool RReleaseSigner::Sign(const void* data, size_t length, std::string* signature) const {
  uint8_t digest[kSha256Size];
  return BufferSha256(data, length, digest) && SignDigest(digest, signature);
}
