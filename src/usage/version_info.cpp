#include "usage/version_info.h"

#include <cstdio>
#include <vector>

#include "util/path_util.h"
#include "win/holder.h"
#include "win/profile.h"
#include "win/registry.h"
#include "win/version.h"

namespace {

std::u16string Widen(const char* text) {
  std::u16string out;
  for (const char* p = text; *p != '\0'; ++p) out += static_cast<char16_t>(*p);
  return out;
}

std::u16string FormatVersionParts(win::DWORD ms, win::DWORD ls, int parts) {
  char text[64];
  if (parts == 4) {
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(ms >> 16),
                  static_cast<int>(ms & 0xFFFF), static_cast<int>(ls >> 16),
                  static_cast<int>(ls & 0xFFFF));
  } else {
    std::snprintf(text, sizeof text, "%d.%d.%d.", static_cast<int>(ms >> 16),
                  static_cast<int>(ms & 0xFFFF), static_cast<int>(ls >> 16));
  }
  return Widen(text);
}

// The key "v" of section "info" of an index file (up to 259 characters); empty when the file
// or the key is missing.
std::u16string ReadIndexVersion(const std::u16string& file) {
  char16_t value[win::MAX_PATH] = {};
  win::GetPrivateProfileStringW(u"info", u"v", u"", value, win::MAX_PATH, file.c_str());
  return std::u16string(value);
}

}  // namespace

bool ReadFixedFileVersion(const std::u16string& path, win::DWORD* versionMS,
                          win::DWORD* versionLS) {
  win::DWORD handle = 0;
  win::DWORD size = win::GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return false;
  std::vector<unsigned char> block(size);
  if (!win::GetFileVersionInfoW(path.c_str(), handle, size, block.data())) return false;
  void* root = nullptr;
  win::UINT rootLength = 0;
  if (!win::VerQueryValueW(block.data(), u"\\", &root, &rootLength) || root == nullptr ||
      rootLength == 0) {
    return false;
  }
  const auto* info = static_cast<const win::VS_FIXEDFILEINFO*>(root);
  *versionMS = info->dwFileVersionMS;
  *versionLS = info->dwFileVersionLS;
  return true;
}

std::u16string GetFileVersionText(const std::u16string& path) {
  win::DWORD ms = 0;
  win::DWORD ls = 0;
  if (!ReadFixedFileVersion(path, &ms, &ls)) return std::u16string();
  return FormatVersionParts(ms, ls, 4);
}

std::u16string GetProductVersionText() {
  std::u16string folder = GetInstallPath();
  win::DWORD ms = 0;
  win::DWORD ls = 0;
  if (!ReadFixedFileVersion(folder + u"pdrver.dll", &ms, &ls)) ms = ls = 0;

  std::u16string indexVersion =
      ReadIndexVersion(folder + u"rtool_update\\rdownload\\index.txt.old");
  if (indexVersion.empty()) {
    indexVersion = ReadIndexVersion(folder + u"rtool_update\\rdownload\\index.txt");
  }
  if (indexVersion.empty()) return FormatVersionParts(ms, ls, 4);
  if (indexVersion.size() > 6) indexVersion = indexVersion.substr(indexVersion.size() - 6);
  return FormatVersionParts(ms, ls, 3) + indexVersion;
}

bool ReadInstallPathValue(std::u16string* text, win::DWORD* type, win::DWORD* size) {
  win::ScopedKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kProductKey, 0, win::KEY_READ, key.Receive()) !=
      win::ERROR_SUCCESS) {
    return false;
  }
  char16_t value[win::MAX_PATH + 1] = {};  // one spare character keeps it terminated
  *type = win::REG_NONE;
  *size = win::MAX_PATH * sizeof(char16_t);
  win::LONG status = win::RegQueryValueExW(key.Get(), kInstallPathValue, nullptr, type,
                                           reinterpret_cast<win::BYTE*>(value), size);
  if (status != win::ERROR_SUCCESS) return false;
  *text = value;
  return true;
}

std::u16string GetInstallPath() {
  std::u16string folder;
  win::DWORD type = 0;
  win::DWORD size = 0;
  if (!ReadInstallPathValue(&folder, &type, &size) ||
      (type != win::REG_SZ && type != win::REG_EXPAND_SZ)) {
    return std::u16string();
  }
  EnsureTrailingSeparator(folder);
  return folder;
}
