// The named-object store: one file per object under <prefix>/objects/ (see sync_internal.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "win/prefix.h"
#include "win/security.h"
#include "win/sync_internal.h"
#include "win/text.h"

namespace win::detail {

namespace {

// Guards the cache and every open/create/close of a named object in this process; the guard
// file's flock does the same between processes (flock alone would not: threads of one
// process share its lock).
std::mutex& StoreMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Objects this process holds, by file path.
std::map<std::string, std::weak_ptr<NamedObject>>& Cache() {
  static auto* cache = new std::map<std::string, std::weak_ptr<NamedObject>>;
  return *cache;
}

// Holds the prefix-wide guard while it lives. Ok() is false when the store cannot be used.
class StoreGuard {
 public:
  static std::string GuardFile(const std::string& dir) { return dir + "/.guard"; }

  explicit StoreGuard(const std::string& dir) : StoreGuard(dir, GuardFile(dir)) {}
  // Allocates nothing: for a destructor, which keeps both texts from its construction.
  StoreGuard(const std::string& dir, const std::string& guardFile) {
    ::mkdir(dir.c_str(), 0777);
    m_fd = ::open(guardFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0) return;
    while (::flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(m_fd);
        m_fd = -1;
        return;
      }
    }
  }
  ~StoreGuard() {
    if (m_fd >= 0) ::close(m_fd);  // closing drops the lock
  }
  bool Ok() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

std::string ObjectsDir() { return PrefixRoot() + "/objects"; }

// File name of a canonical object name: the namespace, a dot, and the rest of the name with
// every byte outside [A-Za-z0-9{}()_-] of its UTF-8 form written as %XX. Names whose form
// would be too long for a file name are named by a hash instead (the header keeps the name).
std::string FileNameOf(const std::u16string& canonical) {
  size_t slash = canonical.find(u'\\');
  std::string ns = Utf16ToUtf8(canonical.substr(0, slash));
  std::string rest = Utf16ToUtf8(canonical.substr(slash + 1));
  std::string encoded;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : rest) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::strchr("{}()_-", c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  if (encoded.size() > 200) {
    uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
    for (unsigned char c : rest) hash = (hash ^ c) * 0x100000001b3ULL;
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
    encoded = std::string("#") + buf;
  }
  return ns + "." + encoded;
}

ObjectHeader* MapHeader(int fd) {
  void* p = ::mmap(nullptr, kObjectHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<ObjectHeader*>(p);
}

bool LockShared(int fd) {
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// True when no process holds a lock on the file open as fd (a fresh description of it).
bool NobodyHolds(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool SameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool NameMatches(const ObjectHeader* h, const std::u16string& canonical) {
  return h->nameLength == canonical.size() &&
         std::memcmp(h->name, canonical.data(), canonical.size() * sizeof(char16_t)) == 0;
}

// Opens the file of a live object with a fresh description, or returns -1 (removing the file
// of a dead one). REQUIRES: the store guard is held.
int OpenLiveFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  if (NobodyHolds(fd)) {
    ::unlink(path.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

NamedObject::NamedObject(std::string path, int fd, ObjectHeader* header)
    : m_path(std::move(path)),
      m_dir(m_path.substr(0, m_path.rfind('/'))),
      m_guardFile(StoreGuard::GuardFile(m_dir)),
      m_fd(fd),
      m_header(header) {}

// Allocates nothing (the texts were made with the object), so it cannot throw.
NamedObject::~NamedObject() {
  std::lock_guard<std::mutex> lock(StoreMutex());
  {
    StoreGuard guard(m_dir, m_guardFile);
    ::munmap(m_header, kObjectHeaderBytes);
    // With the guard held nobody else can take a lock; if ours converts to exclusive, no other
    // process holds the object and its file goes.
    if (guard.Ok() && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0 && SameFile(m_fd, m_path)) {
      ::unlink(m_path.c_str());
    }
    ::close(m_fd);
  }
  auto it = Cache().find(m_path);
  if (it != Cache().end() && it->second.expired()) Cache().erase(it);
}

const void* NamedObject::Descriptor() const {
  return m_header->descriptorLength ? m_header->descriptor : nullptr;
}

bool ParseObjectName(LPCWSTR name, std::u16string* canonical, DWORD* error) {
  if (!name) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  std::u16string_view text(name, WStrLen(name));
  if (text.size() > MAX_PATH) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  std::u16string_view ns = u"Local";
  for (std::u16string_view prefix : {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")}) {
    if (text.substr(0, prefix.size()) == prefix) {
      ns = prefix.substr(0, prefix.size() - 1);
      text.remove_prefix(prefix.size());
      break;
    }
  }
  if (text.find(u'\\') != std::u16string_view::npos) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  *canonical = std::u16string(ns) + u"\\" + std::u16string(text);
  return true;
}

std::shared_ptr<NamedObject> OpenNamedObject(LPCWSTR name, ObjectKind kind, ObjectInit init,
                                             const void* initContext, bool* existed,
                                             DWORD* error) {
  *existed = false;
  std::u16string canonical;
  if (!ParseObjectName(name, &canonical, error)) return nullptr;
  std::string dir = ObjectsDir();
  std::string path = dir + "/" + FileNameOf(canonical);

  std::shared_ptr<NamedObject> found;  // declared first: released after the mutex
  std::lock_guard<std::mutex> lock(StoreMutex());
  auto cached = Cache().find(path);
  if (cached != Cache().end()) found = cached->second.lock();
  if (!found) {
    StoreGuard guard(dir);
    if (!guard.Ok()) {
      *error = ERROR_GEN_FAILURE;
      return nullptr;
    }
    // The object takes the file; if it cannot be made, nothing of the file stays held (a kept
    // lock would make the name look alive) and a file made here goes.
    auto adopt = [&path](int fd, ObjectHeader* header, bool created) {
      try {
        return std::make_shared<NamedObject>(path, fd, header);
      } catch (...) {
        ::munmap(header, kObjectHeaderBytes);
        if (created) ::unlink(path.c_str());
        ::close(fd);
        throw;
      }
    };
    int fd = OpenLiveFile(path);
    if (fd >= 0) {
      ObjectHeader* header = LockShared(fd) ? MapHeader(fd) : nullptr;
      if (!header) {
        ::close(fd);
        *error = ERROR_GEN_FAILURE;
        return nullptr;
      }
      if (header->magic != kObjectMagic || header->layout != kObjectLayout ||
          !NameMatches(header, canonical)) {
        ::munmap(header, kObjectHeaderBytes);
        ::close(fd);
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
      }
      found = adopt(fd, header, false);
    } else {
      if (!init) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
      }
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        *error = ERROR_GEN_FAILURE;
        return nullptr;
      }
      ::fchmod(fd, 0666);  // any user of the machine may open it; its descriptor decides
      ObjectHeader* header = nullptr;
      if (!LockShared(fd) || ::ftruncate(fd, kObjectHeaderBytes) != 0 ||
          !(header = MapHeader(fd))) {
        ::unlink(path.c_str());
        ::close(fd);
        *error = ERROR_GEN_FAILURE;
        return nullptr;
      }
      DWORD code = init(header, fd, initContext);
      if (code != ERROR_SUCCESS) {
        ::munmap(header, kObjectHeaderBytes);
        ::unlink(path.c_str());
        ::close(fd);
        *error = code;
        return nullptr;
      }
      header->layout = kObjectLayout;
      header->kind = static_cast<uint32_t>(kind);
      header->nameLength = static_cast<uint32_t>(canonical.size());
      std::memcpy(header->name, canonical.data(), canonical.size() * sizeof(char16_t));
      header->magic = kObjectMagic;
      found = adopt(fd, header, true);
      Cache()[path] = found;
      *error = ERROR_SUCCESS;
      return found;
    }
    Cache()[path] = found;
  }
  if (found->Kind() != kind) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  *existed = true;
  *error = ERROR_ALREADY_EXISTS;
  return found;
}

std::shared_ptr<NamedObject> OpenNamedForAccess(LPCWSTR name, ObjectKind kind, DWORD desiredAccess,
                                                const GENERIC_MAPPING& rights, DWORD* granted) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false;
  DWORD code = ERROR_SUCCESS;
  auto named = OpenNamedObject(name, kind, nullptr, nullptr, &existed, &code);
  if (named && !AccessCheckForUser(named->Descriptor(), desiredAccess, &rights)) {
    named.reset();
    code = ERROR_ACCESS_DENIED;
  }
  if (!named) {
    SetLastError(code);
    return nullptr;
  }
  *granted = desiredAccess;
  MapGenericMask(granted, &rights);
  return named;
}

bool PeekNamedObject(LPCWSTR name, HeaderPage* page, DWORD* error) {
  std::u16string canonical;
  if (!ParseObjectName(name, &canonical, error)) return false;
  std::string dir = ObjectsDir();
  std::string path = dir + "/" + FileNameOf(canonical);
  std::lock_guard<std::mutex> lock(StoreMutex());
  auto cached = Cache().find(path);
  if (cached != Cache().end()) {
    if (auto held = cached->second.lock()) {
      std::memcpy(page->bytes, held->Header(), kObjectHeaderBytes);
      return true;
    }
  }
  StoreGuard guard(dir);
  int fd = guard.Ok() ? OpenLiveFile(path) : -1;
  if (fd < 0) {
    *error = guard.Ok() ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE;
    return false;
  }
  bool ok = ::pread(fd, page->bytes, kObjectHeaderBytes, 0) == static_cast<ssize_t>(kObjectHeaderBytes) &&
            page->Get()->magic == kObjectMagic && NameMatches(page->Get(), canonical);
  ::close(fd);
  if (!ok) *error = ERROR_INVALID_HANDLE;
  return ok;
}

DWORD StoreDescriptor(ObjectHeader* header, const void* descriptor) {
  auto* sd = const_cast<void*>(descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!IsValidSecurityDescriptor(sd) || !GetSecurityDescriptorControl(sd, &control, &revision)) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  DWORD length = GetSecurityDescriptorLength(sd);
  if (length == 0) return ERROR_INVALID_SECURITY_DESCR;
  if (length > kMaxDescriptorBytes) return ERROR_NOT_ENOUGH_MEMORY;
  if (control & SE_SELF_RELATIVE) {
    std::memcpy(header->descriptor, sd, length);
  } else if (!MakeSelfRelativeSD(sd, header->descriptor, &length)) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  header->descriptorLength = length;
  return ERROR_SUCCESS;
}

}  // namespace win::detail
