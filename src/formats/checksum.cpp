#include "formats/checksum.h"

#include <memory>
#include <new>
#include <vector>

#include "formats/checksum_backend.h"
#include "util/ascii_case.h"
#include "win/codepage.h"
#include "win/file.h"
#include "win/holder.h"

namespace {

constexpr char16_t kHexDigits[] = u"0123456789abcdef";

win::HANDLE OpenForReading(const char16_t* path) {
  return win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                          win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
}

// MD5 of a whole file read in kMd5BlockSize blocks; false when it cannot be opened or read.
bool FileMd5(const char16_t* path, uint8_t digest[16]) {
  win::ScopedHandle file(OpenForReading(path));
  if (!file.Valid()) return false;
  RMd5 md5;
  if (!md5.Ok()) return false;
  uint8_t block[kMd5BlockSize];
  for (;;) {
    win::DWORD got = 0;
    if (!win::ReadFile(file.Get(), block, kMd5BlockSize, &got, nullptr)) return false;
    if (got == 0) break;
    if (!md5.Update(block, got)) return false;
  }
  return md5.Final(digest);
}

bool BufferMd5(const void* buffer, size_t length, uint8_t digest[16]) {
  static const uint8_t kEmpty = 0;
  if (!buffer) buffer = &kEmpty, length = 0;
  RMd5 md5;
  return md5.Ok() && md5.Update(buffer, length) && md5.Final(digest);
}

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* buffer, size_t length) {
  if (!buffer) return 0;
  if (length == 0) return crc;
  return BackendCrc32(crc, buffer, length);
}

uint32_t BufferCrc32(uint32_t crc, const void* buffer, size_t length) {
  if (!buffer) return 0;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    size_t slice = length < kCrcBlockSize ? length : kCrcBlockSize;
    crc = Crc32Update(crc, bytes, slice);
    bytes += slice;
    length -= slice;
  }
  return crc;
}

int32_t FileCrc32(const char16_t* path, uint32_t* crc) {
  if (!path || !crc) return 0;
  win::ScopedHandle file(OpenForReading(path));
  if (!file.Valid()) return 0;
  return HandleCrc32(file.Get(), crc);
}

namespace {

// The CRC of the bytes from the file pointer on; with a known size, a short read after that
// many bytes ends it (see HandleCrc32OfSize).
int32_t ReadCrc32(win::HANDLE file, const uint64_t* size, uint32_t* crc) {
  if (!crc) return 0;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kCrcBlockSize]);
  if (!block) return 0;
  uint32_t value = 0;
  uint64_t total = 0;
  for (;;) {
    win::DWORD got = 0;
    // A read that fails part-way leaves no checksum of the whole file.
    if (!win::ReadFile(file, block.get(), kCrcBlockSize, &got, nullptr)) return 0;
    if (got == 0) break;
    value = BufferCrc32(value, block.get(), got);
    total += got;
    if (size && got < kCrcBlockSize && total >= *size) break;
  }
  *crc = value;
  return 1;
}

}  // namespace

int32_t HandleCrc32(win::HANDLE file, uint32_t* crc) { return ReadCrc32(file, nullptr, crc); }

int32_t HandleCrc32OfSize(win::HANDLE file, uint64_t size, uint32_t* crc) {
  return ReadCrc32(file, &size, crc);
}

int32_t FileMd5Text(const char16_t* path, const char16_t* name, std::u16string* text) {
  if (!path || !name || !text) return 0;
  uint8_t digest[16];
  if (!FileMd5(path, digest)) return 0;
  std::u16string named = Md5Text(digest) + name;
  AsciiLowerInPlace(&named);

  std::vector<char> narrow;
  if (!named.empty()) {
    int chars = static_cast<int>(named.size());
    int bytes =
        win::WideCharToMultiByte(win::CP_ACP, 0, named.data(), chars, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return 0;
    narrow.resize(static_cast<size_t>(bytes));
    if (win::WideCharToMultiByte(win::CP_ACP, 0, named.data(), chars, narrow.data(), bytes, nullptr,
                                 nullptr) != bytes) {
      return 0;
    }
    // The digest covers as many bytes as the text has characters.
    if (narrow.size() > named.size()) narrow.resize(named.size());
  }
  if (!BufferMd5(narrow.data(), narrow.size(), digest)) return 0;
  *text = Md5Text(digest);
  return 1;
}

std::u16string ItemCrcText(uint32_t crc) {
  char16_t digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + crc % 10);
    crc /= 10;
  } while (crc != 0);
  std::u16string text;
  while (n > 0) text += digits[--n];
  return text;
}

std::u16string ContainerCrcText(uint32_t crc) {
  std::u16string text(8, u'0');
  for (int i = 7; i >= 0; --i, crc >>= 4) text[static_cast<size_t>(i)] = kHexDigits[crc & 0xF];
  return text;
}

std::u16string Md5Text(const uint8_t digest[16]) {
  std::u16string text;
  text.reserve(32);
  for (int i = 0; i < 16; ++i) {
    text += kHexDigits[digest[i] >> 4];
    text += kHexDigits[digest[i] & 0xF];
  }
  return text;
}

std::u16string BufferMd5Text(const void* buffer, size_t length) {
  uint8_t digest[16];
  if (!BufferMd5(buffer, length, digest)) return {};
  return Md5Text(digest);
}
