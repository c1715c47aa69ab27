// SHA-256 and the P-256 signature check of release_crypto.h from OpenSSL's libcrypto (the
// Linux build).
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <new>
#include <string>

#include "formats/backend/evp_digest.h"
#include "formats/release_crypto.h"

struct RSha256::State : REvpDigest {};

RSha256::RSha256() { m_state = NewEvpDigest<State>(EVP_sha256()); }

RSha256::~RSha256() { DeleteEvpDigest(m_state); }

bool RSha256::Update(const void* data, size_t length) {
  return m_state && EVP_DigestUpdate(m_state->ctx, data, length) == 1;
}

bool RSha256::Final(uint8_t digest[kSha256Size]) {
  unsigned int size = 0;
  const bool ok =
      m_state && EVP_DigestFinal_ex(m_state->ctx, digest, &size) == 1 && size == kSha256Size;
  // Nothing more may be added to a finished digest.
  DeleteEvpDigest(m_state);
  m_state = nullptr;
  return ok;
}

namespace {

// The key as OpenSSL's, from its SubjectPublicKeyInfo; null when OpenSSL refuses the point.
EVP_PKEY* ImportPoint(const uint8_t point[65]) {
  RReleaseKey key;
  std::memcpy(key.point, point, sizeof key.point);
  std::string der;
  if (!Base64Decode(ReleaseKeyBase64(key), &der)) return nullptr;
  const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size()));
}

// The raw r || s pair in DER, as OpenSSL takes it, into der (at most kMaxDerSignature bytes);
// its length, or 0 when it cannot be formed. Nothing here throws while OpenSSL's objects are
// held.
constexpr int kMaxDerSignature = 72;
int DerSignature(const uint8_t* raw, unsigned char der[kMaxDerSignature]) {
  int size = 0;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
  if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    if (i2d_ECDSA_SIG(sig, nullptr) <= kMaxDerSignature) {
      unsigned char* at = der;
      size = i2d_ECDSA_SIG(sig, &at);
    }
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return size > 0 ? size : 0;
}

}  // namespace

bool IsUsableReleasePoint(const uint8_t point[65]) {
  EVP_PKEY* pkey = ImportPoint(point);
  EVP_PKEY_free(pkey);
  return pkey != nullptr;
}

bool VerifyReleaseDigest(const RReleaseKey& key, const uint8_t digest[kSha256Size],
                         const void* signature, size_t signatureLength) {
  if (!signature || signatureLength != kReleaseSignatureSize) return false;
  unsigned char der[kMaxDerSignature];
  const int derSize = DerSignature(static_cast<const uint8_t*>(signature), der);
  if (derSize == 0) return false;
  EVP_PKEY* pkey = ImportPoint(key.point);
  if (!pkey) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx, der, static_cast<size_t>(derSize), digest, kSha256Size) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}
