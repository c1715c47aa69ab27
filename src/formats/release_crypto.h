// What a signed release is checked with: SHA-256 digests and ECDSA P-256 signatures over them,
// under a publisher's public key.
//
// The digest and the signature check come from the machine's own cryptography (OpenSSL's
// libcrypto on Linux, CNG on Windows; the build picks one file of formats/backend/ for each);
// this file adds only their text forms. A public key travels as the base64 text of its DER
// SubjectPublicKeyInfo (one line), or as the PEM block of the same bytes. A signature is the raw
// pair r || s, 32 bytes each, big-endian: the form CNG produces and takes.
//
// Every function here is thread-safe and keeps no state; RSha256 is one digest, used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kReleaseSignatureSize = 64;

// A running SHA-256 digest. Update and Final return false when the machine's provider failed
// (Ok() false from the start, or a later call refused); a failed digest stays failed.
class RSha256 {
 public:
  RSha256();
  ~RSha256();
  RSha256(const RSha256&) = delete;
  RSha256& operator=(const RSha256&) = delete;
  bool Ok() const { return m_state != nullptr; }
  bool Update(const void* data, size_t length);
  // The digest of everything given; the object takes no more data after it.
  bool Final(uint8_t digest[kSha256Size]);

 private:
  struct State;
  State* m_state = nullptr;
};

// The digest of length bytes of buffer (a null buffer counts as empty); false when the
// provider failed.
bool BufferSha256(const void* buffer, size_t length, uint8_t digest[kSha256Size]);
// The SHA-256 of a file's bytes, read in blocks: 1 with digest set, or 0 when the file cannot
// be opened (read access, shared for reading) or read, or when an argument is null.
int32_t FileSha256(const char16_t* path, uint8_t digest[kSha256Size]);
// Its text: 1 with *text set, or 0 with *text untouched.
int32_t FileSha256Text(const char16_t* path, std::u16string* text);
// The digest as 64 lower-case hexadecimal digits: the form indexes carry and compare exactly.
std::u16string Sha256Text(const uint8_t digest[kSha256Size]);

// A publisher's public key: the uncompressed P-256 point 04 || X || Y.
struct RReleaseKey {
  uint8_t point[65] = {};
};

// Reads a public key from its base64 line (white space around it ignored) or from its PEM block
// ("-----BEGIN PUBLIC KEY-----" ... "-----END PUBLIC KEY-----", text around it ignored). True
// with *key set when the text holds a P-256 SubjectPublicKeyInfo whose point the provider
// accepts; false otherwise (another curve or algorithm, bad base64, a point the provider
// refuses: OpenSSL checks that it lies on the curve, Wine's CNG does not, and a key off the
// curve then verifies nothing).
bool ParseReleaseKey(std::string_view text, RReleaseKey* key);
// The key's base64 line (DER SubjectPublicKeyInfo, 124 characters) and its PEM block.
std::string ReleaseKeyBase64(const RReleaseKey& key);
std::string ReleaseKeyPem(const RReleaseKey& key);

// True when signature (signatureLength bytes, which must be kReleaseSignatureSize) is the key's
// ECDSA signature of the SHA-256 digest given; false for any other signature, length or key.
bool VerifyReleaseDigest(const RReleaseKey& key, const uint8_t digest[kSha256Size],
                         const void* signature, size_t signatureLength);
// The same over the SHA-256 of length bytes of data.
bool VerifyReleaseSignature(const RReleaseKey& key, const void* data, size_t length,
                            const void* signature, size_t signatureLength);

// Base64 (RFC 4648, with padding) of bytes, and back: false for text that is not whole base64
// (white space inside is not accepted).
std::string Base64Encode(const void* data, size_t length);
bool Base64Decode(std::string_view text, std::string* bytes);

// Internal to the backends: true when the provider takes the point as a P-256 public key.
bool IsUsableReleasePoint(const uint8_t point[65]);
