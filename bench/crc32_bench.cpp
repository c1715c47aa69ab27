// CRC-32: the system's buffer CRC against the libraries that compute the same value (zlib,
// libdeflate, isa-l) on a large buffer, and FileCrc32 over 2,000 files totalling 256 MiB in the
// page cache against a loop that only reads the same files in 153,600-byte blocks.
#include <isa-l/crc.h>
#include <libdeflate.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "formats/checksum.h"
#include "peer_ratio.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/text.h"

namespace {

constexpr size_t kBufferSize = 64 << 20;
constexpr int kFiles = 2000;
constexpr size_t kTotalFileBytes = 256u << 20;

const std::vector<uint8_t>& Buffer() {
  static std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b(kBufferSize);
    std::mt19937_64 gen(1);
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = gen();
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return b;
  }();
  return buffer;
}

template <class F>
void CrcOfBuffer(benchmark::State& state, F crc) {
  const auto& b = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(crc(b.data(), b.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_BufferCrc32(benchmark::State& state) {
  CrcOfBuffer(state, [](const uint8_t* p, size_t n) { return BufferCrc32(0, p, n); });
}
void BM_ZlibCrc32(benchmark::State& state) {
  CrcOfBuffer(state, [](const uint8_t* p, size_t n) { return crc32(0, p, static_cast<uInt>(n)); });
}
void BM_LibdeflateCrc32(benchmark::State& state) {
  CrcOfBuffer(state, [](const uint8_t* p, size_t n) { return libdeflate_crc32(0, p, n); });
}
void BM_IsalCrc32(benchmark::State& state) {
  CrcOfBuffer(state, [](const uint8_t* p, size_t n) {
    return crc32_gzip_refl(0, const_cast<uint8_t*>(p), n);
  });
}
BENCHMARK(BM_BufferCrc32);
BENCHMARK(BM_ZlibCrc32);
BENCHMARK(BM_LibdeflateCrc32);
BENCHMARK(BM_IsalCrc32);

// 2,000 files of varied sizes summing to 256 MiB, written once and read once so they sit in the
// page cache.
const std::vector<std::u16string>& Files() {
  static std::vector<std::u16string> files = [] {
    std::string dir = rcbench::Prefix().DriveC() + "files/";
    std::filesystem::create_directories(dir);
    std::mt19937 gen(2);
    std::vector<size_t> sizes(kFiles);
    size_t sum = 0;
    for (auto& s : sizes) sum += (s = 1024 + gen() % (255 * 1024));
    std::vector<std::u16string> names;
    const auto& b = Buffer();
    size_t left = kTotalFileBytes;
    for (int i = 0; i < kFiles; ++i) {
      size_t size = i + 1 == kFiles ? left : sizes[i] * kTotalFileBytes / sum;
      left -= size;
      std::string name = "f" + std::to_string(i) + ".bin";
      std::ofstream(dir + name, std::ios::binary)
          .write(reinterpret_cast<const char*>(b.data() + (i * 4096) % (b.size() - size)),
                 static_cast<std::streamsize>(size));
      names.push_back(u"C:\\files\\" + win::Utf8ToUtf16(name));
    }
    return names;
  }();
  return files;
}

void BM_FileCrc32(benchmark::State& state) {
  const auto& files = Files();
  for (auto _ : state) {
    for (const auto& f : files) {
      uint32_t crc = 0;
      benchmark::DoNotOptimize(FileCrc32(f.c_str(), &crc));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalFileBytes));
}

// The peer: the same opens and 153,600-byte reads, without the CRC.
void BM_ReadFilesOnly(benchmark::State& state) {
  const auto& files = Files();
  std::vector<uint8_t> block(kCrcBlockSize);
  for (auto _ : state) {
    for (const auto& f : files) {
      win::ScopedHandle h(win::CreateFileW(f.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ,
                                           nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL,
                                           nullptr));
      win::DWORD got = 0;
      while (win::ReadFile(h.Get(), block.data(), kCrcBlockSize, &got, nullptr) && got > 0)
        benchmark::DoNotOptimize(block[0]);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalFileBytes));
}
BENCHMARK(BM_ReadFilesOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileCrc32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return rcbench::RunWithRatios(
      argc, argv,
      {{"BM_BufferCrc32", "BM_ZlibCrc32", "buffer CRC against zlib's crc32"},
       {"BM_BufferCrc32", "BM_LibdeflateCrc32", "buffer CRC against libdeflate's"},
       {"BM_BufferCrc32", "BM_IsalCrc32", "buffer CRC against isa-l's"},
       {"BM_FileCrc32/real_time", "BM_ReadFilesOnly/real_time",
        "FileCrc32 of 2,000 files (256 MiB) against reading them only"}});
}
