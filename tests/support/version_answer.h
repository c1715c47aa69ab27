// Answers of the version-check service as the tests serve them.
#pragma once

#include <cstdint>
#include <string>

#include "support/zlib_bytes.h"

namespace rctest {

// The answer around a zlib stream: three free bytes, the CRC-32 of everything from offset 8,
// the zero flag, ten free bytes (each different, so that a CRC over the wrong range fails),
// the stream.
inline std::string VersionFrame(const std::string& stream) {
  const std::string covered = std::string("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa", 10) + stream;
  const uint32_t crc = Crc(covered);
  std::string answer("\x03\x01\x7f", 3);
  for (int i = 0; i < 4; ++i) answer += static_cast<char>(crc >> (8 * i));
  return answer + std::string(1, '\0') + covered;
}

// The answer around the INI text.
inline std::string VersionAnswer(const std::string& text) { return VersionFrame(Pack(text)); }

}  // namespace rctest
