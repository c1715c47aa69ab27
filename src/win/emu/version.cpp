#include "win/version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "win/emu/prefix.h"
#include "win/emu/scoped.h"
#include "win/text.h"

namespace win {

namespace {

constexpr uint16_t kRtVersion = 16;
constexpr size_t kMaxBlock = 0xFFFF;  // a version block's length is a 16-bit field
constexpr char16_t kRootKey[] = u"VS_VERSION_INFO";

enum class Outcome { kOk, kNoVersion, kDamaged };

// Bounded little- or big-endian reads from an open file; every read outside the file fails.
class FileBytes {
 public:
  FileBytes(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
  uint64_t Size() const { return m_size; }
  void SetBigEndian(bool big) { m_big = big; }

  bool Read(uint64_t offset, void* dst, size_t n) const {
    if (offset > m_size || n > m_size - offset) return false;
    auto* out = static_cast<char*>(dst);
    while (n > 0) {
      ssize_t got = ::pread(m_fd, out, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  bool U16(uint64_t offset, uint16_t* v) const { return Number(offset, 2, v); }
  bool U32(uint64_t offset, uint32_t* v) const { return Number(offset, 4, v); }
  bool U64(uint64_t offset, uint64_t* v) const { return Number(offset, 8, v); }

 private:
  template <class T>
  bool Number(uint64_t offset, size_t n, T* v) const {
    unsigned char b[8];
    if (!Read(offset, b, n)) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value |= uint64_t{b[m_big ? n - 1 - i : i]} << (8 * i);
    *v = static_cast<T>(value);
    return true;
  }

  int m_fd;
  uint64_t m_size;
  bool m_big = false;
};

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe16(std::vector<unsigned char>* out, size_t at, uint16_t v) {
  (*out)[at] = static_cast<unsigned char>(v);
  (*out)[at + 1] = static_cast<unsigned char>(v >> 8);
}
size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

// One node of a version block: wLength, wValueLength, wType, a terminated UTF-16 key, padding,
// the value, padding, the children. All offsets are from the start of the block.
struct Node {
  size_t begin = 0, end = 0;
  std::u16string key;
  size_t valueOffset = 0, valueBytes = 0;
  uint16_t valueLength = 0;  // as stored: characters for text values, bytes otherwise
  bool valueCut = false;     // the node ends before its value does
  size_t childrenOffset = 0;
};

// Parses the node at offset within the first limit bytes of block.
bool ParseNode(const unsigned char* block, size_t limit, size_t offset, Node* node) {
  if (offset + 6 > limit) return false;
  uint16_t length = Le16(block + offset);
  if (length < 6 || offset + length > limit) return false;
  node->begin = offset;
  node->end = offset + length;
  node->valueLength = Le16(block + offset + 2);
  bool text = Le16(block + offset + 4) == 1;
  node->key.clear();
  size_t p = offset + 6;
  for (;; p += 2) {
    if (p + 2 > node->end) return false;
    char16_t c = Le16(block + p);
    if (c == 0) break;
    node->key.push_back(c);
  }
  node->valueOffset = std::min(Align4(p + 2), node->end);
  size_t bytes = text ? size_t{node->valueLength} * 2 : node->valueLength;
  node->valueBytes = std::min(bytes, node->end - node->valueOffset);
  node->valueCut = node->valueBytes < bytes;
  node->childrenOffset = std::min(Align4(node->valueOffset + node->valueBytes), node->end);
  return true;
}

// Checks that bytes hold a version block rooted at VS_VERSION_INFO and cuts it to its length.
Outcome CheckBlock(std::vector<unsigned char>* bytes) {
  Node root;
  if (!ParseNode(bytes->data(), bytes->size(), 0, &root) || root.key != kRootKey)
    return Outcome::kDamaged;
  bytes->resize(root.end);
  return Outcome::kOk;
}

// The version block of a PE32 or PE32+ file: its RT_VERSION resource (first name, first
// language).
Outcome ReadPeVersion(const FileBytes& f, std::vector<unsigned char>* block) {
  uint32_t peOffset = 0, signature = 0;
  if (!f.U32(0x3C, &peOffset) || !f.U32(peOffset, &signature) || signature != 0x00004550)
    return Outcome::kNoVersion;  // a DOS program or another MZ format: no PE resources
  uint64_t coff = uint64_t{peOffset} + 4;
  uint16_t sectionCount = 0, optionalSize = 0, magic = 0;
  if (!f.U16(coff + 2, &sectionCount) || !f.U16(coff + 16, &optionalSize)) return Outcome::kDamaged;
  uint64_t optional = coff + 20;
  if (!f.U16(optional, &magic)) return Outcome::kDamaged;
  uint64_t rvaCountAt = 0, directoriesAt = 0;
  if (magic == 0x10B) {
    rvaCountAt = 92;
    directoriesAt = 96;
  } else if (magic == 0x20B) {
    rvaCountAt = 108;
    directoriesAt = 112;
  } else {
    return Outcome::kDamaged;
  }
  uint32_t rvaCount = 0;
  if (!f.U32(optional + rvaCountAt, &rvaCount)) return Outcome::kDamaged;
  if (rvaCount < 3) return Outcome::kNoVersion;  // no resource directory entry
  if (directoriesAt + 3 * 8 > optionalSize) return Outcome::kDamaged;
  uint32_t resourceRva = 0, resourceSize = 0;
  if (!f.U32(optional + directoriesAt + 16, &resourceRva) ||
      !f.U32(optional + directoriesAt + 20, &resourceSize)) {
    return Outcome::kDamaged;
  }
  if (resourceRva == 0) return Outcome::kNoVersion;

  struct Section {
    uint32_t va, virtualSize, rawSize, rawOffset;
  };
  std::vector<Section> sections;
  uint64_t table = optional + optionalSize;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    Section s{};
    uint64_t at = table + uint64_t{i} * 40;
    if (!f.U32(at + 8, &s.virtualSize) || !f.U32(at + 12, &s.va) || !f.U32(at + 16, &s.rawSize) ||
        !f.U32(at + 20, &s.rawOffset)) {
      return Outcome::kDamaged;
    }
    sections.push_back(s);
  }
  // The file offset of [rva, rva + length) when a section's file data holds all of it.
  auto fileOffset = [&](uint64_t rva, uint64_t length, uint64_t* offset) {
    for (const Section& s : sections) {
      if (rva < s.va) continue;
      uint64_t into = rva - s.va;
      if (into + length > s.rawSize) continue;
      *offset = uint64_t{s.rawOffset} + into;
      return *offset + length <= f.Size();
    }
    return false;
  };

  uint64_t resourceBase = 0;
  if (!fileOffset(resourceRva, 16, &resourceBase)) return Outcome::kDamaged;
  // An entry of the directory at offset (from the resource base): its name or id, and where
  // it points. Returns false for a directory that does not fit in the file.
  struct Entry {
    uint32_t name, target;
  };
  auto readDirectory = [&](uint32_t offset, std::vector<Entry>* entries) {
    uint16_t named = 0, ids = 0;
    uint64_t at = resourceBase + offset;
    if (!f.U16(at + 12, &named) || !f.U16(at + 14, &ids)) return false;
    entries->clear();
    for (uint32_t i = 0; i < uint32_t{named} + ids; ++i) {
      Entry e{};
      if (!f.U32(at + 16 + uint64_t{i} * 8, &e.name) ||
          !f.U32(at + 20 + uint64_t{i} * 8, &e.target))
        return false;
      entries->push_back(e);
    }
    return true;
  };
  constexpr uint32_t kSubdirectory = 0x80000000;

  std::vector<Entry> entries;
  if (!readDirectory(0, &entries)) return Outcome::kDamaged;
  const Entry* type = nullptr;
  for (const Entry& e : entries)
    if (e.name == kRtVersion) type = &e;
  if (!type) return Outcome::kNoVersion;
  // Type, name and language: exactly three levels, so a directory that points back at itself
  // or at an ancestor ends the walk instead of looping.
  uint32_t target = type->target;
  for (int level = 0; level < 2; ++level) {
    if (!(target & kSubdirectory)) return Outcome::kDamaged;
    if (!readDirectory(target & ~kSubdirectory, &entries) || entries.empty())
      return Outcome::kDamaged;
    target = entries.front().target;
  }
  if (target & kSubdirectory) return Outcome::kDamaged;
  uint32_t dataRva = 0, dataSize = 0;
  if (!f.U32(resourceBase + target, &dataRva) || !f.U32(resourceBase + target + 4, &dataSize))
    return Outcome::kDamaged;
  if (dataSize < 6) return Outcome::kDamaged;
  uint64_t length = std::min<uint64_t>(dataSize, kMaxBlock);
  uint64_t dataOffset = 0;
  if (!fileOffset(dataRva, length, &dataOffset)) return Outcome::kDamaged;
  block->resize(static_cast<size_t>(length));
  if (!f.Read(dataOffset, block->data(), block->size())) return Outcome::kDamaged;
  return CheckBlock(block);
}

// A version block of our own shape around a fixed file information.
std::vector<unsigned char> MakeBlock(const VS_FIXEDFILEINFO& info) {
  constexpr size_t keyBytes = sizeof kRootKey;  // with the terminator
  size_t valueAt = Align4(6 + keyBytes);
  std::vector<unsigned char> block(valueAt + sizeof info, 0);
  PutLe16(&block, 0, static_cast<uint16_t>(block.size()));
  PutLe16(&block, 2, sizeof info);
  PutLe16(&block, 4, 0);
  for (size_t i = 0; kRootKey[i]; ++i) PutLe16(&block, 6 + 2 * i, kRootKey[i]);
  std::memcpy(block.data() + valueAt, &info, sizeof info);
  return block;
}

// The version of one of our ELF files, from its "rcversion" note (see version_note.cmake).
Outcome ReadElfVersion(FileBytes& f, std::vector<unsigned char>* block) {
  unsigned char ident[16];
  if (!f.Read(0, ident, sizeof ident)) return Outcome::kNoVersion;
  bool is64 = ident[4] == 2;
  if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2))
    return Outcome::kNoVersion;
  f.SetBigEndian(ident[5] == 2);
  auto word = [&](uint64_t at, uint64_t* v) {
    if (is64) return f.U64(at, v);
    uint32_t small = 0;
    if (!f.U32(at, &small)) return false;
    *v = small;
    return true;
  };
  uint16_t fileType = 0, phSize = 0, phCount = 0, shSize = 0, shCount = 0;
  uint64_t phOffset = 0, shOffset = 0;
  if (!f.U16(16, &fileType) || !word(is64 ? 32 : 28, &phOffset) ||
      !word(is64 ? 40 : 32, &shOffset) || !f.U16(is64 ? 54 : 42, &phSize) ||
      !f.U16(is64 ? 56 : 44, &phCount) || !f.U16(is64 ? 58 : 46, &shSize) ||
      !f.U16(is64 ? 60 : 48, &shCount)) {
    return Outcome::kNoVersion;
  }
  // Note areas: PT_NOTE segments and SHT_NOTE sections, as (offset, size, alignment).
  struct Area {
    uint64_t offset, size, align;
  };
  std::vector<Area> areas;
  bool hasInterpreter = false;
  for (uint16_t i = 0; phOffset && i < phCount; ++i) {
    uint64_t at = phOffset + uint64_t{i} * phSize;
    uint32_t type = 0;
    Area a{};
    if (!f.U32(at, &type)) break;
    if (type == 3) hasInterpreter = true;  // PT_INTERP: a program, not a library
    if (type != 4) continue;
    if (!word(at + (is64 ? 8 : 4), &a.offset) || !word(at + (is64 ? 32 : 16), &a.size) ||
        !word(at + (is64 ? 48 : 28), &a.align)) {
      break;
    }
    areas.push_back(a);
  }
  for (uint16_t i = 0; shOffset && i < shCount; ++i) {
    uint64_t at = shOffset + uint64_t{i} * shSize;
    uint32_t type = 0;
    Area a{};
    if (!f.U32(at + 4, &type)) break;
    if (type != 7) continue;
    if (!word(at + (is64 ? 24 : 16), &a.offset) || !word(at + (is64 ? 32 : 20), &a.size) ||
        !word(at + (is64 ? 48 : 32), &a.align)) {
      break;
    }
    areas.push_back(a);
  }
  for (const Area& area : areas) {
    uint64_t align = area.align == 8 ? 8 : 4;
    if (area.offset > f.Size() || area.size > f.Size() - area.offset) continue;
    uint64_t p = area.offset, end = area.offset + area.size;
    while (p + 12 <= end) {
      uint32_t nameSize = 0, descSize = 0, type = 0;
      if (!f.U32(p, &nameSize) || !f.U32(p + 4, &descSize) || !f.U32(p + 8, &type)) break;
      uint64_t nameAt = p + 12;
      uint64_t descAt = nameAt + ((uint64_t{nameSize} + align - 1) & ~(align - 1));
      uint64_t next = descAt + ((uint64_t{descSize} + align - 1) & ~(align - 1));
      if (next > end) break;
      char name[10];
      if (nameSize == sizeof name && descSize == 16 && type == 1 &&
          f.Read(nameAt, name, sizeof name) && std::memcmp(name, "rcversion", sizeof name) == 0) {
        uint32_t v[4];
        for (int i = 0; i < 4; ++i)
          if (!f.U32(descAt + 4 * i, &v[i])) return Outcome::kDamaged;
        VS_FIXEDFILEINFO info{};
        info.dwSignature = VS_FFI_SIGNATURE;
        info.dwStrucVersion = VS_FFI_STRUCVERSION;
        info.dwFileVersionMS = (v[0] & 0xFFFF) << 16 | (v[1] & 0xFFFF);
        info.dwFileVersionLS = (v[2] & 0xFFFF) << 16 | (v[3] & 0xFFFF);
        info.dwProductVersionMS = info.dwFileVersionMS;
        info.dwProductVersionLS = info.dwFileVersionLS;
        info.dwFileFlagsMask = 0x3F;
        info.dwFileOS = VOS_NT_WINDOWS32;
        info.dwFileType = fileType == 2 || hasInterpreter ? VFT_APP : VFT_DLL;
        *block = MakeBlock(info);
        return Outcome::kOk;
      }
      p = next;
    }
  }
  return Outcome::kNoVersion;
}

DWORD OpenError(int err, const std::string& hostPath) {
  if (err == EACCES || err == EPERM) return ERROR_ACCESS_DENIED;
  if (err == ENOENT) {
    size_t slash = hostPath.find_last_of('/');
    struct stat st {};
    std::string parent = slash == std::string::npos ? "." : hostPath.substr(0, slash ? slash : 1);
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                   : ERROR_PATH_NOT_FOUND;
  }
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return ERROR_ACCESS_DENIED;
}

// The version block of a file; false with the last error set when it has none.
bool ReadVersionBlock(LPCWSTR fileName, std::vector<unsigned char>* block) {
  std::string hostPath;
  DWORD error = ERROR_SUCCESS;
  if (!fileName || !WindowsToHostPath(fileName, &hostPath, &error)) {
    SetLastError(fileName ? error : ERROR_INVALID_PARAMETER);
    return false;
  }
  // Non-blocking, so that a named pipe or device cannot hold the caller.
  detail::ScopedFd fd(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    SetLastError(OpenError(errno, hostPath));
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd.Close();
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  FileBytes f(fd.get(), static_cast<uint64_t>(st.st_size));
  unsigned char magic[4] = {};
  Outcome outcome = Outcome::kNoVersion;
  if (f.Read(0, magic, 4)) {
    if (magic[0] == 'M' && magic[1] == 'Z') {
      outcome = ReadPeVersion(f, block);
    } else if (std::memcmp(magic,
                           "\x7f"
                           "ELF",
                           4) == 0) {
      outcome = ReadElfVersion(f, block);
    }
  }
  fd.Close();
  if (outcome == Outcome::kOk) return true;
  SetLastError(outcome == Outcome::kNoVersion ? ERROR_RESOURCE_TYPE_NOT_FOUND
                                              : ERROR_RESOURCE_DATA_NOT_FOUND);
  return false;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle) {
  if (handle) *handle = 0;
  std::vector<unsigned char> block;
  if (!ReadVersionBlock(fileName, &block)) return 0;
  return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD size, LPVOID data) {
  if (!data || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<unsigned char> block;
  if (!ReadVersionBlock(fileName, &block)) return FALSE;
  if (size < 6) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  size_t n = std::min<size_t>(size, block.size());
  // A cut copy says so in its length, so that VerQueryValueW stays inside it.
  if (n < block.size()) PutLe16(&block, 0, static_cast<uint16_t>(n));
  std::memcpy(data, block.data(), n);
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
  if (length) *length = 0;
  if (!block || !subBlock || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* bytes = static_cast<const unsigned char*>(block);
  size_t limit = Le16(bytes);
  Node node;
  if (!ParseNode(bytes, limit, 0, &node)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  std::u16string_view path(subBlock);
  size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == u'\\' || path[pos] == u'/') {
      ++pos;
      continue;
    }
    size_t cut = path.find_first_of(u"\\/", pos);
    if (cut == std::u16string_view::npos) cut = path.size();
    std::u16string_view want = path.substr(pos, cut - pos);
    pos = cut;
    bool found = false;
    for (size_t child = node.childrenOffset; child < node.end;) {
      Node next;
      if (!ParseNode(bytes, node.end, child, &next)) break;
      if (EqualsNoCase(next.key, want)) {
        node = next;
        found = true;
        break;
      }
      child = Align4(next.end);
    }
    if (!found) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return FALSE;
    }
  }
  if (node.valueBytes == 0 || node.valueCut) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *buffer = const_cast<unsigned char*>(bytes + node.valueOffset);
  if (length) *length = node.valueLength;
  return TRUE;
}

}  // namespace win
