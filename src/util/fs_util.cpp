#include "util/fs_util.h"

#include <cstring>
#include <memory>
#include <vector>

#include "util/path_util.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/security.h"
#include "win/sysinfo.h"

namespace {

constexpr uint32_t kMaxWholeFile = 0x200000;

// Releases what the security functions hand out, also when memory runs out on the way.
struct RLocalFree {
  void operator()(void* block) const { win::LocalFree(block); }
};
struct RSidFree {
  void operator()(void* sid) const { win::FreeSid(sid); }
};
constexpr win::ACCESS_MASK kUsersReadExecute = 0x001200A9;

bool Exists(const std::u16string& path) {
  return win::GetFileAttributesW(path.c_str()) != win::INVALID_FILE_ATTRIBUTES;
}

bool CreatedOrThere(const std::u16string& path) {
  return win::CreateDirectoryW(path.c_str(), nullptr) ||
         win::GetLastError() == win::ERROR_ALREADY_EXISTS;
}

}  // namespace

int CreateDirectoryTree(const char16_t* path) {
  if (!path) return 0;
  std::u16string text(path);
  size_t from = 3;
  while (from < text.size()) {
    size_t pos = text.find(u'\\', from);
    if (pos == std::u16string::npos) break;
    std::u16string prefix = text.substr(0, pos + 1);
    if (!Exists(prefix)) {
      if (!win::CreateDirectoryW(prefix.c_str(), nullptr)) return 0;
      GrantUsersReadExecute(prefix.c_str());
    }
    from = pos + 1;
  }
  return 1;
}

int GrantUsersReadExecute(const char16_t* folder) {
  win::OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (win::GetVersionExW(&version) && version.dwMajorVersion <= 5) return 1;

  win::PACL dacl = nullptr;
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  if (win::GetNamedSecurityInfoW(folder, win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, &dacl, nullptr, &sd) != win::ERROR_SUCCESS) {
    return 0;
  }
  const std::unique_ptr<void, RLocalFree> heldDescriptor(sd);
  int result = 0;
  win::PSID users = nullptr;
  win::ACL_SIZE_INFORMATION size{};
  if (dacl && win::GetAclInformation(dacl, &size, sizeof size, win::AclSizeInformation) &&
      win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 2,
                                    win::SECURITY_BUILTIN_DOMAIN_RID, win::DOMAIN_ALIAS_RID_USERS,
                                    0, 0, 0, 0, 0, 0, &users)) {
    const std::unique_ptr<void, RSidFree> heldUsers(users);
    // The old entries in their order, then the new one.
    win::DWORD length = size.AclBytesInUse + 8 + win::GetLengthSid(users);
    std::vector<win::BYTE> block((length + 3) & ~3u);
    std::memcpy(block.data(), dacl, size.AclBytesInUse);
    auto* acl = reinterpret_cast<win::PACL>(block.data());
    acl->AclSize = static_cast<win::WORD>(block.size());
    bool built = block.size() <= 0xFFFC;
    if (built && win::AddAccessAllowedAceEx(acl, win::ACL_REVISION, 0, kUsersReadExecute, users)) {
      std::u16string name(folder);
      result = win::SetNamedSecurityInfoW(name.data(), win::SE_FILE_OBJECT,
                                          win::DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                                          nullptr) == win::ERROR_SUCCESS;
    }
  }
  return result;
}

int CreateDirectoryRecursive(const char16_t* folder) {
  if (!folder) return 0;
  std::u16string path(folder);
  if (Exists(path)) return 1;
  if (CreatedOrThere(path)) return 1;
  std::u16string parent = path;
  StripLastComponent(parent);
  if (parent.empty() || !CreateDirectoryRecursive(parent.c_str())) return 0;
  return CreatedOrThere(path) ? 1 : 0;
}

int ReadWholeFile(const char16_t* path, std::unique_ptr<char[]>& buffer, uint32_t& size) {
  const win::ScopedHandle file(win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ,
                                                nullptr, win::OPEN_EXISTING,
                                                win::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return 0;
  int result = 0;
  win::LARGE_INTEGER length{};
  if (win::GetFileSizeEx(file.Get(), &length) && length.QuadPart >= 0 &&
      length.QuadPart <= kMaxWholeFile) {
    uint32_t n = static_cast<uint32_t>(length.QuadPart);
    std::unique_ptr<char[]> data(new (std::nothrow) char[n + 2]);
    win::DWORD read = 0;
    if (data && win::ReadFile(file.Get(), data.get(), n, &read, nullptr) && read == n) {
      data[n] = 0;
      data[n + 1] = 0;
      buffer = std::move(data);
      size = n;
      result = 1;
    }
  }
  return result;
}

bool FileIdentity::IsFolder() const { return (attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0; }

int GetFileIdentity(const std::u16string& path, FileIdentity* identity) {
  const win::ScopedHandle file(win::CreateFileW(
      path.c_str(), 0, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
      nullptr, win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.Valid()) return 0;
  win::BY_HANDLE_FILE_INFORMATION info{};
  if (!win::GetFileInformationByHandle(file.Get(), &info)) return 0;
  identity->volume = info.dwVolumeSerialNumber;
  identity->indexHigh = info.nFileIndexHigh;
  identity->indexLow = info.nFileIndexLow;
  identity->attributes = info.dwFileAttributes;
  return 1;
}
