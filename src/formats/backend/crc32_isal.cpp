// The CRC-32 of checksum_backend.h from isa-l (the Linux build).
#include <isa-l/crc.h>

#include "formats/checksum_backend.h"

uint32_t BackendCrc32(uint32_t crc, const void* bytes, size_t length) {
  // isa-l's reflected CRC takes and returns the running value with the same inversions as
  // zlib's crc32, so pieces chain the same way.
  return crc32_gzip_refl(crc, static_cast<unsigned char*>(const_cast<void*>(bytes)), length);
}
