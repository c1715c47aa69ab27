// The release signatures' digest and check against published known answers (FIPS 180-2's
// SHA-256 examples, RFC 6979's P-256 key and signatures), and the forms a key and a signature
// travel in. Needs nothing of the emulated machine, so the Windows build runs it over CNG too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/release_crypto.h"

namespace {

std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// RFC 6979 A.2.5: the P-256 key and its deterministic SHA-256 signatures of "sample" and "test".
const char kRfcX[] = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
const char kRfcY[] = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
const char kSampleSignature[] =
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";
const char kTestSignature[] =
    "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
    "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083";

RReleaseKey RfcKey() {
  RReleaseKey key;
  const std::string point = "\x04" + Bytes(kRfcX) + Bytes(kRfcY);
  std::memcpy(key.point, point.data(), sizeof key.point);
  return key;
}

bool Verifies(const RReleaseKey& key, const std::string& message, const std::string& signature) {
  return VerifyReleaseSignature(key, message.data(), message.size(), signature.data(),
                                signature.size());
}

TEST(Sha256, KnownAnswers) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    uint8_t digest[kSha256Size];
    ASSERT_TRUE(BufferSha256(c.message.data(), c.message.size(), digest));
    EXPECT_EQ(Narrow(Sha256Text(digest)), c.digest) << c.message.size() << " bytes";
    // Fed in pieces, the digest is the same.
    RSha256 sha;
    for (size_t at = 0; at < c.message.size(); at += 7777)
      ASSERT_TRUE(sha.Update(c.message.data() + at, std::min<size_t>(7777, c.message.size() - at)));
    ASSERT_TRUE(sha.Final(digest));
    EXPECT_EQ(Narrow(Sha256Text(digest)), c.digest);
    EXPECT_FALSE(sha.Update("x", 1)) << "a finished digest takes nothing more";
  }
}

TEST(ReleaseSignature, KnownAnswersVerifyAndEveryChangeFails) {
  const RReleaseKey key = RfcKey();
  const std::string sample = Bytes(kSampleSignature);
  EXPECT_TRUE(Verifies(key, "sample", sample));
  EXPECT_TRUE(Verifies(key, "test", Bytes(kTestSignature)));

  EXPECT_FALSE(Verifies(key, "test", sample)) << "another message";
  EXPECT_FALSE(Verifies(key, "sample ", sample)) << "one byte more";
  for (size_t i : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
    std::string flipped = sample;
    flipped[i] = static_cast<char>(flipped[i] ^ 1);
    EXPECT_FALSE(Verifies(key, "sample", flipped)) << "byte " << i << " flipped";
  }
  EXPECT_FALSE(Verifies(key, "sample", "")) << "empty";
  EXPECT_FALSE(Verifies(key, "sample", sample.substr(0, 63))) << "short";
  EXPECT_FALSE(Verifies(key, "sample", sample + "x")) << "long";
  EXPECT_FALSE(Verifies(key, "sample", std::string(64, '\0'))) << "r = s = 0";
  EXPECT_FALSE(Verifies(key, "sample", std::string(64, '\xff'))) << "r, s past the order";
  EXPECT_FALSE(VerifyReleaseSignature(key, "sample", 6, nullptr, 64)) << "null";

  // The same signature under another key: a point off the curve, which OpenSSL refuses to take
  // and Wine's CNG takes but verifies nothing with.
  RReleaseKey other = key;
  other.point[64] ^= 1;
  EXPECT_FALSE(Verifies(other, "sample", sample));
}

TEST(ReleaseKey, TravelsAsABase64LineOrAPemBlock) {
  const RReleaseKey key = RfcKey();
  const std::string line = ReleaseKeyBase64(key);
  EXPECT_EQ(line.size(), 124u);
  EXPECT_EQ(line.rfind("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE", 0), 0u) << line;

  const std::string pem = ReleaseKeyPem(key);
  for (const std::string& text :
       {line, "  " + line + "\r\n", pem, "comment before\n" + pem + "after\n"}) {
    RReleaseKey parsed;
    ASSERT_TRUE(ParseReleaseKey(text, &parsed)) << text;
    EXPECT_EQ(std::memcmp(parsed.point, key.point, sizeof key.point), 0);
  }

  RReleaseKey untouched;
  std::string offCurve = line;
  offCurve[100] = offCurve[100] == 'A' ? 'B' : 'A';
  // A P-384 key's SubjectPublicKeyInfo (its prefix and length differ).
  const std::string p384 = "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE" + std::string(128, 'A');
  const std::string rejected[] = {
      "",
      "not base64!",
      line.substr(0, 120),
      line + "AAAA",
      p384,
      "-----BEGIN PUBLIC KEY-----\n" + line + "\n",  // no end line
      line.substr(0, 60) + " " + line.substr(60),    // broken inside
  };
  for (const std::string& text : rejected) {
    EXPECT_FALSE(ParseReleaseKey(text, &untouched)) << text;
  }
  EXPECT_EQ(untouched.point[0], 0) << "a refused text leaves the key as it was";
  // A point off the curve is refused where the provider checks points on import (OpenSSL), and
  // verifies nothing where it does not.
  RReleaseKey offKey;
  if (ParseReleaseKey(offCurve, &offKey)) {
    EXPECT_FALSE(Verifies(offKey, "sample", Bytes(kSampleSignature)));
  }
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotWhole) {
  for (const std::string& bytes :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob"),
        std::string("\0\xff\x10", 3)}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(bytes.data(), bytes.size()), &back));
    EXPECT_EQ(back, bytes);
  }
  EXPECT_EQ(Base64Encode("foobar", 6), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fooba", 5), "Zm9vYmE=");
  std::string out = "kept";
  for (const char* bad : {"Zm9", "Zm=v", "Z===", "Zm9v\nYmFy", "Zm9v YmFy", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
  }
  EXPECT_EQ(out, "kept");
}

}  // namespace
