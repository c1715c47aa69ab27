// The registry.
//
// Every process of the machine shares it, and each call is atomic: concurrent writers in several
// processes lose nothing. Key and value names are compared without regard to case and keep the
// case they were created with. Roots: HKEY_LOCAL_MACHINE, HKEY_USERS (holding the user's hive),
// HKEY_CURRENT_USER (that hive) and HKEY_CLASSES_ROOT (HKEY_LOCAL_MACHINE\SOFTWARE\Classes).
//
// Views: on a 64-bit machine HKEY_LOCAL_MACHINE\SOFTWARE has a 64-bit view and a 32-bit view (kept
// under SOFTWARE\WOW6432Node). This layer serves a 32-bit component, so a call without a view flag
// sees the 32-bit view; KEY_WOW64_64KEY / KEY_WOW64_32KEY choose one explicitly. An opened handle
// keeps its view: keys opened or created beneath it stay in it. On a 32-bit machine there is one
// view and the flags are ignored. HKEY_CURRENT_USER\Software is the same in both views, except
// that from Windows 7 on its Classes\CLSID is redirected as Windows does: the 32-bit view's is
// HKEY_CURRENT_USER\Software\Classes\Wow6432Node\CLSID (for paths given from the root).
//
// Rights: a user who is not elevated cannot change HKEY_LOCAL_MACHINE or another user's hive:
// creating, setting, deleting and opening with write access there answer ERROR_ACCESS_DENIED;
// RegOpenKeyW then grants read access only.
//
// Every function returns a Win32 error code (not through GetLastError): ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND for a missing key or value, ERROR_INVALID_HANDLE for a key that is not an
// open handle or a root, ERROR_KEY_DELETED for a handle whose key has been deleted since it was
// opened, ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER for a required pointer that is null,
// ERROR_BAD_PATHNAME for a path that starts with a backslash, and ERROR_BADDB or
// ERROR_REGISTRY_IO_FAILED when the registry's store is unusable — never an empty registry in
// its place. All functions are thread-safe.
#pragma once

#include <cstdint>

#include "win/base.h"

namespace win {

#ifdef _WIN32
}  // namespace win
struct HKEY__;  // the SDK's key handle type
namespace win {
using HKEY = ::HKEY__*;
#else
struct HKEY__;
using HKEY = HKEY__*;
#endif
using PHKEY = HKEY*;
using LSTATUS = LONG;

// The predefined roots, with Windows' (sign-extended) handle values.
inline HKEY const HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000000)));
inline HKEY const HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000001)));
inline HKEY const HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000002)));
inline HKEY const HKEY_USERS =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000003)));

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Key access rights.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_EXECUTE = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

// RegCreateKeyExW options and dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens lpSubKey below hKey with the most access the user has. A null or empty lpSubKey hands
// back hKey itself. *phkResult is null after a failure.
LONG RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
// Opens lpSubKey below hKey with samDesired (plus an optional view flag); a null or empty
// lpSubKey opens a new handle to hKey's key. *phkResult is null after a failure.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult);
// As RegOpenKeyExW, the path in the machine's ANSI code page.
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Opens lpSubKey below hKey, creating it and any missing key above it. *lpdwDisposition (when
// given) becomes REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. Creating needs
// KEY_CREATE_SUB_KEY on hKey. lpClass and lpSecurityAttributes are accepted and not kept.
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                     PHKEY phkResult, DWORD* lpdwDisposition);

// Reads a value (a null or empty name is the key's default value). Buffer rules:
// - lpType, when given, receives the type (also with ERROR_MORE_DATA);
// - lpData null, lpcbData given: ERROR_SUCCESS with *lpcbData = the data's size in bytes;
// - *lpcbData smaller than the data: ERROR_MORE_DATA with *lpcbData = the size needed;
// - otherwise the data as stored (strings keep whatever terminator they were stored with) and
//   *lpcbData = its size;
// - lpData given without lpcbData, or lpReserved not null: ERROR_INVALID_PARAMETER.
// Needs KEY_QUERY_VALUE.
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType,
                      BYTE* lpData, DWORD* lpcbData);
// As RegQueryValueExW, the name in the ANSI code page; REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ
// data come converted to the ANSI code page (characters it lacks become '?'), and the sizes are
// those of the converted text.
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData);
// Stores cbData bytes as the value's data with type dwType, replacing any value of that name
// (which keeps its place in the enumeration order and its original name case). Strings are
// stored exactly as passed, so callers count the terminator in cbData. Needs KEY_SET_VALUE.
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                    const BYTE* lpData, DWORD cbData);

// The name of the dwIndex-th subkey (ordered by name without regard to case). *lpcchName is the
// buffer's size in characters, the terminator included, and becomes the name's length without
// it; a buffer too small gives ERROR_MORE_DATA (and *lpcchName unchanged); an index past the last
// subkey gives ERROR_NO_MORE_ITEMS. A class buffer, when given, receives an empty string. Needs
// KEY_ENUMERATE_SUB_KEYS.
LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved,
                   LPWSTR lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime);
// The dwIndex-th value (in the order the values were first set): its name as RegEnumKeyExW gives
// names, its type and data under RegQueryValueExW's buffer rules. ERROR_NO_MORE_ITEMS past the
// last value. Needs KEY_QUERY_VALUE.
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName,
                   DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
// Counts and sizes of a key, for each pointer given: subkeys, the longest subkey name and the
// longest value name (in characters, without terminator), values, the largest value data (in
// bytes), the last write time. The class is empty; the security descriptor size is 0. Needs
// KEY_QUERY_VALUE.
LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, DWORD* lpcchClass, DWORD* lpReserved,
                      DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                      DWORD* lpcValues, DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                      DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime);

// Deletes the key lpSubKey below hKey (an empty lpSubKey: hKey's own key) with its values. A key
// that still has subkeys, and a root, are refused with ERROR_ACCESS_DENIED. Handles still open on
// the deleted key answer ERROR_KEY_DELETED from then on.
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// RegDeleteKeyW in the view samDesired names (KEY_WOW64_64KEY or KEY_WOW64_32KEY; 0: the
// handle's). Reserved must be 0; other flags answer ERROR_INVALID_PARAMETER.
LONG RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
// Deletes one value; ERROR_FILE_NOT_FOUND when it is not there. Needs KEY_SET_VALUE.
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Deletes lpSubKey below hKey together with all its subkeys, in one transaction.
LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey);
// Closes an opened handle; closing a root does nothing and succeeds.
LONG RegCloseKey(HKEY hKey);

}  // namespace win
