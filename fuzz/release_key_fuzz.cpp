// Fuzzes what a signed release's client reads from outside: a key text (ParseReleaseKey, the
// machine's ReleaseKeys value), base64 (Base64Decode) and a signature file's bytes checked
// against a fixed key (VerifyReleaseSignature). Checks that a key read writes out as a text that
// reads back as the same key, that decoded base64 encodes to text that decodes to the same
// bytes, and that no input verifies under the fixed key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/release_crypto.h"

namespace {

// RFC 6979's P-256 test key (A.2.5); nobody knows a signature of these inputs by it.
RReleaseKey FixedKey() {
  RReleaseKey key;
  static const char kLine[] =
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8"
      "maQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==";
  if (!ParseReleaseKey(kLine, &key)) std::abort();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  RReleaseKey key;
  if (ParseReleaseKey(text, &key)) {
    RReleaseKey again;
    if (!ParseReleaseKey(ReleaseKeyBase64(key), &again) ||
        std::memcmp(key.point, again.point, sizeof key.point) != 0 ||
        !ParseReleaseKey(ReleaseKeyPem(key), &again) ||
        std::memcmp(key.point, again.point, sizeof key.point) != 0) {
      std::abort();
    }
  }
  std::string bytes;
  if (Base64Decode(text, &bytes)) {
    std::string back;
    if (!Base64Decode(Base64Encode(bytes.data(), bytes.size()), &back) || back != bytes)
      std::abort();
  }
  static const RReleaseKey fixed = FixedKey();
  // The first 64 bytes as a signature of the rest.
  if (size >= kReleaseSignatureSize &&
      VerifyReleaseSignature(fixed, data + kReleaseSignatureSize, size - kReleaseSignatureSize,
                             data, kReleaseSignatureSize)) {
    std::abort();
  }
  return 0;
}
