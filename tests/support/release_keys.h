// Publisher keys as the tests use them: the machine told which keys to trust (the UpdateDev
// value ReleaseKeys), the SHA-256 texts indexes carry, and the CRC forgery an attacker uses to
// make other bytes pass a CRC check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/update_settings.h"
#include "formats/release_crypto.h"
#include "formats/release_signing.h"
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
  ASSERT_EQ(key.Open(win::HKEY_LOCAL_MACHINE, kUpdateDevKey, false), 1);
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

// replacement with its last four bytes chosen so that its CRC-32 is that of original: a file
// of the same size and CRC and other content. replacement has at least four bytes.
inline std::string ForgeCrc(std::string replacement, const std::string& original) {
  uint32_t table[256];
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  // Backwards from the wanted register: each step's table entry is the one whose top byte the
  // register's top byte shows.
  uint32_t reg = ~Crc(original);
  uint8_t index[4];
  for (int k = 3; k >= 0; --k) {
    uint8_t j = 0;
    while ((table[j] >> 24) != (reg >> 24)) ++j;
    index[k] = j;
    reg = (reg ^ table[j]) << 8;
  }
  // Forwards from the register after the bytes before the last four: the bytes that select them.
  const size_t at = replacement.size() - 4;
  reg = ~Crc(replacement.substr(0, at));
  for (int k = 0; k < 4; ++k) {
    replacement[at + static_cast<size_t>(k)] = static_cast<char>((reg ^ index[k]) & 0xFF);
    reg = (reg >> 8) ^ table[index[k]];
  }
  return replacement;
}

}  // namespace rctest
