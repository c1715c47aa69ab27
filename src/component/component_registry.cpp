#include "component/component_registry.h"

#include <new>
#include <string>

#include "util/exception_barrier.h"
#include "util/path_util.h"
#include "util/reg_key.h"
#include "win/crt.h"
#include "win/holder.h"

namespace {

// Registering, unregistering and counting all build on this exact spelling. Changing it would
// leave existing registrations uncounted and out of reach of UnregisterComponent.
constexpr char16_t kContainerKey[] = u"SOFTWARE\\Velbrook\\pocketdock\\componnent";
// Counts UTF-16 units of the whole text, not files.
constexpr size_t kFileListLimit = 99;

bool IsListSeparator(char16_t c) { return c == u' ' || c == u','; }

// The registry reports memory that ran out as a code; a listing must not take it for a missing
// or empty key.
win::LONG ThrowIfOutOfMemory(win::LONG rc) {
  if (rc == static_cast<win::LONG>(win::ERROR_OUTOFMEMORY) ||
      rc == static_cast<win::LONG>(win::ERROR_NOT_ENOUGH_MEMORY)) {
    throw std::bad_alloc();
  }
  return rc;
}

}  // namespace

std::u16string RComponent::ContainerKey() { return kContainerKey; }

std::u16string RComponent::ComponentKey(int32_t id) {
  std::u16string key = kContainerKey;
  key += u'\\';
  // The digits and the minus sign are plain ASCII, so widening each char is exact: id -5 gives a
  // key ending in "\-5".
  for (char c : std::to_string(id)) key += static_cast<char16_t>(c);
  return key;
}

// For "a.dll, b.dll" the comma stores "a.dll", the space then finds an empty token and stores
// nothing, and the end of the text stores "b.dll". A name containing a space becomes two entries.
std::vector<std::u16string> RComponent::SplitFileList(const std::u16string& text) {
  std::vector<std::u16string> list;
  std::u16string token;
  for (char16_t c : text.substr(0, kFileListLimit)) {
    if (!IsListSeparator(c)) {
      token += c;
    } else if (!token.empty()) {
      list.push_back(token);
      token.clear();
    }
  }
  if (!token.empty()) list.push_back(token);
  return list;
}

// An empty list passes with 0, so callers must reject it beforehand. Mode 0 asks only whether the
// entry exists, not whether it can be read.
int32_t RComponent::CheckFiles(const std::u16string& folder,
                               const std::vector<std::u16string>& list) {
  std::u16string base = folder;
  EnsureTrailingSeparator(base);
  for (const std::u16string& entry : list) {
    if (win::_waccess((base + entry).c_str(), 0) != 0) return -1;
  }
  return 0;
}

std::vector<std::u16string> RComponent::ListSubkeys(win::HKEY root, const std::u16string& path) {
  std::vector<std::u16string> names;
  win::ScopedKey key;
  if (ThrowIfOutOfMemory(win::RegOpenKeyW(root, path.c_str(), key.Receive())) !=
      win::ERROR_SUCCESS) {
    return names;
  }
  win::DWORD count = 0;
  win::DWORD longest = 0;
  if (ThrowIfOutOfMemory(win::RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &count,
                                               &longest, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr)) == win::ERROR_SUCCESS &&
      count > 0) {
    std::u16string buffer(longest + 1, u'\0');
    for (win::DWORD index = 0; index < count; ++index) {
      win::DWORD length = longest + 1;
      if (ThrowIfOutOfMemory(win::RegEnumKeyExW(key.Get(), index, buffer.data(), &length, nullptr,
                                                nullptr, nullptr, nullptr)) == win::ERROR_SUCCESS) {
        names.emplace_back(buffer.data(), length);
      }
    }
  }
  return names;
}

int32_t RComponent::IsComponentPresent(win::HKEY root, const std::u16string& keyPath) {
  RRegKey key;
  if (!key.Open(root, keyPath.c_str())) return 0;
  std::u16string files;
  std::u16string folder;
  key.ReadString(u"ProductFiles", files);
  key.ReadString(u"ProductPath", folder);
  std::vector<std::u16string> list = SplitFileList(files);
  if (list.empty() || folder.empty()) return 0;
  return CheckFiles(folder, list) == 0 ? 1 : 0;
}

int32_t RComponent::RegisterComponent(int32_t id, const char16_t* name, const char16_t* files,
                                      const char16_t* path) noexcept {
  return ExceptionBarrier(RC_COMPONENT_FAILED, [&] {
    // A host that breaks the contract with a null text gets the failure code, not a crash.
    if (!name || !files || !path) return RC_COMPONENT_FAILED;
    std::u16string folder = path;
    NormalizeSeparators(folder);
    std::vector<std::u16string> list = SplitFileList(files);
    if (list.empty()) return RC_COMPONENT_FAILED;
    if (CheckFiles(folder, list) != 0) return RC_COMPONENT_FAILED;
    RRegKey key;
    if (!key.Create(win::HKEY_LOCAL_MACHINE, ComponentKey(id).c_str())) {
      return RC_COMPONENT_FAILED;
    }
    key.WriteString(u"ProductName", name);
    key.WriteString(u"ProductFiles", files);
    key.WriteString(u"ProductPath", folder.c_str());
    return RC_COMPONENT_OK;
  });
}

int32_t RComponent::UnregisterComponent(int32_t id) noexcept {
  return ExceptionBarrier(RC_COMPONENT_FAILED, [id] {
    return DeleteKeyTree(win::HKEY_LOCAL_MACHINE, ComponentKey(id).c_str()) == 0
               ? RC_COMPONENT_OK
               : RC_COMPONENT_FAILED;
  });
}

int32_t RComponent::CountComponents() noexcept {
  return ExceptionBarrier(RC_COMPONENT_FAILED, [] {
    std::u16string container = ContainerKey();
    int32_t count = 0;
    for (const std::u16string& name : ListSubkeys(win::HKEY_LOCAL_MACHINE, container)) {
      // Any subkey name is tried, not only the decimal ones that ComponentKey produces.
      if (IsComponentPresent(win::HKEY_LOCAL_MACHINE, container + u"\\" + name) != 0) ++count;
    }
    return count;
  });
}
