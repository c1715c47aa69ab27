#include "formats/checksum.h"

#ifdef _WIN32
// Windows: MD5 from the machine's CNG, CRC-32 from zlib.
#include <zlib.h>

#include "win/native/sdk.h"
#else
#include <isa-l/crc.h>
#include <openssl/evp.h>
#endif

#include <memory>
#include <new>
#include <vector>

#include "util/ascii_case.h"
#include "util/scoped_handle.h"
#include "win/codepage.h"
#include "win/file.h"

namespace {

constexpr char16_t kHexDigits[] = u"0123456789abcdef";

win::HANDLE OpenForReading(const char16_t* path) {
  return win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                          win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
}

#ifdef _WIN32
// A running MD5 digest of CNG's.
class Md5 {
 public:
  Md5() {
    if (BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&m_alg, BCRYPT_MD5_ALGORITHM, nullptr, 0)) &&
        !BCRYPT_SUCCESS(::BCryptCreateHash(m_alg, &m_hash, nullptr, 0, nullptr, 0, 0))) {
      m_hash = nullptr;
    }
  }
  ~Md5() {
    if (m_hash) ::BCryptDestroyHash(m_hash);
    if (m_alg) ::BCryptCloseAlgorithmProvider(m_alg, 0);
  }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  bool Ok() const { return m_hash != nullptr; }
  bool Update(const void* data, size_t length) {
    return BCRYPT_SUCCESS(::BCryptHashData(m_hash, static_cast<PUCHAR>(const_cast<void*>(data)),
                                           static_cast<ULONG>(length), 0));
  }
  bool Final(uint8_t digest[16]) { return BCRYPT_SUCCESS(::BCryptFinishHash(m_hash, digest, 16, 0)); }

 private:
  BCRYPT_ALG_HANDLE m_alg = nullptr;
  BCRYPT_HASH_HANDLE m_hash = nullptr;
};
#else
// A running MD5 digest of OpenSSL's.
class Md5 {
 public:
  Md5() : m_ctx(EVP_MD_CTX_new()) {
    if (m_ctx && EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr) != 1) {
      EVP_MD_CTX_free(m_ctx);
      m_ctx = nullptr;
    }
  }
  ~Md5() { EVP_MD_CTX_free(m_ctx); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  bool Ok() const { return m_ctx != nullptr; }
  bool Update(const void* data, size_t length) { return EVP_DigestUpdate(m_ctx, data, length) == 1; }
  bool Final(uint8_t digest[16]) {
    unsigned int size = 0;
    return EVP_DigestFinal_ex(m_ctx, digest, &size) == 1 && size == 16;
  }

 private:
  EVP_MD_CTX* m_ctx;
};
#endif

// MD5 of a whole file read in kMd5BlockSize blocks; false when it cannot be opened or read.
bool FileMd5(const char16_t* path, uint8_t digest[16]) {
  RScopedHandle file(OpenForReading(path));
  if (!file.Valid()) return false;
  Md5 md5;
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
  Md5 md5;
  return md5.Ok() && md5.Update(buffer, length) && md5.Final(digest);
}

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* buffer, size_t length) {
  if (!buffer) return 0;
  if (length == 0) return crc;
#ifdef _WIN32
  return static_cast<uint32_t>(crc32(crc, static_cast<const Bytef*>(buffer), static_cast<uInt>(length)));
#else
  // isa-l's reflected CRC takes and returns the running value with the same inversions as
  // zlib's crc32, so pieces chain the same way.
  return crc32_gzip_refl(crc, static_cast<unsigned char*>(const_cast<void*>(buffer)), length);
#endif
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
  RScopedHandle file(OpenForReading(path));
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
    int bytes = win::WideCharToMultiByte(win::CP_ACP, 0, named.data(), chars, nullptr, 0,
                                         nullptr, nullptr);
    if (bytes <= 0) return 0;
    narrow.resize(static_cast<size_t>(bytes));
    if (win::WideCharToMultiByte(win::CP_ACP, 0, named.data(), chars, narrow.data(), bytes,
                                 nullptr, nullptr) != bytes) {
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
