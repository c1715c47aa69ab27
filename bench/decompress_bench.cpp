// DecompressFile on a 20 MiB container (41 MiB unpacked) against libdeflate inflating
// into a buffer of the exact size, in memory and file to file; zlib's uncompress with the
// doubling output blocks is shown as well. A second, 2 MiB container (4 MiB unpacked) shows the
// case where the allocator hands the exact-size peer a recycled block.
#include <libdeflate.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formats/container.h"
#include "peer_ratio.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/text.h"

namespace {

// Program-like content: runs of text, repeated structures and random bytes, compressing about
// two to one.
std::vector<uint8_t> Content(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  static const char* const kWords[] = {"GetProcAddress", "rcomponent",       "\x00\x00\x00\x00",
                                       "update",         "\x8B\x45\x08\x89", "index",
                                       "LoadLibraryW",   "\xFF\x15"};
  std::vector<uint8_t> out;
  out.reserve(size);
  while (out.size() < size) {
    uint32_t r = gen();
    if (r % 4 == 0) {
      for (int i = 0; i < 12; ++i) out.push_back(static_cast<uint8_t>(gen()));
    } else {
      const char* w = kWords[r % 8];
      size_t n = (r % 8 == 2) ? 4 : std::char_traits<char>::length(w);
      out.insert(out.end(), w, w + (n ? n : 4));
    }
  }
  out.resize(size);
  return out;
}

struct Case {
  std::u16string input;   // Windows path of the container
  std::u16string output;  // where it is unpacked
  std::vector<uint8_t> packed;
  size_t unpackedSize = 0;
};

Case MakeCase(const std::string& name, size_t unpackedSize) {
  Case c;
  std::vector<uint8_t> data = Content(unpackedSize, 11);
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  c.packed.resize(size);
  compress2(c.packed.data(), &size, data.data(), static_cast<uLong>(data.size()), 9);
  c.packed.resize(size);
  c.unpackedSize = data.size();
  std::string dir = rcbench::Prefix().DriveC();
  std::ofstream(dir + name + ".z", std::ios::binary)
      .write(reinterpret_cast<const char*>(c.packed.data()), static_cast<std::streamsize>(size));
  c.input = u"C:\\" + win::Utf8ToUtf16(name) + u".z";
  c.output = u"C:\\" + win::Utf8ToUtf16(name) + u".out";
  return c;
}

const Case& Large() {
  static Case c = MakeCase("large", 41u << 20);
  return c;
}
const Case& Small() {
  static Case c = MakeCase("small", 4u << 20);
  return c;
}

void BM_UnpackContainer(benchmark::State& state, const Case& (*which)()) {
  const Case& c = which();
  state.counters["container_MiB"] = static_cast<double>(c.packed.size()) / (1 << 20);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out;
    size_t size = 0;
    if (!UnpackContainer(c.packed.data(), c.packed.size(), 0, &out, &size))
      state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.unpackedSize));
}

// The peer knows the unpacked size and inflates into a block of exactly that size.
void BM_LibdeflateExact(benchmark::State& state, const Case& (*which)()) {
  const Case& c = which();
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[c.unpackedSize]);
    size_t size = 0;
    if (libdeflate_zlib_decompress(d, c.packed.data(), c.packed.size(), out.get(), c.unpackedSize,
                                   &size) != LIBDEFLATE_SUCCESS)
      state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.get());
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.unpackedSize));
}

// zlib's uncompress into blocks of 1, 2, 4 ... MiB, inflating again from the start each time.
void BM_ZlibDoubling(benchmark::State& state, const Case& (*which)()) {
  const Case& c = which();
  for (auto _ : state) {
    for (uLong capacity = 0x100000;; capacity *= 2) {
      std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
      uLongf size = capacity;
      int r = uncompress(out.get(), &size, c.packed.data(), static_cast<uLong>(c.packed.size()));
      if (r != Z_BUF_ERROR) break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.unpackedSize));
}

void BM_DecompressFile(benchmark::State& state, const Case& (*which)()) {
  const Case& c = which();
  for (auto _ : state) {
    if (!DecompressFile(c.output.c_str(), c.input.c_str(), 0)) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.unpackedSize));
}

// The same file work with the peer's inflation: read the container whole, inflate into a
// block of the exact size, write the output in one call.
void BM_LibdeflateExactFile(benchmark::State& state, const Case& (*which)()) {
  const Case& c = which();
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> packed(new uint8_t[c.packed.size()]);
    win::DWORD got = 0;
    {
      win::ScopedHandle in(win::CreateFileW(c.input.c_str(), win::GENERIC_READ,
                                            win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0,
                                            nullptr));
      win::ReadFile(in.Get(), packed.get(), static_cast<win::DWORD>(c.packed.size()), &got,
                    nullptr);
    }
    std::unique_ptr<uint8_t[]> out(new uint8_t[c.unpackedSize]);
    size_t size = 0;
    libdeflate_zlib_decompress(d, packed.get(), got, out.get(), c.unpackedSize, &size);
    packed.reset();
    win::ScopedHandle file(win::CreateFileW(c.output.c_str(), win::GENERIC_WRITE,
                                            win::FILE_SHARE_READ, nullptr, win::CREATE_ALWAYS, 0,
                                            nullptr));
    win::DWORD written = 0;
    win::WriteFile(file.Get(), out.get(), static_cast<win::DWORD>(size), &written, nullptr);
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.unpackedSize));
}

BENCHMARK_CAPTURE(BM_LibdeflateExact, large, Large)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnpackContainer, large, Large)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibDoubling, large, Large)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibdeflateExactFile, large, Large)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecompressFile, large, Large)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibdeflateExact, small, Small)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnpackContainer, small, Small)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibdeflateExactFile, small, Small)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecompressFile, small, Small)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return rcbench::RunWithRatios(
      argc, argv,
      {{"BM_UnpackContainer/large/real_time", "BM_LibdeflateExact/large/real_time",
        "20 MiB container, inflation in memory, against libdeflate"},
       {"BM_DecompressFile/large/real_time", "BM_LibdeflateExactFile/large/real_time",
        "20 MiB container, file to file, against libdeflate"},
       {"BM_DecompressFile/large/real_time", "BM_ZlibDoubling/large/real_time",
        "20 MiB container, file to file, against zlib doubling in memory"},
       {"BM_UnpackContainer/small/real_time", "BM_LibdeflateExact/small/real_time",
        "2 MiB container, inflation in memory, against libdeflate"},
       {"BM_DecompressFile/small/real_time", "BM_LibdeflateExactFile/small/real_time",
        "2 MiB container, file to file, against libdeflate"}});
}
