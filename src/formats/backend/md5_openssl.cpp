// The MD5 of checksum_backend.h from OpenSSL's libcrypto (the Linux build).
#include "formats/backend/evp_digest.h"
#include "formats/checksum_backend.h"

struct RMd5::State : REvpDigest {};

RMd5::RMd5() { m_state = NewEvpDigest<State>(EVP_md5()); }

RMd5::~RMd5() { DeleteEvpDigest(m_state); }

bool RMd5::Update(const void* data, size_t length) {
  return m_state && EVP_DigestUpdate(m_state->ctx, data, length) == 1;
}

bool RMd5::Final(uint8_t digest[16]) {
  unsigned int size = 0;
  return m_state && EVP_DigestFinal_ex(m_state->ctx, digest, &size) == 1 && size == 16;
}
