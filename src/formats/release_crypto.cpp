// The text forms of release_crypto.h and what is built over the backend's digest and check.
#include "formats/release_crypto.h"

#include <cstring>
#include <memory>
#include <new>

#include "win/file.h"
#include "win/holder.h"

namespace {

constexpr char16_t kHexDigits[] = u"0123456789abcdef";
constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Files are digested in blocks of this size, never read whole.
constexpr uint32_t kSha256BlockSize = 153600;

// The DER SubjectPublicKeyInfo of a P-256 key up to its point: SEQUENCE { SEQUENCE { OID
// id-ecPublicKey, OID prime256v1 }, BIT STRING (65 bytes, no unused bits) }.
constexpr uint8_t kP256InfoPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                       0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                       0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

int Base64Value(char c) {
  const char* at = c ? std::strchr(kBase64Digits, c) : nullptr;
  return at ? static_cast<int>(at - kBase64Digits) : -1;
}

}  // namespace

bool BufferSha256(const void* buffer, size_t length, uint8_t digest[kSha256Size]) {
  static const uint8_t kEmpty = 0;
  if (!buffer) buffer = &kEmpty, length = 0;
  RSha256 sha;
  return sha.Ok() && sha.Update(buffer, length) && sha.Final(digest);
}

int32_t FileSha256(const char16_t* path, uint8_t digest[kSha256Size]) {
  if (!path || !digest) return 0;
  win::ScopedHandle file(win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                          win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return 0;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kSha256BlockSize]);
  RSha256 sha;
  if (!block || !sha.Ok()) return 0;
  for (;;) {
    win::DWORD got = 0;
    if (!win::ReadFile(file.Get(), block.get(), kSha256BlockSize, &got, nullptr)) return 0;
    if (got == 0) break;
    if (!sha.Update(block.get(), got)) return 0;
  }
  return sha.Final(digest) ? 1 : 0;
}

int32_t FileSha256Text(const char16_t* path, std::u16string* text) {
  uint8_t digest[kSha256Size];
  if (!text || !FileSha256(path, digest)) return 0;
  *text = Sha256Text(digest);
  return 1;
}

std::u16string Sha256Text(const uint8_t digest[kSha256Size]) {
  std::u16string text;
  text.reserve(2 * kSha256Size);
  for (size_t i = 0; i < kSha256Size; ++i) {
    text += kHexDigits[digest[i] >> 4];
    text += kHexDigits[digest[i] & 0xF];
  }
  return text;
}

std::string Base64Encode(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string text;
  text.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t n = (static_cast<uint32_t>(bytes[i]) << 16) |
                       (i + 1 < length ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < length ? bytes[i + 2] : 0);
    text += kBase64Digits[(n >> 18) & 63];
    text += kBase64Digits[(n >> 12) & 63];
    text += i + 1 < length ? kBase64Digits[(n >> 6) & 63] : '=';
    text += i + 2 < length ? kBase64Digits[n & 63] : '=';
  }
  return text;
}

bool Base64Decode(std::string_view text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // a digit after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  *bytes = std::move(out);
  return true;
}

bool ParseReleaseKey(std::string_view text, RReleaseKey* key) {
  if (!key) return false;
  std::string base64;
  const size_t begin = text.find(kPemBegin);
  if (begin != std::string_view::npos) {
    const size_t bodyAt = begin + kPemBegin.size();
    const size_t end = text.find(kPemEnd, bodyAt);
    if (end == std::string_view::npos) return false;
    for (char c : text.substr(bodyAt, end - bodyAt)) {
      if (!IsSpace(c)) base64 += c;
    }
  } else {
    base64 = std::string(Trimmed(text));
  }
  std::string der;
  if (!Base64Decode(base64, &der) || der.size() != sizeof kP256InfoPrefix + sizeof key->point ||
      std::memcmp(der.data(), kP256InfoPrefix, sizeof kP256InfoPrefix) != 0) {
    return false;
  }
  RReleaseKey parsed;
  std::memcpy(parsed.point, der.data() + sizeof kP256InfoPrefix, sizeof parsed.point);
  if (parsed.point[0] != 0x04 || !IsUsableReleasePoint(parsed.point)) return false;
  *key = parsed;
  return true;
}

std::string ReleaseKeyBase64(const RReleaseKey& key) {
  std::string der(reinterpret_cast<const char*>(kP256InfoPrefix), sizeof kP256InfoPrefix);
  der.append(reinterpret_cast<const char*>(key.point), sizeof key.point);
  return Base64Encode(der.data(), der.size());
}

std::string ReleaseKeyPem(const RReleaseKey& key) {
  const std::string base64 = ReleaseKeyBase64(key);
  std::string pem = std::string(kPemBegin) + "\n";
  for (size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + "\n";
  return pem + std::string(kPemEnd) + "\n";
}

bool VerifyReleaseSignature(const RReleaseKey& key, const void* data, size_t length,
                            const void* signature, size_t signatureLength) {
  uint8_t digest[kSha256Size];
  return BufferSha256(data, length, digest) &&
         VerifyReleaseDigest(key, digest, signature, signatureLength);
}
