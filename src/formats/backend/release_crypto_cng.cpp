// SHA-256 and the P-256 signature check of release_crypto.h from the machine's CNG (the
// Windows build): BCRYPT_SHA256_ALGORITHM and BCRYPT_ECDSA_P256_ALGORITHM, whose signatures are
// the raw r || s pair already.
#include <cstring>
#include <new>

#include "formats/backend/cng_hash.h"
#include "formats/release_crypto.h"

struct RSha256::State : RCngHash {};

RSha256::RSha256() { m_state = NewCngHash<State>(BCRYPT_SHA256_ALGORITHM); }

RSha256::~RSha256() { DeleteCngHash(m_state); }

bool RSha256::Update(const void* data, size_t length) {
  return m_state && CngHashData(*m_state, data, length);
}

bool RSha256::Final(uint8_t digest[kSha256Size]) {
  const bool ok =
      m_state && BCRYPT_SUCCESS(::BCryptFinishHash(m_state->hash, digest, kSha256Size, 0));
  DeleteCngHash(m_state);
  m_state = nullptr;
  return ok;
}

namespace {

// The point as a CNG key of the ECDSA P-256 provider (opened into *alg); false when CNG
// refuses it.
bool ImportPoint(const uint8_t point[65], BCRYPT_ALG_HANDLE* alg, BCRYPT_KEY_HANDLE* key) {
  *alg = nullptr;
  *key = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)))
    return false;
  uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob, &header, sizeof header);
  std::memcpy(blob + sizeof header, point + 1, 64);
  if (!BCRYPT_SUCCESS(
          ::BCryptImportKeyPair(*alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, key, blob, sizeof blob, 0))) {
    ::BCryptCloseAlgorithmProvider(*alg, 0);
    *alg = nullptr;
    *key = nullptr;
    return false;
  }
  return true;
}

void Release(BCRYPT_ALG_HANDLE alg, BCRYPT_KEY_HANDLE key) {
  if (key) ::BCryptDestroyKey(key);
  if (alg) ::BCryptCloseAlgorithmProvider(alg, 0);
}

}  // namespace

bool IsUsableReleasePoint(const uint8_t point[65]) {
  BCRYPT_ALG_HANDLE alg;
  BCRYPT_KEY_HANDLE key;
  if (!ImportPoint(point, &alg, &key)) return false;
  Release(alg, key);
  return true;
}

bool VerifyReleaseDigest(const RReleaseKey& releaseKey, const uint8_t digest[kSha256Size],
                         const void* signature, size_t signatureLength) {
  if (!signature || signatureLength != kReleaseSignatureSize) return false;
  BCRYPT_ALG_HANDLE alg;
  BCRYPT_KEY_HANDLE key;
  if (!ImportPoint(releaseKey.point, &alg, &key)) return false;
  uint8_t hash[kSha256Size];
  uint8_t raw[kReleaseSignatureSize];
  std::memcpy(hash, digest, sizeof hash);
  std::memcpy(raw, signature, sizeof raw);
  const bool ok =
      BCRYPT_SUCCESS(::BCryptVerifySignature(key, nullptr, hash, sizeof hash, raw, sizeof raw, 0));
  Release(alg, key);
  return ok;
}
