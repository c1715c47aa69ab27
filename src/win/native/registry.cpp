// The registry: the machine's own.
#include "win/native/sdk.h"

namespace win {
namespace {
::PHKEY PK(PHKEY key) { return reinterpret_cast<::PHKEY>(key); }
::FILETIME* FT(FILETIME* ft) { return reinterpret_cast<::FILETIME*>(ft); }
using native::K;
using native::W;
}  // namespace

LONG RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return ::RegOpenKeyW(K(hKey), W(lpSubKey), PK(phkResult));
}
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult) {
  return ::RegOpenKeyExW(K(hKey), W(lpSubKey), ulOptions, samDesired, PK(phkResult));
}
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult) {
  return ::RegOpenKeyExA(K(hKey), lpSubKey, ulOptions, samDesired, PK(phkResult));
}
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                     PHKEY phkResult, DWORD* lpdwDisposition) {
  return ::RegCreateKeyExW(K(hKey), W(lpSubKey), Reserved, W(lpClass), dwOptions, samDesired,
                           reinterpret_cast<::LPSECURITY_ATTRIBUTES>(
                               const_cast<SECURITY_ATTRIBUTES*>(lpSecurityAttributes)),
                           PK(phkResult), lpdwDisposition);
}
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType,
                      BYTE* lpData, DWORD* lpcbData) {
  return ::RegQueryValueExW(K(hKey), W(lpValueName), lpReserved, lpType, lpData, lpcbData);
}
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData) {
  return ::RegQueryValueExA(K(hKey), lpValueName, lpReserved, lpType, lpData, lpcbData);
}
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                    const BYTE* lpData, DWORD cbData) {
  return ::RegSetValueExW(K(hKey), W(lpValueName), Reserved, dwType, lpData, cbData);
}
LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved,
                   LPWSTR lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
  return ::RegEnumKeyExW(K(hKey), dwIndex, W(lpName), lpcchName, lpReserved, W(lpClass), lpcchClass,
                         FT(lpftLastWriteTime));
}
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName,
                   DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  return ::RegEnumValueW(K(hKey), dwIndex, W(lpValueName), lpcchValueName, lpReserved, lpType,
                         lpData, lpcbData);
}
LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, DWORD* lpcchClass, DWORD* lpReserved,
                      DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                      DWORD* lpcValues, DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                      DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime) {
  return ::RegQueryInfoKeyW(K(hKey), W(lpClass), lpcchClass, lpReserved, lpcSubKeys,
                            lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen,
                            lpcbMaxValueLen, lpcbSecurityDescriptor, FT(lpftLastWriteTime));
}
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return ::RegDeleteKeyW(K(hKey), W(lpSubKey)); }
LONG RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
  return ::RegDeleteKeyExW(K(hKey), W(lpSubKey), samDesired, Reserved);
}
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return ::RegDeleteValueW(K(hKey), W(lpValueName));
}
LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey) { return ::SHDeleteKeyW(K(hKey), W(pszSubKey)); }
LONG RegCloseKey(HKEY hKey) { return ::RegCloseKey(K(hKey)); }

}  // namespace win
