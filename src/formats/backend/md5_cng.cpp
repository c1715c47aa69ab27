// The MD5 of checksum_backend.h from the machine's CNG (the Windows build).
#include "formats/backend/cng_hash.h"
#include "formats/checksum_backend.h"

struct RMd5::State : RCngHash {};

RMd5::RMd5() { m_state = NewCngHash<State>(BCRYPT_MD5_ALGORITHM); }

RMd5::~RMd5() { DeleteCngHash(m_state); }

bool RMd5::Update(const void* data, size_t length) {
  return m_state && CngHashData(*m_state, data, length);
}

bool RMd5::Final(uint8_t digest[16]) {
  return m_state && BCRYPT_SUCCESS(::BCryptFinishHash(m_state->hash, digest, 16, 0));
}
