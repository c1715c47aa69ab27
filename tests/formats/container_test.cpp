// DecompressFile against the rule it must follow: a container is accepted exactly when zlib's
// uncompress, tried with output blocks of 1, 2, 4 ... 64 MiB, accepts it, and then the output
// file holds exactly what zlib unpacked.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "formats/container.h"
#include "support/scoped_fault.h"
#include "support/temp_prefix.h"
#include "win/base.h"
#include "win/emu/file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The independent reference: zlib's one-call uncompress with the doubling block sizes.
std::optional<Bytes> ZlibUnpack(const Bytes& packed) {
  // The block starts at 1 MiB and doubles after each Z_BUF_ERROR. 32 MiB is still below 0x3200000
  // (50 MiB), so 64 MiB gets its turn; if that is too small as well the loop ends, after seven
  // tries at most.
  for (uLong capacity = 0x100000;; capacity *= 2) {
    Bytes out(capacity);
    // uncompress reads the room available from size and overwrites it with the bytes produced, so
    // it has to be set again for each try.
    uLongf size = capacity;
    int result = uncompress(out.data(), &size, packed.data(), static_cast<uLong>(packed.size()));
    if (result == Z_OK) {
      out.resize(size);
      return out;
    }
    // Only Z_BUF_ERROR means a larger block could help. Damaged or cut-off input gives another
    // code and is refused at once.
    if (result != Z_BUF_ERROR || capacity > 0x3200000) return std::nullopt;
  }
}

Bytes Deflate(const Bytes& data, int level = 6, int windowBits = 15,
              int strategy = Z_DEFAULT_STRATEGY, const std::string& dictionary = "") {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, strategy), Z_OK);
  if (!dictionary.empty())
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes Text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {
      "update ", "index ",          "crc=",  "\r\n",    "[rmobile]",
      "0x1f ",   "rcomponent.dll ", "size=", "version "};
  std::mt19937 gen(seed);
  Bytes out;
  while (out.size() < size) {
    const char* w = kWords[gen() % 9];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(size);
  return out;
}

// Pseudo-random bytes that deflate can hardly shrink, so the packed stream stays about as large as
// the data.
Bytes Noise(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

class ContainerTest : public rctest::PrefixTest {
 protected:
  std::string Host(const std::string& name) { return m_prefix.DriveC() + name; }
  void Put(const std::string& name, const Bytes& bytes) {
    std::ofstream out(Host(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  std::optional<Bytes> Get(const std::string& name) {
    std::ifstream in(Host(name), std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Unpacks C:\in.z into C:\out.bin and checks the result against zlib's.
  void ExpectSameAsZlib(const Bytes& packed, const std::string& label) {
    SCOPED_TRACE(label);
    std::filesystem::remove(Host("out.bin"));
    Put("in.z", packed);
    std::optional<Bytes> expected = ZlibUnpack(packed);
    int32_t result = DecompressFile(u"C:\\out.bin", u"C:\\in.z", 0);
    ASSERT_EQ(result, expected ? 1 : 0);
    if (expected) {
      std::optional<Bytes> written = Get("out.bin");
      ASSERT_TRUE(written);
      EXPECT_TRUE(*written == *expected) << "output differs";
    } else {
      EXPECT_FALSE(Get("out.bin")) << "a refused container left an output file";
    }
  }
};

TEST_F(ContainerTest, ValidStreamsOfManySizesAndEncoders) {
  struct Payload {
    const char* name;
    Bytes data;
  };
  // The text sizes straddle the reference's first block: 0xFFFFF and 0x100000 bytes fit in 1 MiB,
  // 0x100001 needs the 2 MiB try and 3 MiB the 4 MiB one.
  const Payload payloads[] = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"text 1 MiB - 1", Text(0xFFFFF, 1)},
      {"text exactly 1 MiB", Text(0x100000, 2)},
      {"text 1 MiB + 1", Text(0x100001, 3)},
      {"text 3 MiB", Text(3 << 20, 4)},
      {"noise 300 KiB", Noise(300 << 10, 5)},
  };
  for (const Payload& p : payloads) {
    ExpectSameAsZlib(Deflate(p.data, 0), std::string(p.name) + " stored");
    ExpectSameAsZlib(Deflate(p.data, 1), std::string(p.name) + " level 1");
    ExpectSameAsZlib(Deflate(p.data, 9), std::string(p.name) + " level 9");
  }
  Bytes text = Text(200 << 10, 6);
  ExpectSameAsZlib(Deflate(text, 6, 9), "window 512");
  ExpectSameAsZlib(Deflate(text, 6, 15, Z_HUFFMAN_ONLY), "huffman only");
  ExpectSameAsZlib(Deflate(text, 6, 15, Z_RLE), "rle");
  ExpectSameAsZlib(Deflate(text, 6, 15, Z_FIXED), "fixed codes");
  ExpectSameAsZlib(Deflate(text, 6, 15, Z_FILTERED), "filtered");
}

TEST_F(ContainerTest, DamagedTruncatedTrailingAndDictionaryStreams) {
  Bytes data = Text(600 << 10, 7);
  Bytes good = Deflate(data, 6);
  const size_t n = good.size();

  // One damaged byte: in the header, the first block header, the data, the Adler-32.
  for (size_t at : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, n / 2, n - 6, n - 4, n - 1}) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      Bytes bad = good;
      // XOR with a non-zero mask always changes the byte, here its lowest bit, its highest bit or
      // all eight.
      bad[at] ^= flip;
      ExpectSameAsZlib(bad, "damaged at " + std::to_string(at) + " ^" + std::to_string(flip));
    }
  }
  // Cut off anywhere: header, data, inside and just before the Adler-32.
  for (size_t keep : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, n / 3, n - 5, n - 4, n - 1}) {
    ExpectSameAsZlib(Bytes(good.begin(), good.begin() + static_cast<long>(keep)),
                     "truncated to " + std::to_string(keep));
  }
  // Bytes after the stream: garbage, zeros, a second stream.
  for (const Bytes& tail : {Bytes{0xDE, 0xAD}, Bytes(4096, 0), Deflate(Text(100, 8))}) {
    Bytes longer = good;
    longer.insert(longer.end(), tail.begin(), tail.end());
    // uncompress stops at the end of the first stream, so the reference accepts these and returns
    // the first stream's data alone.
    ExpectSameAsZlib(longer, "trailing " + std::to_string(tail.size()));
  }
  // A stream that needs a preset dictionary, and header fields zlib refuses.
  ExpectSameAsZlib(Deflate(data, 6, 15, Z_DEFAULT_STRATEGY, "index rcomponent.dll"), "dictionary");
  Bytes bigWindow = good;
  bigWindow[0] = 0x88;  // CINFO 8: a 64 KiB window
  // The two header bytes, read as a big-endian number, must be a multiple of 31. For example
  // 0x889C leaves 4, so 0x9C becomes 0x98. Without this the stream would be refused for its header
  // check and the window size never reached.
  bigWindow[1] = static_cast<uint8_t>(bigWindow[1] - (((bigWindow[0] << 8) | bigWindow[1]) % 31));
  ExpectSameAsZlib(bigWindow, "window too large");
  Bytes method = good;
  method[0] = 0x79;  // CM 9
  // The same repair, so that the method itself is what gets refused: 0x799C leaves 8, and 0x9C
  // becomes 0x94.
  method[1] = static_cast<uint8_t>(method[1] - (((method[0] << 8) | method[1]) % 31));
  ExpectSameAsZlib(method, "method 9");
}

TEST_F(ContainerTest, OutputUpTo64MiBAndNoMore) {
  ExpectSameAsZlib(Deflate(Bytes(kMaxUnpackedSize, 0), 9), "exactly 64 MiB");
  ExpectSameAsZlib(Deflate(Bytes(kMaxUnpackedSize + 1, 0), 9), "64 MiB + 1");

  const struct {
    uint32_t hint;
    uint64_t limit;
  } hints[] = {{0, 64u << 20},
               {1u << 20, 64u << 20},
               {3u << 20, 96u << 20},
               {30u << 20, 60u << 20},
               {51u << 20, 51u << 20}};
  for (const auto& h : hints) EXPECT_EQ(UnpackedSizeLimit(h.hint), h.limit) << h.hint;
}

TEST_F(ContainerTest, AContainerLargerThanTheLargestIsRefusedUnread) {
  // 64 MiB stored without compression still fit.
  ExpectSameAsZlib(Deflate(Noise(kMaxUnpackedSize, 11), 0), "64 MiB stored");
  // A small stream with trailing bytes that take it past the largest container: zlib would
  // take it, the container rule does not.
  Bytes padded = Deflate(Text(5000, 12));
  // One byte over the limit is refused; the same buffer cut to exactly kMaxContainerSize is
  // accepted below, so the limit is inclusive.
  padded.resize(kMaxContainerSize + 1, 0);
  Put("in.z", padded);
  EXPECT_EQ(DecompressFile(u"C:\\out.bin", u"C:\\in.z", 0), 0);
  std::unique_ptr<uint8_t[]> out;
  size_t size = 0;
  EXPECT_FALSE(UnpackContainer(padded.data(), padded.size(), 0, &out, &size));
  padded.resize(kMaxContainerSize);
  EXPECT_TRUE(UnpackContainer(padded.data(), padded.size(), 0, &out, &size));
  // The size reported is that of the unpacked text; the padding does not count.
  EXPECT_EQ(size, 5000u);
}

TEST_F(ContainerTest, ARequiredSizeMustBeMetExactly) {
  const Bytes text = Text(3 << 20, 13);
  const Bytes packed = Deflate(text);
  Put("in.z", packed);
  struct Case {
    uint64_t required;
    bool accepted;
  };
  for (const Case& c : {Case{30, false}, Case{text.size() - 1, false}, Case{text.size() + 1, false},
                        Case{uint64_t{1} << 40, false}, Case{text.size(), true}}) {
    SCOPED_TRACE(c.required);
    std::filesystem::remove(Host("out.bin"));
    EXPECT_EQ(DecompressFile(u"C:\\out.bin", u"C:\\in.z", 0, c.required), c.accepted ? 1 : 0);
    EXPECT_EQ(Get("out.bin") == text, c.accepted);
    std::unique_ptr<uint8_t[]> out;
    size_t size = 0;
    EXPECT_EQ(UnpackContainer(packed.data(), packed.size(), 0, &out, &size, c.required),
              c.accepted);
  }
  // An empty output, required as such.
  const Bytes empty = Deflate({});
  std::unique_ptr<uint8_t[]> out;
  size_t size = 7;
  EXPECT_TRUE(UnpackContainer(empty.data(), empty.size(), 0, &out, &size, 0));
  EXPECT_EQ(size, 0u);
}

TEST_F(ContainerTest, ReplacesAnExistingOutput) {
  // The old file is much longer than the new 10 bytes, so any remainder of it would show in the
  // comparison.
  Put("out.bin", Bytes(10000, 'x'));
  Put("in.z", Deflate(Text(10, 9)));
  ASSERT_EQ(DecompressFile(u"C:\\out.bin", u"C:\\in.z", 0), 1);
  EXPECT_EQ(*Get("out.bin"), Text(10, 9));
}

TEST_F(ContainerTest, FailuresOfTheFilesAround) {
  Put("in.z", Deflate(Text(5000, 10)));
  // Exists but has no bytes, a separate case from the missing file.
  Put("empty.z", {});
  EXPECT_EQ(DecompressFile(nullptr, u"C:\\in.z", 0), 0);
  EXPECT_EQ(DecompressFile(u"C:\\out.bin", nullptr, 0), 0);
  EXPECT_EQ(DecompressFile(u"C:\\out.bin", u"C:\\missing.z", 0), 0);
  EXPECT_EQ(DecompressFile(u"C:\\out.bin", u"C:\\empty.z", 0), 0);
  EXPECT_EQ(DecompressFile(u"C:\\no\\such\\folder\\out.bin", u"C:\\in.z", 0), 0);

  // A disk that fills during the write: the result is 0 (the partial file is the caller's).
  {
    // The fault is confined to this block, since the next call must write successfully.
    rctest::ScopedFault full(win::FileOp::kWrite, win::ERROR_DISK_FULL);
    EXPECT_EQ(DecompressFile(u"C:\\out.bin", u"C:\\in.z", 0), 0);
  }

  // A reader that does not share writing keeps the output from being created.
  ASSERT_EQ(DecompressFile(u"C:\\out.bin", u"C:\\in.z", 0), 1);
  // OPEN_EXISTING needs the output that the call above has just produced.
  win::HANDLE reader = win::CreateFileW(u"C:\\out.bin", win::GENERIC_READ, win::FILE_SHARE_READ,
                                        nullptr, win::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(DecompressFile(u"C:\\out.bin", u"C:\\in.z", 0), 0);
  win::CloseHandle(reader);
}

}  // namespace
