#include "util/reg_key.h"

#include <cstring>

using namespace win;

namespace {

// 1 when rc tells that key received an open key, else 0 with key emptied: what a failed call
// leaves in its out parameter is no key, dropped and never closed.
int Held(LONG rc, ScopedKey& key) {
  if (rc != ERROR_SUCCESS) key.Release();
  return key.Valid() ? 1 : 0;
}

}  // namespace

int RRegKey::Open(HKEY root, const char16_t* subKey) {
  return Held(RegOpenKeyW(root, subKey, m_key.Receive()), m_key);
}

int RRegKey::Create(HKEY root, const char16_t* subKey) {
  return Held(RegCreateKeyExW(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, m_key.Receive(), nullptr),
              m_key);
}

void RRegKey::Close() { m_key.Reset(); }

int RRegKey::ReadString(const char16_t* valueName, std::u16string& value) const {
  if (!m_key.Valid()) return 0;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(m_key.Get(), valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return 0;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return 0;
  value.clear();
  std::u16string buffer(size / 2 + 1, u'\0');
  DWORD capacity = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
  if (RegQueryValueExW(m_key.Get(), valueName, nullptr, nullptr,
                       reinterpret_cast<BYTE*>(buffer.data()), &capacity) != ERROR_SUCCESS)
    return 0;
  buffer[size / 2] = u'\0';
  value.assign(buffer.c_str());
  return 1;
}

int RRegKey::WriteString(const char16_t* valueName, const char16_t* text) {
  if (!m_key.Valid()) return 0;
  DWORD bytes =
      static_cast<DWORD>((std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t));
  return RegSetValueExW(m_key.Get(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        bytes) == ERROR_SUCCESS
             ? 1
             : 0;
}

LONG DeleteKeyTree(HKEY root, const char16_t* subKey) {
  ScopedKey key;
  LONG rc = RegOpenKeyExW(root, subKey, 0, KEY_ALL_ACCESS, key.Receive());
  if (!Held(rc, key)) return rc;
  for (;;) {
    char16_t name[512];
    DWORD length = 512;
    if (RegEnumKeyExW(key.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      key.Reset();
      return RegDeleteKeyW(root, subKey);
    }
    rc = DeleteKeyTree(key.Get(), name);
    if (rc != ERROR_SUCCESS) return rc;
  }
}
