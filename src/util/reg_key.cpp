#include "util/reg_key.h"

#include <cstring>

using namespace win;

RRegKey::~RRegKey() { Close(); }

int RRegKey::Open(HKEY root, const char16_t* subKey, bool openExisting) {
  Close();
  LONG rc = openExisting ? RegOpenKeyW(root, subKey, &m_key)
                         : RegCreateKeyExW(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                           nullptr, &m_key, nullptr);
  if (rc != ERROR_SUCCESS) m_key = nullptr;
  return m_key ? 1 : 0;
}

void RRegKey::Close() {
  if (m_key) RegCloseKey(m_key);
  m_key = nullptr;
}

int RRegKey::ReadString(const char16_t* valueName, std::u16string& value) const {
  if (!m_key) return 0;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(m_key, valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return 0;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return 0;
  value.clear();
  std::u16string buffer(size / 2 + 1, u'\0');
  DWORD capacity = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
  if (RegQueryValueExW(m_key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &capacity) !=
      ERROR_SUCCESS)
    return 0;
  buffer[size / 2] = u'\0';
  value.assign(buffer.c_str());
  return 1;
}

int RRegKey::WriteString(const char16_t* valueName, const char16_t* text) {
  if (!m_key) return 0;
  DWORD bytes = static_cast<DWORD>((std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t));
  return RegSetValueExW(m_key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes) == ERROR_SUCCESS
             ? 1
             : 0;
}

LONG DeleteKeyTree(HKEY root, const char16_t* subKey) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(root, subKey, 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return rc;
  for (;;) {
    char16_t name[512];
    DWORD length = 512;
    if (RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      RegCloseKey(key);
      return RegDeleteKeyW(root, subKey);
    }
    rc = DeleteKeyTree(key, name);
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(key);
      return rc;
    }
  }
}
