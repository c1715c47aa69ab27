// What a signed release adds to an update's checks: the SHA-256 of every unpacked item (after
// its CRC-32) and of every sub-index, and one signature check of the top index. Measured on a
// large buffer against the CRC-32 and MD5 the update computes anyway, and per signature check;
// the ratios show what the extra digest costs next to the CRC (CRC time / SHA-256 time: 0.25
// means SHA-256 takes four times as long).
#include <random>
#include <string>
#include <vector>

#include "formats/checksum.h"
#include "formats/release_crypto.h"
#include "formats/release_signing.h"
#include "peer_ratio.h"

namespace {

constexpr size_t kBufferSize = 64 << 20;

const std::vector<uint8_t>& Buffer() {
  static std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b(kBufferSize);
    std::mt19937_64 gen(1);
    for (size_t i = 0; i < b.size(); i += 8) {
      const uint64_t v = gen();
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return b;
  }();
  return buffer;
}

template <class F>
void OfBuffer(benchmark::State& state, F digest) {
  const auto& b = Buffer();
  for (auto _ : state) digest(b.data(), b.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_Crc32(benchmark::State& state) {
  OfBuffer(state,
           [](const uint8_t* p, size_t n) { benchmark::DoNotOptimize(BufferCrc32(0, p, n)); });
}
void BM_Md5(benchmark::State& state) {
  OfBuffer(state,
           [](const uint8_t* p, size_t n) { benchmark::DoNotOptimize(BufferMd5Text(p, n)); });
}
void BM_Sha256(benchmark::State& state) {
  OfBuffer(state, [](const uint8_t* p, size_t n) {
    uint8_t digest[kSha256Size];
    benchmark::DoNotOptimize(BufferSha256(p, n, digest));
  });
}

// One top index's check: its digest (a few hundred bytes) and the signature over it.
void BM_VerifyTopIndexSignature(benchmark::State& state) {
  RReleaseSigner signer;
  signer.Generate();
  RReleaseKey key;
  signer.PublicKey(&key);
  const std::string top(600, 'i');
  std::string signature;
  signer.Sign(top.data(), top.size(), &signature);
  for (auto _ : state) {
    if (!VerifyReleaseSignature(key, top.data(), top.size(), signature.data(), signature.size()))
      state.SkipWithError("the signature did not verify");
  }
}

// What reading one key costs (each channel's Init reads the machine's keys).
void BM_ParseReleaseKey(benchmark::State& state) {
  RReleaseSigner signer;
  signer.Generate();
  RReleaseKey key;
  signer.PublicKey(&key);
  const std::string line = ReleaseKeyBase64(key);
  for (auto _ : state) {
    if (!ParseReleaseKey(line, &key)) state.SkipWithError("the key did not read");
  }
}

BENCHMARK(BM_Crc32);
BENCHMARK(BM_Md5);
BENCHMARK(BM_Sha256);
BENCHMARK(BM_VerifyTopIndexSignature)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseReleaseKey)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return rcbench::RunWithRatios(argc, argv,
                                {{"BM_Sha256", "BM_Crc32", "SHA-256 against the CRC-32 it follows"},
                                 {"BM_Sha256", "BM_Md5", "SHA-256 against MD5"}});
}
