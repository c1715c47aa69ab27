#include "formats/container.h"

#include <libdeflate.h>

#include <exception>
#include <memory>
#include <new>

#include "win/file.h"
#include "win/holder.h"

namespace {

constexpr uint64_t kFirstCapacity = 0x100000;  // 1 MiB
constexpr uint64_t kLastDoubling = 0x3200000;  // capacities above 50 MiB are the last tried
// DEFLATE turns one byte of input into at most 1032 bytes of output (a 258-byte match coded
// in two bits), so no stream needs a larger block than this many times its size.
constexpr uint64_t kMaxExpansion = 1032;

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Unpacks the stream into a block of the largest size the stream and the limit allow (or of
// exactly the size required), so the data is inflated once whatever its size: the block is
// reserved, not filled, and only the pages the output reaches are ever touched. Returns false
// for a damaged, cut-off or too large stream, or one of another size than required.
bool Unpack(const void* packed, size_t packedSize, uint64_t limit,
            std::optional<uint64_t> exactSize, std::unique_ptr<uint8_t[]>* output,
            size_t* outputSize) {
  if (!packed || packedSize > kMaxContainerSize) return false;
  uint64_t capacity = packedSize * kMaxExpansion + kMaxExpansion;
  if (capacity > limit) capacity = limit;
  if (exactSize) {
    if (*exactSize > capacity) return false;
    capacity = *exactSize;
  }
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  if (!d) return false;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[capacity ? capacity : 1]);
  if (!block) return false;
  size_t usedIn = 0, produced = 0;
  // Bytes after the end of the stream are ignored, as zlib's uncompress ignores them.
  libdeflate_result result = libdeflate_zlib_decompress_ex(d.get(), packed, packedSize, block.get(),
                                                           capacity, &usedIn, &produced);
  if (result != LIBDEFLATE_SUCCESS || (exactSize && produced != *exactSize)) return false;
  *output = std::move(block);
  *outputSize = produced;
  return true;
}

int32_t DecompressFileUnguarded(const char16_t* outputPath, const char16_t* inputPath,
                                uint32_t sizeHint, std::optional<uint64_t> exactSize) {
  std::unique_ptr<uint8_t[]> packed;
  win::DWORD packedSize = 0;
  {
    win::ScopedHandle input(win::CreateFileW(inputPath, win::GENERIC_READ, win::FILE_SHARE_READ,
                                             nullptr, win::OPEN_EXISTING,
                                             win::FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!input.Valid()) return 0;
    win::LARGE_INTEGER size{};
    if (!win::GetFileSizeEx(input.Get(), &size)) return 0;
    if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > kMaxContainerSize) return 0;
    auto wanted = static_cast<win::DWORD>(size.QuadPart);
    packed.reset(new (std::nothrow) uint8_t[wanted ? wanted : 1]);
    if (!packed) return 0;
    if (!win::ReadFile(input.Get(), packed.get(), wanted, &packedSize, nullptr)) return 0;
  }

  std::unique_ptr<uint8_t[]> unpacked;
  size_t unpackedSize = 0;
  if (!UnpackContainer(packed.get(), packedSize, sizeHint, &unpacked, &unpackedSize, exactSize))
    return 0;
  packed.reset();

  win::ScopedHandle output(win::CreateFileW(outputPath, win::GENERIC_WRITE, win::FILE_SHARE_READ,
                                            nullptr, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL,
                                            nullptr));
  if (!output.Valid()) return 0;
  win::DWORD written = 0;
  if (!win::WriteFile(output.Get(), unpacked.get(), static_cast<win::DWORD>(unpackedSize), &written,
                      nullptr)) {
    return 0;
  }
  return written == unpackedSize ? 1 : 0;
}

}  // namespace

uint64_t UnpackedSizeLimit(uint32_t sizeHint) {
  uint64_t capacity = sizeHint < kFirstCapacity ? kFirstCapacity : sizeHint;
  while (capacity <= kLastDoubling) capacity *= 2;
  return capacity;
}

bool UnpackContainer(const void* packed, size_t packedSize, uint32_t sizeHint,
                     std::unique_ptr<uint8_t[]>* output, size_t* outputSize,
                     std::optional<uint64_t> exactSize) {
  try {
    return Unpack(packed, packedSize, UnpackedSizeLimit(sizeHint), exactSize, output, outputSize);
  } catch (const std::exception&) {
    return false;
  }
}

int32_t DecompressFile(const char16_t* outputPath, const char16_t* inputPath, uint32_t sizeHint,
                       std::optional<uint64_t> exactSize) {
  if (!outputPath || !inputPath) return 0;
  try {
    return DecompressFileUnguarded(outputPath, inputPath, sizeHint, exactSize);
  } catch (const std::exception&) {
    return 0;
  }
}
