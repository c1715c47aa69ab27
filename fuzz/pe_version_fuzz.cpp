// Fuzzes the version resources of files: GetFileVersionInfoSizeW and GetFileVersionInfoW on a
// file, then VerQueryValueW on the block for the fixed information, the translations and the
// string values of each. The first input byte chooses what the rest is: odd, the whole file (a
// PE32 or PE32+ image, an ELF file, anything); even, a version block, put into a minimal PE32
// image here so that most inputs reach the block's parser. Checks that the size and the copy
// agree, and that every value found lies inside the copy, also in a copy cut short.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "win/version.h"

namespace {

void Put16(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// A PE32 image with one section, ".rsrc" at RVA 0x1000 (file offset 0x200), holding a resource
// tree of one RT_VERSION resource (name 1, language 0x409) whose data is block.
std::vector<uint8_t> PeAround(const uint8_t* block, size_t size) {
  constexpr size_t kPe = 0x40, kOptional = kPe + 24, kSection = kOptional + 0xE0, kRsrc = 0x200;
  constexpr uint32_t kRva = 0x1000, kBlock = 0x58;
  std::vector<uint8_t> b(kRsrc + kBlock, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(&b, 0x3C, kPe);
  Put32(&b, kPe, 0x00004550);
  Put16(&b, kPe + 4, 0x14C);      // i386
  Put16(&b, kPe + 6, 1);          // one section
  Put16(&b, kPe + 20, 0xE0);      // optional header size
  Put16(&b, kOptional, 0x10B);    // PE32
  Put32(&b, kOptional + 92, 16);  // data directories
  const auto rsrcSize = static_cast<uint32_t>(kBlock + size);
  Put32(&b, kOptional + 96 + 16, kRva);
  Put32(&b, kOptional + 96 + 20, rsrcSize);
  std::memcpy(&b[kSection], ".rsrc", 5);
  Put32(&b, kSection + 8, rsrcSize);
  Put32(&b, kSection + 12, kRva);
  Put32(&b, kSection + 16, rsrcSize);
  Put32(&b, kSection + 20, kRsrc);
  // Type, name and language directories, one entry each, then the data entry.
  Put16(&b, kRsrc + 14, 1);
  Put32(&b, kRsrc + 16, 16);
  Put32(&b, kRsrc + 20, 0x80000018);
  Put16(&b, kRsrc + 0x18 + 14, 1);
  Put32(&b, kRsrc + 0x18 + 16, 1);
  Put32(&b, kRsrc + 0x18 + 20, 0x80000030);
  Put16(&b, kRsrc + 0x30 + 14, 1);
  Put32(&b, kRsrc + 0x30 + 16, 0x409);
  Put32(&b, kRsrc + 0x30 + 20, 0x48);
  Put32(&b, kRsrc + 0x48, kRva + kBlock);
  Put32(&b, kRsrc + 0x48 + 4, static_cast<uint32_t>(size));
  b.insert(b.end(), block, block + size);
  return b;
}

// Queries subBlock and checks that what it finds lies inside the size bytes of block.
bool Query(const std::vector<uint8_t>& block, size_t size, const std::u16string& subBlock,
           const void** value, win::UINT* length, size_t unit) {
  void* found = nullptr;
  win::UINT n = 12345;
  if (!win::VerQueryValueW(block.data(), subBlock.c_str(), &found, &n)) {
    if (n != 0) std::abort();
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(found);
  if (p < block.data() || p + size_t{n} * unit > block.data() + size || n == 0) std::abort();
  *value = found;
  *length = n;
  return true;
}

void QueryAll(const std::vector<uint8_t>& block, size_t size) {
  const void* value = nullptr;
  win::UINT length = 0;
  Query(block, size, u"\\", &value, &length, 1);
  if (!Query(block, size, u"\\VarFileInfo\\Translation", &value, &length, 1)) return;
  const auto* pairs = static_cast<const uint8_t*>(value);
  const win::UINT pairBytes = length;
  for (win::UINT i = 0; i + 4 <= pairBytes && i < 16; i += 4) {
    char name[9];
    std::snprintf(name, sizeof name, "%04x%04x", pairs[i] | (pairs[i + 1] << 8),
                  pairs[i + 2] | (pairs[i + 3] << 8));
    for (const char* key : {"FileVersion", "ProductVersion", "CompanyName"}) {
      std::string path = std::string("\\StringFileInfo\\") + name + "\\" + key;
      Query(block, size, std::u16string(path.begin(), path.end()), &value, &length, 2);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    rcfuzz::WriteInput(data + 1, size - 1);
  } else {
    std::vector<uint8_t> pe = PeAround(data + 1, size - 1);
    rcfuzz::WriteInput(pe.data(), pe.size());
  }
  const char16_t* path = rcfuzz::InputPath().c_str();
  win::DWORD handle = 7;
  const win::DWORD blockSize = win::GetFileVersionInfoSizeW(path, &handle);
  if (handle != 0) std::abort();
  if (blockSize == 0) return 0;
  std::vector<uint8_t> block(blockSize);
  if (!win::GetFileVersionInfoW(path, 0, blockSize, block.data())) std::abort();
  QueryAll(block, blockSize);
  // A copy cut short stays a block that every query keeps inside.
  const win::DWORD cut = blockSize / 2;
  if (cut >= 6) {
    std::vector<uint8_t> shorter(cut);
    if (!win::GetFileVersionInfoW(path, 0, cut, shorter.data())) std::abort();
    QueryAll(shorter, cut);
  }
  return 0;
}
