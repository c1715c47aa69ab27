// The CRC forgery an attacker uses to make other bytes pass a CRC-32 check: four chosen bytes.
#pragma once

#include <cstdint>
#include <string>

#include "support/zlib_bytes.h"

namespace rctest {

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
