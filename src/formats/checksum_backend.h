// What checksum.cpp takes from the machine: the CRC-32 and MD5 of a library the target has, one
// file of formats/backend/ for each, which the build picks (isa-l's CRC and OpenSSL's MD5 on
// Linux, zlib's CRC and CNG's MD5 on Windows).
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of checksum.h continued over length bytes (length > 0, bytes not null).
uint32_t BackendCrc32(uint32_t crc, const void* bytes, size_t length);

// A running MD5 digest (RFC 1321). Ok() false when the machine's provider could not begin one;
// Update and Final then fail, as they do when the provider refuses a later call. One thread at
// a time.
class RMd5 {
 public:
  RMd5();
  ~RMd5();
  RMd5(const RMd5&) = delete;
  RMd5& operator=(const RMd5&) = delete;
  bool Ok() const { return m_state != nullptr; }
  bool Update(const void* data, size_t length);
  bool Final(uint8_t digest[16]);

 private:
  struct State;  // the backend's
  State* m_state = nullptr;
};
