// Publisher keys as the tests use them: the machine told which keys to trust (the UpdateDev
// value ReleaseKeys), the SHA-256 texts indexes carry and the signatures of a publisher.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/update_settings.h"
#include "formats/release_crypto.h"
#include "formats/release_signing.h"
#include "support/crc_forge.h"
#include "support/text.h"
#include "support/zlib_bytes.h"
#include "util/reg_key.h"

namespace rctest {

// The base64 line of the signer's public key.
inline std::string KeyLine(const RReleaseSigner& signer) {
  RReleaseKey key;
  EXPECT_TRUE(signer.PublicKey(&key));
  return ReleaseKeyBase64(key);
}

// Sets the machine's ReleaseKeys value to text (base64 lines separated by spaces).
inline void TrustKeys(const std::string& text) {
  RRegKey key;
  ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kUpdateDevKey), 1);
  ASSERT_EQ(key.WriteString(kReleaseKeysValue, Wide(text).c_str()), 1);
}

// The SHA-256 text of bytes, as "H" and "h<i>" give it.
inline std::string Sha256Of(const std::string& bytes) {
  uint8_t digest[kSha256Size];
  EXPECT_TRUE(BufferSha256(bytes.data(), bytes.size(), digest));
  return Narrow(Sha256Text(digest));
}

// The signature of bytes by signer, raw r || s.
inline std::string SignatureOf(const RReleaseSigner& signer, const std::string& bytes) {
  std::string signature;
  EXPECT_TRUE(signer.Sign(bytes.data(), bytes.size(), &signature));
  return signature;
}

}  // namespace rctest
