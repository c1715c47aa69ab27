// Version resources: PE32 and PE32+ files written here from the PE format with a version
// resource, damaged and hostile variants of them, our own ELF files with their version note,
// and files without a version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_prefix.h"
#include "win/emu/prefix.h"
#include "win/text.h"
#include "win/version.h"

namespace {

namespace fs = std::filesystem;
using namespace win;

using Bytes = std::vector<uint8_t>;

void Put16(Bytes* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes* b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
void PadTo4(Bytes* b) { b->resize((b->size() + 3) & ~size_t{3}, 0); }

// One node of a version block: length, value length, type, key, value, children.
Bytes VersionNode(const std::u16string& key, const void* value, size_t valueBytes,
                  uint16_t valueLength, uint16_t type, const std::vector<Bytes>& children = {}) {
  Bytes b(6, 0);
  for (char16_t c : key) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  PadTo4(&b);
  const auto* v = static_cast<const uint8_t*>(value);
  b.insert(b.end(), v, v + valueBytes);
  for (const Bytes& child : children) {
    PadTo4(&b);
    b.insert(b.end(), child.begin(), child.end());
  }
  Put16(&b, 0, static_cast<uint16_t>(b.size()));
  Put16(&b, 2, valueLength);
  Put16(&b, 4, type);
  return b;
}

Bytes TextNode(const std::u16string& key, const std::u16string& text) {
  return VersionNode(key, text.c_str(), (text.size() + 1) * 2,
                     static_cast<uint16_t>(text.size() + 1), 1);
}

struct Version4 {
  uint16_t a, b, c, d;
  DWORD Ms() const { return DWORD{a} << 16 | b; }
  DWORD Ls() const { return DWORD{c} << 16 | d; }
};

Bytes VersionBlock(Version4 file, Version4 product, const std::u16string& productText) {
  VS_FIXEDFILEINFO info{};
  info.dwSignature = VS_FFI_SIGNATURE;
  info.dwStrucVersion = VS_FFI_STRUCVERSION;
  info.dwFileVersionMS = file.Ms();
  info.dwFileVersionLS = file.Ls();
  info.dwProductVersionMS = product.Ms();
  info.dwProductVersionLS = product.Ls();
  info.dwFileOS = VOS_NT_WINDOWS32;
  info.dwFileType = VFT_DLL;
  uint32_t translation = 0x04B00409;
  Bytes strings = VersionNode(u"StringFileInfo", nullptr, 0, 0, 1,
                              {VersionNode(u"040904B0", nullptr, 0, 0, 1,
                                           {TextNode(u"FileDescription", u"fixture"),
                                            TextNode(u"ProductVersion", productText)})});
  Bytes vars = VersionNode(u"VarFileInfo", nullptr, 0, 0, 1,
                           {VersionNode(u"Translation", &translation, 4, 4, 0)});
  return VersionNode(u"VS_VERSION_INFO", &info, sizeof info, sizeof info, 0, {strings, vars});
}

// A minimal PE image with one section, ".rsrc", holding a resource tree with one RT_VERSION
// entry (name 1, language 0x409). The version block ends the file, so any cut damages it.
struct PeFile {
  Bytes bytes;
  // Offsets of the fields the damage cases change.
  size_t peOffsetAt = 0x3C, sectionCountAt = 0x46, rvaCountAt = 0, resourceRvaAt = 0,
         rawPointerAt = 0;
  size_t rootIdCountAt = 0, typeIdAt = 0, nameTargetAt = 0, langTargetAt = 0, dataRvaAt = 0,
         dataSizeAt = 0, blockAt = 0;
};

PeFile MakePe(bool pe32plus, const Bytes& block) {
  PeFile pe;
  const size_t optionalSize = pe32plus ? 240 : 224, optional = 0x58,
               sectionTable = optional + optionalSize;
  const size_t raw = 0x200, rva = 0x1000;
  Bytes& b = pe.bytes;
  b.assign(raw + 0x58, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(&b, 0x3C, 0x40);
  std::memcpy(&b[0x40], "PE\0\0", 4);
  Put16(&b, 0x44, pe32plus ? 0x8664 : 0x014C);  // machine
  Put16(&b, 0x46, 1);                           // one section
  Put16(&b, 0x54, static_cast<uint16_t>(optionalSize));
  Put16(&b, 0x56, pe32plus ? 0x2022 : 0x2102);  // a DLL
  Put16(&b, optional, pe32plus ? 0x20B : 0x10B);
  pe.rvaCountAt = optional + (pe32plus ? 108 : 92);
  Put32(&b, pe.rvaCountAt, 16);
  pe.resourceRvaAt = optional + (pe32plus ? 112 : 96) + 2 * 8;
  Put32(&b, pe.resourceRvaAt, rva);
  Put32(&b, pe.resourceRvaAt + 4, static_cast<uint32_t>(0x58 + block.size()));
  std::memcpy(&b[sectionTable], ".rsrc\0\0\0", 8);
  Put32(&b, sectionTable + 8, static_cast<uint32_t>(0x58 + block.size()));  // virtual size
  Put32(&b, sectionTable + 12, rva);
  Put32(&b, sectionTable + 16, static_cast<uint32_t>(0x58 + block.size()));  // raw size
  pe.rawPointerAt = sectionTable + 20;
  Put32(&b, pe.rawPointerAt, raw);
  Put32(&b, sectionTable + 36, 0x40000040);
  // Type directory -> name directory -> language directory -> data entry -> block.
  pe.rootIdCountAt = raw + 14;
  Put16(&b, pe.rootIdCountAt, 1);
  pe.typeIdAt = raw + 0x10;
  Put32(&b, pe.typeIdAt, 16);
  Put32(&b, raw + 0x14, 0x80000018);
  Put16(&b, raw + 0x18 + 14, 1);
  Put32(&b, raw + 0x28, 1);
  pe.nameTargetAt = raw + 0x2C;
  Put32(&b, pe.nameTargetAt, 0x80000030);
  Put16(&b, raw + 0x30 + 14, 1);
  Put32(&b, raw + 0x40, 0x409);
  pe.langTargetAt = raw + 0x44;
  Put32(&b, pe.langTargetAt, 0x48);
  pe.dataRvaAt = raw + 0x48;
  Put32(&b, pe.dataRvaAt, rva + 0x58);
  pe.dataSizeAt = raw + 0x4C;
  Put32(&b, pe.dataSizeAt, static_cast<uint32_t>(block.size()));
  pe.blockAt = raw + 0x58;
  b.insert(b.end(), block.begin(), block.end());
  return pe;
}

class VersionTest : public rctest::PrefixTest {
 protected:
  // Writes bytes to C:\files\<name> and returns its Windows path.
  std::u16string Write(const std::string& name, const Bytes& bytes) {
    fs::create_directories(m_prefix.DriveC() + "files");
    std::ofstream(m_prefix.DriveC() + "files/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return u"C:\\files\\" + Utf8ToUtf16(name);
  }
};

// The fixed information of a file, or false with the last error of the first failing call.
bool ReadFixed(const std::u16string& file, VS_FIXEDFILEINFO* out,
               std::vector<uint8_t>* keep = nullptr) {
  DWORD handle = 1;
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
  EXPECT_EQ(handle, 0u);
  if (size == 0) return false;
  std::vector<uint8_t> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return false;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), u"\\", &value, &length) || length < sizeof *out) return false;
  std::memcpy(out, value, sizeof *out);
  if (keep) *keep = data;
  return true;
}

TEST_F(VersionTest, PeFilesGiveTheirVersions) {
  const Version4 file{2, 1, 3, 4}, product{5, 6, 7, 65535};
  for (bool pe32plus : {false, true}) {
    SCOPED_TRACE(pe32plus ? "PE32+" : "PE32");
    PeFile pe = MakePe(pe32plus, VersionBlock(file, product, u"5.6.7.65535"));
    std::u16string path = Write(pe32plus ? "pdrver64.dll" : "pdrver.dll", pe.bytes);
    VS_FIXEDFILEINFO info{};
    std::vector<uint8_t> data;
    ASSERT_TRUE(ReadFixed(path, &info, &data)) << GetLastError();
    EXPECT_EQ(info.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(info.dwFileVersionMS, file.Ms());
    EXPECT_EQ(info.dwFileVersionLS, file.Ls());
    EXPECT_EQ(info.dwProductVersionMS, product.Ms());
    EXPECT_EQ(info.dwProductVersionLS, product.Ls());

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), u"\\StringFileInfo\\040904b0\\ProductVersion", &value,
                               &length));
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(value)), u"5.6.7.65535");
    EXPECT_EQ(length, 12u);  // characters with the terminator
    ASSERT_TRUE(VerQueryValueW(data.data(), u"\\VarFileInfo\\Translation", &value, &length));
    EXPECT_EQ(length, 4u);
    uint32_t translation = 0;
    std::memcpy(&translation, value, 4);
    EXPECT_EQ(translation, 0x04B00409u);
    EXPECT_FALSE(
        VerQueryValueW(data.data(), u"\\StringFileInfo\\040904b0\\CompanyName", &value, &length));
    EXPECT_EQ(length, 0u);
  }
}

TEST_F(VersionTest, ACutCopyOfTheBlockNeverPointsPastItself) {
  PeFile pe = MakePe(false, VersionBlock({1, 2, 3, 4}, {1, 2, 3, 4}, u"1.2.3.4"));
  std::u16string path = Write("cut.dll", pe.bytes);
  std::vector<uint8_t> data(60, 0xEE);  // the fixed information starts at 40 and needs 52 bytes
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, 60, data.data()));
  void* value = nullptr;
  UINT length = 0;
  EXPECT_FALSE(VerQueryValueW(data.data(), u"\\", &value, &length));
  EXPECT_FALSE(
      VerQueryValueW(data.data(), u"\\StringFileInfo\\040904b0\\ProductVersion", &value, &length));
}

struct Damage {
  const char* label;
  void (*apply)(PeFile*);
  DWORD error;
};

const Damage kDamages[] = {
    {"language entry points back at the root",
     [](PeFile* pe) { Put32(&pe->bytes, pe->langTargetAt, 0x80000000); },
     ERROR_RESOURCE_DATA_NOT_FOUND},
    {"name directory points at itself",
     [](PeFile* pe) { Put32(&pe->bytes, pe->nameTargetAt, 0x80000018); },
     ERROR_RESOURCE_DATA_NOT_FOUND},
    {"huge data size", [](PeFile* pe) { Put32(&pe->bytes, pe->dataSizeAt, 0xFFFFFFFF); },
     ERROR_RESOURCE_DATA_NOT_FOUND},
    {"data outside every section", [](PeFile* pe) { Put32(&pe->bytes, pe->dataRvaAt, 0x7FFFFFF0); },
     ERROR_RESOURCE_DATA_NOT_FOUND},
    {"resource directory outside the file",
     [](PeFile* pe) { Put32(&pe->bytes, pe->resourceRvaAt, 0x90000000); },
     ERROR_RESOURCE_DATA_NOT_FOUND},
    {"section data beyond the end",
     [](PeFile* pe) { Put32(&pe->bytes, pe->rawPointerAt, 0xFFFFFF00); },
     ERROR_RESOURCE_DATA_NOT_FOUND},
    {"huge entry count", [](PeFile* pe) { Put16(&pe->bytes, pe->rootIdCountAt, 0xFFFF); },
     ERROR_RESOURCE_DATA_NOT_FOUND},
    {"huge section count", [](PeFile* pe) { Put16(&pe->bytes, pe->sectionCountAt, 0xFFFF); },
     ERROR_RESOURCE_DATA_NOT_FOUND},
    {"block longer than its data", [](PeFile* pe) { Put16(&pe->bytes, pe->blockAt, 0xFFFF); },
     ERROR_RESOURCE_DATA_NOT_FOUND},
    {"block of another kind", [](PeFile* pe) { pe->bytes[pe->blockAt + 6] = 'X'; },
     ERROR_RESOURCE_DATA_NOT_FOUND},
    {"PE header offset out of range",
     [](PeFile* pe) { Put32(&pe->bytes, pe->peOffsetAt, 0xFFFFFFF0); },
     ERROR_RESOURCE_TYPE_NOT_FOUND},
    {"no resource directory", [](PeFile* pe) { Put32(&pe->bytes, pe->resourceRvaAt, 0); },
     ERROR_RESOURCE_TYPE_NOT_FOUND},
    {"too few data directories", [](PeFile* pe) { Put32(&pe->bytes, pe->rvaCountAt, 2); },
     ERROR_RESOURCE_TYPE_NOT_FOUND},
    {"only an icon resource", [](PeFile* pe) { Put32(&pe->bytes, pe->typeIdAt, 3); },
     ERROR_RESOURCE_TYPE_NOT_FOUND},
};

TEST_F(VersionTest, DamagedAndHostilePeFilesAreRefused) {
  for (bool pe32plus : {false, true}) {
    for (const Damage& d : kDamages) {
      PeFile pe = MakePe(pe32plus, VersionBlock({1, 2, 3, 4}, {1, 2, 3, 4}, u"1.2.3.4"));
      d.apply(&pe);
      std::u16string path = Write("damaged.dll", pe.bytes);
      SetLastError(ERROR_SUCCESS);
      EXPECT_EQ(GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u) << d.label;
      EXPECT_EQ(GetLastError(), d.error) << d.label << (pe32plus ? " (PE32+)" : " (PE32)");
    }
  }
}

TEST_F(VersionTest, EveryTruncationIsRefused) {
  PeFile pe = MakePe(true, VersionBlock({1, 2, 3, 4}, {1, 2, 3, 4}, u"1.2.3.4"));
  for (size_t cut = 0; cut < pe.bytes.size(); ++cut) {
    std::u16string path = Write("truncated.dll", Bytes(pe.bytes.begin(), pe.bytes.begin() + cut));
    ASSERT_EQ(GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u) << "cut at " << cut;
    DWORD error = GetLastError();
    ASSERT_TRUE(error == ERROR_RESOURCE_DATA_NOT_FOUND || error == ERROR_RESOURCE_TYPE_NOT_FOUND)
        << "cut at " << cut << ": " << error;
  }
}

TEST_F(VersionTest, OurElfFilesCarryTheProjectVersion) {
  unsigned parts[4] = {0, 0, 0, 0};
  ASSERT_GE(
      std::sscanf(RC_PROJECT_VERSION, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]),
      1);
  std::u16string winprefix =
      HostToWindowsPath(fs::canonical(rctest::BuildPath("bin/winprefix")).string());
  VS_FIXEDFILEINFO info{};
  ASSERT_TRUE(ReadFixed(winprefix, &info)) << GetLastError();
  EXPECT_EQ(info.dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(info.dwFileVersionMS, parts[0] << 16 | parts[1]);
  EXPECT_EQ(info.dwFileVersionLS, parts[2] << 16 | parts[3]);
  EXPECT_EQ(info.dwProductVersionMS, info.dwFileVersionMS);
  EXPECT_EQ(info.dwFileType, VFT_APP);
}

TEST_F(VersionTest, FilesWithoutVersion) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  fs::create_directories(m_prefix.DriveC() + "files/folder");
  struct Case {
    std::u16string path;
    DWORD error;
  } cases[] = {
      {Write("readme.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}), ERROR_RESOURCE_TYPE_NOT_FOUND},
      {Write("empty.dll", Bytes{}), ERROR_RESOURCE_TYPE_NOT_FOUND},
      {Write("dos.exe", Bytes{'M', 'Z'}), ERROR_RESOURCE_TYPE_NOT_FOUND},
      {HostToWindowsPath(std::string(self, static_cast<size_t>(n))),
       ERROR_RESOURCE_TYPE_NOT_FOUND},  // no note
      {u"C:\\files\\missing.dll", ERROR_FILE_NOT_FOUND},
      {u"C:\\nowhere\\missing.dll", ERROR_PATH_NOT_FOUND},
      {u"C:\\files\\folder", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), nullptr), 0u) << Utf16ToUtf8(c.path);
    EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.path);
    uint8_t data[128];
    EXPECT_FALSE(GetFileVersionInfoW(c.path.c_str(), 0, sizeof data, data));
  }
}

}  // namespace
