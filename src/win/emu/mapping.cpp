#include "win/mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "win/emu/security.h"
#include "win/emu/sync_internal.h"

namespace win {

namespace {

constexpr uint64_t kViewAlignment = 65536;
constexpr DWORD kSectionQuery = 0x0001;
constexpr DWORD kSectionMapExecute = 0x0008;

// What the generic rights mean for a mapping.
constexpr GENERIC_MAPPING kSectionMapping = {
    READ_CONTROL | kSectionQuery | FILE_MAP_READ, READ_CONTROL | FILE_MAP_WRITE,
    READ_CONTROL | kSectionMapExecute, FILE_MAP_ALL_ACCESS};

// The bytes of one mapping: an anonymous memory file for an unnamed mapping, the object file
// (after its header page) for a named one. Shared by the mapping's handles and views.
struct Section {
  ~Section() {
    if (!named && fd >= 0) ::close(fd);
  }
  std::shared_ptr<detail::NamedObject> named;
  int fd = -1;
  off_t dataOffset = 0;
  uint64_t size = 0;
  DWORD protect = PAGE_READWRITE;
};

class MappingObject : public HandleObject {
 public:
  MappingObject(std::shared_ptr<Section> section, DWORD access)
      : m_section(std::move(section)), m_access(access) {}
  const std::shared_ptr<Section>& GetSection() const { return m_section; }
  DWORD Access() const { return m_access; }

 private:
  std::shared_ptr<Section> m_section;
  DWORD m_access;
};

struct View {
  size_t length;
  std::shared_ptr<Section> section;  // keeps a named mapping alive while the view exists
};

struct ViewTable {
  std::mutex lock;
  std::map<uintptr_t, View> views;
};

ViewTable& Views() {
  static auto* table = new ViewTable;
  return *table;
}

HANDLE Fail(DWORD code) {
  SetLastError(code);
  return nullptr;
}

struct MappingInit {
  uint64_t size;
  DWORD protect;
  const void* descriptor;
};

DWORD InitMappingHeader(detail::ObjectHeader* header, int fd, const void* context) {
  const auto* init = static_cast<const MappingInit*>(context);
  header->kind = static_cast<uint32_t>(detail::ObjectKind::kMapping);
  header->mappingSize = init->size;
  header->protect = init->protect;
  if (init->descriptor) {
    DWORD code = detail::StoreDescriptor(header, init->descriptor);
    if (code != ERROR_SUCCESS) return code;
  }
  // Every byte is reserved now: a view's writes then never fault for want of space.
  DWORD code = detail::ReserveFileBytes(fd, static_cast<off_t>(detail::kObjectHeaderBytes),
                                        static_cast<off_t>(init->size));
  return code == ERROR_GEN_FAILURE ? ERROR_NOT_ENOUGH_MEMORY : code;
}

std::shared_ptr<Section> NamedSection(std::shared_ptr<detail::NamedObject> named) {
  auto section = std::make_shared<Section>();
  section->fd = named->Fd();
  section->dataOffset = static_cast<off_t>(detail::kObjectHeaderBytes);
  section->size = named->Header()->mappingSize;
  section->protect = named->Header()->protect;
  section->named = std::move(named);
  return section;
}

bool MayOpen(const detail::NamedObject& named, DWORD desired) {
  return AccessCheckForUser(named.Descriptor(), desired, &kSectionMapping);
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD sizeHigh, DWORD sizeLow, LPCWSTR name) {
  if (file != INVALID_HANDLE_VALUE) return Fail(ERROR_NOT_SUPPORTED);
  DWORD page = protect & 0xFF;
  if (page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  if (size == 0) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Section> section;
  bool existed = false;
  if (!name || !*name) {
    section = std::make_shared<Section>();
    section->fd = ::memfd_create("mapping", MFD_CLOEXEC);
    if (section->fd < 0 || ::ftruncate(section->fd, static_cast<off_t>(size)) != 0) {
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    section->size = size;
    section->protect = page;
  } else {
    MappingInit init{size, page, attributes ? attributes->lpSecurityDescriptor : nullptr};
    DWORD code = ERROR_SUCCESS;
    auto named = detail::OpenNamedObject(name, detail::ObjectKind::kMapping, InitMappingHeader,
                                         &init, &existed, &code);
    if (!named) return Fail(code);
    if (existed && !MayOpen(*named, FILE_MAP_ALL_ACCESS)) return Fail(ERROR_ACCESS_DENIED);
    section = NamedSection(std::move(named));
  }
  HANDLE h = NewHandle(std::make_shared<MappingObject>(std::move(section), FILE_MAP_ALL_ACCESS));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL, LPCWSTR name) {
  DWORD granted = 0;
  auto named = detail::OpenNamedForAccess(name, detail::ObjectKind::kMapping, desiredAccess,
                                          kSectionMapping, &granted);
  if (!named) return nullptr;
  HANDLE h = NewHandle(std::make_shared<MappingObject>(NamedSection(std::move(named)), granted));
  SetLastError(ERROR_SUCCESS);
  return h;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes) {
  auto obj = LookupHandleAs<MappingObject>(mapping);
  if (!obj) return nullptr;
  const std::shared_ptr<Section>& section = obj->GetSection();
  const bool copy = (desiredAccess & FILE_MAP_COPY) && !(desiredAccess & FILE_MAP_WRITE);
  const bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
  if (!(desiredAccess & (FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY))) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // A write view needs the write right; a read or copy view either right.
  DWORD have = obj->Access();
  bool allowed =
      write ? (have & FILE_MAP_WRITE) != 0 : (have & (FILE_MAP_READ | FILE_MAP_WRITE)) != 0;
  if (!allowed || (write && section->protect == PAGE_READONLY) ||
      (write && section->protect == PAGE_WRITECOPY)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  if (offset % kViewAlignment) return Fail(ERROR_MAPPED_ALIGNMENT);
  if (offset >= section->size) return Fail(ERROR_ACCESS_DENIED);
  uint64_t length = bytes ? bytes : section->size - offset;
  if (length > section->size - offset) return Fail(ERROR_ACCESS_DENIED);
  int prot = PROT_READ | (write || copy ? PROT_WRITE : 0);
  void* base = ::mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, section->fd,
                      section->dataOffset + static_cast<off_t>(offset));
  if (base == MAP_FAILED) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  try {
    ViewTable& table = Views();
    std::lock_guard<std::mutex> guard(table.lock);
    table.views[reinterpret_cast<uintptr_t>(base)] = View{static_cast<size_t>(length), section};
  } catch (...) {
    // A view the table cannot keep is no view.
    ::munmap(base, length);
    throw;
  }
  SetLastError(ERROR_SUCCESS);
  return base;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
  View view;
  {
    ViewTable& table = Views();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.views.find(reinterpret_cast<uintptr_t>(baseAddress));
    if (it == table.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = std::move(it->second);
    table.views.erase(it);
  }
  ::munmap(const_cast<void*>(baseAddress), view.length);
  return TRUE;  // view.section goes here, outside the table lock
}

}  // namespace win
