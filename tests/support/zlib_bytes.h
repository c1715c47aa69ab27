// zlib's forms of test bytes: the CRC-32 that indexes, answers and containers carry, and the
// compressed stream that servers publish.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace rctest {

// The CRC-32 of bytes.
inline uint32_t Crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The zlib stream of content at the compression level given.
inline std::string Pack(const std::string& content, int level = 9) {
  uLongf size = compressBound(content.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(content.data()), content.size(), level);
  packed.resize(size);
  return packed;
}

}  // namespace rctest
