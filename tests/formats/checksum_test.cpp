// CRC-32 and MD5 of buffers and files, and their text forms, against zlib's crc32 and
// OpenSSL's MD5 as independent references.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "formats/checksum.h"
#include "support/scoped_fault.h"
#include "support/temp_prefix.h"
#include "win/emu/file.h"
#include "win/text.h"

namespace {

// The low byte of each generator output is kept. The sequence of std::mt19937 is fixed by the
// standard, so the same size and seed give the same bytes on every run and a failing size can be
// reproduced.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

// An empty vector may hand zlib a null pointer; crc32 then returns its initial value, which is 0
// as well. The cast to uInt limits this helper to sizes that fit that type.
uint32_t ZlibCrc(const std::vector<uint8_t>& bytes) {
  return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::string HexMd5(const void* data, size_t size) {
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(data, size, digest, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // Each byte becomes two lower-case digits, high half first: 0x9F gives index 9 and index 15, so
  // "9f". The 16 bytes make 32 characters.
  for (unsigned char b : digest) text += {kHex[b >> 4], kHex[b & 15]};
  return text;
}

TEST(Crc32, KnownAnswers) {
  struct Case {
    const char* text;
    uint32_t crc;
  } const cases[] = {
      {"", 0},
      {"a", 0xE8B7BE43},
      {"123456789", 0xCBF43926},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
  };
  for (const Case& c : cases) {
    size_t n = std::char_traits<char>::length(c.text);
    EXPECT_EQ(Crc32Update(0, c.text, n), c.crc) << c.text;
    EXPECT_EQ(BufferCrc32(0, c.text, n), c.crc) << c.text;
  }
}

// Sizes around the 8-byte main loop and the 153,600-byte slices; every split of a buffer,
// continued, gives the CRC of the whole.
TEST(Crc32, AgreesWithZlibAcrossSlicesAndSplits) {
  // The last size, 1,048,576, is six full slices of 153,600 bytes plus 126,976 more. Size 0 must
  // stay out of this list, because size - 1 below would wrap around.
  const size_t sizes[] = {1,
                          7,
                          8,
                          9,
                          4095,
                          kCrcBlockSize - 1,
                          kCrcBlockSize,
                          kCrcBlockSize + 1,
                          2 * kCrcBlockSize + 5,
                          1 << 20};
  for (size_t size : sizes) {
    auto bytes = RandomBytes(size, static_cast<uint32_t>(size));
    uint32_t expected = ZlibCrc(bytes);
    EXPECT_EQ(Crc32Update(0, bytes.data(), size), expected) << size;
    EXPECT_EQ(BufferCrc32(0, bytes.data(), size), expected) << size;
    // For size 9 the cuts are 0, 1, 3, 8 and 9. Cuts 0 and size leave one side empty, so an empty
    // part must pass the running value through unchanged. Small sizes repeat some cuts, which does
    // no harm.
    for (size_t cut : {size_t{0}, size_t{1}, size / 3, size - 1, size}) {
      // The head comes from one function and is continued by the other, so the running value has
      // to mean the same in both.
      uint32_t head = Crc32Update(0, bytes.data(), cut);
      EXPECT_EQ(BufferCrc32(head, bytes.data() + cut, size - cut), expected) << size << "@" << cut;
    }
  }
}

TEST(Crc32, EmptyKeepsTheRunningValueAndNullGivesZero) {
  uint8_t byte = 0x5A;
  EXPECT_EQ(Crc32Update(0x12345678, &byte, 0), 0x12345678u);
  EXPECT_EQ(BufferCrc32(0x12345678, &byte, 0), 0x12345678u);
  // A null buffer with a nonzero length discards the running value and gives 0, unlike the empty
  // buffer above, which keeps it.
  EXPECT_EQ(Crc32Update(0x12345678, nullptr, 10), 0u);
  EXPECT_EQ(BufferCrc32(0x12345678, nullptr, 10), 0u);
}

// The item form is unpadded decimal, the container form eight lower-case hex digits padded with
// zeros. The last two values exceed the signed 32-bit range, so a signed conversion would show up
// as a negative number.
TEST(TextForms, CrcAndMd5) {
  struct Case {
    uint32_t crc;
    const char16_t* item;
    const char16_t* container;
  } const cases[] = {
      {0, u"0", u"00000000"},
      {7, u"7", u"00000007"},
      {0xABCDEF, u"11259375", u"00abcdef"},
      {0xCBF43926, u"3421780262", u"cbf43926"},
      {0xFFFFFFFF, u"4294967295", u"ffffffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ItemCrcText(c.crc), c.item);
    EXPECT_EQ(ContainerCrcText(c.crc), c.container);
  }
  EXPECT_EQ(BufferMd5Text("abc", 3), u"900150983cd24fb0d6963f7d28e17f72");
  // Null with size 0 counts as empty input and gives the MD5 of no bytes.
  EXPECT_EQ(BufferMd5Text(nullptr, 0), u"d41d8cd98f00b204e9800998ecf8427e");
}

class FileChecksumTest : public rctest::PrefixTest {
 protected:
  // Writes bytes to C:\<name> and returns its Windows path.
  std::u16string Put(const std::string& name, const std::vector<uint8_t>& bytes) {
    // The stream is local, so its destructor flushes and closes the file before the caller opens
    // the returned path. Writing a name again replaces its earlier content.
    std::ofstream out(m_prefix.DriveC() + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return u"C:\\" + win::Utf8ToUtf16(name);
  }
};

TEST_F(FileChecksumTest, FileCrcEqualsTheCrcOfItsBytes) {
  const size_t sizes[] = {
      0, 2, kCrcBlockSize - 1, kCrcBlockSize, kCrcBlockSize + 1, 3 * kCrcBlockSize + 7};
  for (size_t size : sizes) {
    auto bytes = RandomBytes(size, 99 + static_cast<uint32_t>(size));
    std::u16string path = Put("f" + std::to_string(size) + ".bin", bytes);
    // Starting from 1 shows that the output is really written: an empty file must turn it into 0.
    uint32_t crc = 1;
    ASSERT_EQ(FileCrc32(path.c_str(), &crc), 1) << size;
    EXPECT_EQ(crc, ZlibCrc(bytes)) << size;
  }
  uint32_t crc = 1;
  ASSERT_EQ(FileCrc32(Put("empty.bin", {}).c_str(), &crc), 1);
  EXPECT_EQ(ItemCrcText(crc), u"0");
  EXPECT_EQ(ContainerCrcText(crc), u"00000000");
}

// With the size known, the read that would deliver nothing is left out where a short read
// shows the end; the CRC is that of every byte, also of bytes past a size stated too small.
TEST_F(FileChecksumTest, HandleCrcOfAKnownSizeSkipsTheEmptyRead) {
  struct Case {
    size_t size;
    uint64_t stated;
    int reads;
  };
  // A full block does not show the end, so exactly one block needs a second read, while one byte
  // more ends with a short second read. The last row states 5 bytes for a file of three blocks and
  // 7 bytes; all four reads must still happen.
  const Case cases[] = {
      {0, 0, 1},
      {2, 2, 1},
      {kCrcBlockSize - 1, kCrcBlockSize - 1, 1},
      {kCrcBlockSize, kCrcBlockSize, 2},
      {kCrcBlockSize + 1, kCrcBlockSize + 1, 2},
      {3 * kCrcBlockSize + 7, 3 * kCrcBlockSize + 7, 4},
      {3 * kCrcBlockSize + 7, 5, 4},
  };
  for (const Case& c : cases) {
    auto bytes = RandomBytes(c.size, 7 + static_cast<uint32_t>(c.size));
    std::u16string path = Put("k" + std::to_string(c.size) + ".bin", bytes);
    win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ,
                                        nullptr, win::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, win::INVALID_HANDLE_VALUE);
    int reads = 0;
    uint32_t crc = 1;
    {
      // Returning ERROR_SUCCESS lets the operation go on, so this hook only counts. It lives in
      // its own block, after the open and before the close, and is gone before the counts are
      // compared.
      rctest::ScopedFault count([&](win::FileOp op, const std::u16string&) -> win::DWORD {
        if (op == win::FileOp::kRead) ++reads;
        return win::ERROR_SUCCESS;
      });
      EXPECT_EQ(HandleCrc32OfSize(file, c.stated, &crc), 1) << c.size;
    }
    // The handle stays the caller's to close. The check inside the block is an EXPECT, so a
    // failure there still reaches this line.
    win::CloseHandle(file);
    EXPECT_EQ(crc, ZlibCrc(bytes)) << c.size << " stated " << c.stated;
    EXPECT_EQ(reads, c.reads) << c.size << " stated " << c.stated;
  }
}

TEST_F(FileChecksumTest, UnreadableFilesGiveZeroAndLeaveTheOutputs) {
  std::u16string path = Put("data.bin", RandomBytes(1000, 5));
  // Both outputs hold recognisable values that must survive the failing calls up to the
  // comparisons below.
  uint32_t crc = 77;
  std::u16string text = u"unchanged";
  EXPECT_EQ(FileCrc32(u"C:\\missing.bin", &crc), 0);
  EXPECT_EQ(FileMd5Text(u"C:\\missing.bin", u"missing.bin", &text), 0);
  EXPECT_EQ(FileCrc32(u"C:\\", &crc), 0);

  // Another writer that does not share reading keeps the file from being opened.
  win::HANDLE writer = win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr,
                                        win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(FileCrc32(path.c_str(), &crc), 0);
  EXPECT_EQ(FileMd5Text(path.c_str(), u"data.bin", &text), 0);
  win::CloseHandle(writer);

  EXPECT_EQ(crc, 77u);
  EXPECT_EQ(text, u"unchanged");
  EXPECT_EQ(FileCrc32(nullptr, &crc), 0);
  // The writer is closed by now, so this 0 comes from the null output and not from a sharing
  // conflict.
  EXPECT_EQ(FileCrc32(path.c_str(), nullptr), 0);
  EXPECT_EQ(FileMd5Text(path.c_str(), nullptr, &text), 0);
}

// A read that fails after some blocks were read is a failure, not the CRC of what was read.
TEST_F(FileChecksumTest, ReadFailingPartWayGivesZero) {
  std::u16string path = Put("big.bin", RandomBytes(3 * 153600 + 17, 9));
  // The file has 3 * 153,600 + 17 bytes, which takes four reads. The cases fail the first read,
  // one in the middle and the last, which would deliver only the 17 remaining bytes.
  for (int failAt : {1, 2, 4}) {
    int reads = 0;
    // The predicate counts every read and is true only for the chosen one, so a retry or a further
    // read would push the count past failAt.
    rctest::ScopedFault fault(
        win::FileOp::kRead, [&](const std::u16string&) { return ++reads == failAt; },
        win::ERROR_READ_FAULT);
    uint32_t crc = 77;
    EXPECT_EQ(FileCrc32(path.c_str(), &crc), 0) << "read " << failAt << " fails";
    EXPECT_EQ(crc, 77u);
    EXPECT_EQ(reads, failAt) << "no read after the failing one";
  }
  // With the faults out of scope the same file succeeds, which ties the failures above to the
  // injected error.
  uint32_t crc = 0;
  EXPECT_EQ(FileCrc32(path.c_str(), &crc), 1);
}

// The named-file MD5 is the MD5 of the lower-cased text (file MD5 text + name) in the ANSI code
// page, over as many bytes as the text has characters.
TEST_F(FileChecksumTest, NamedFileMd5) {
  std::vector<uint8_t> content = RandomBytes(3 * kMd5BlockSize + 11, 8);
  std::u16string path = Put("index.txt", content);
  std::string fileMd5 = HexMd5(content.data(), content.size());

  std::u16string text;
  ASSERT_EQ(FileMd5Text(path.c_str(), u"index.txt", &text), 1);
  // Two hashes are nested: the 32 hex digits of the content's MD5 are joined to the name, and
  // those 41 characters are hashed again.
  std::string named = fileMd5 + "index.txt";
  EXPECT_EQ(win::Utf16ToUtf8(text), HexMd5(named.data(), named.size()));

  std::u16string upper, other;
  ASSERT_EQ(FileMd5Text(path.c_str(), u"INDEX.TXT", &upper), 1);
  ASSERT_EQ(FileMd5Text(path.c_str(), u"index.dat", &other), 1);
  // Upper and lower case of a name give the same result, while a different extension changes it.
  EXPECT_EQ(upper, text);
  EXPECT_NE(other, text);

  // Two characters of code page 936 take two bytes each: 38 characters, 40 bytes, 38 hashed.
  std::u16string chinese;
  ASSERT_EQ(FileMd5Text(path.c_str(), u"\u7D22\u5F15.txt", &chinese), 1);
  // The 32 digits, two Chinese characters and ".txt" make 38 characters but 40 bytes. Hashing 38
  // bytes drops the final "xt", so the hashed text ends in ".t". Converting the whole byte string
  // instead would change the result for such names.
  std::string gbk = fileMd5 + "\xCB\xF7\xD2\xFD.txt";
  EXPECT_EQ(win::Utf16ToUtf8(chinese), HexMd5(gbk.data(), 38));

  std::u16string empty;
  // An empty file is no failure: the MD5 of no bytes is joined to the name and hashed as usual.
  ASSERT_EQ(FileMd5Text(Put("e", {}).c_str(), u"e", &empty), 1);
  std::string emptyNamed = HexMd5("", 0) + "e";
  EXPECT_EQ(win::Utf16ToUtf8(empty), HexMd5(emptyNamed.data(), emptyNamed.size()));
}

}  // namespace
