// Profile (INI) files: the kernel's own reader.
#include "win/native/sdk.h"

namespace win {

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName) {
  return ::GetPrivateProfileIntW(native::W(section), native::W(key), defaultValue,
                                 native::W(fileName));
}

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                               DWORD size, LPCWSTR fileName) {
  return ::GetPrivateProfileStringW(native::W(section), native::W(key), native::W(defaultValue),
                                    native::W(buffer), size, native::W(fileName));
}

}  // namespace win
