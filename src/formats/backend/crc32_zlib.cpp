// The CRC-32 of checksum_backend.h from zlib (the Windows build; isa-l is not built for it).
#include <zlib.h>

#include "formats/checksum_backend.h"

uint32_t BackendCrc32(uint32_t crc, const void* bytes, size_t length) {
  return static_cast<uint32_t>(
      crc32(crc, static_cast<const Bytef*>(bytes), static_cast<uInt>(length)));
}
