// File mappings: the kernel's own sections.
#include "win/native/sdk.h"

namespace win {

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD sizeHigh, DWORD sizeLow, LPCWSTR name) {
  return ::CreateFileMappingW(file, reinterpret_cast<::LPSECURITY_ATTRIBUTES>(attributes), protect,
                              sizeHigh, sizeLow, native::W(name));
}

HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) {
  return ::OpenFileMappingW(desiredAccess, inheritHandle, native::W(name));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes) {
  return ::MapViewOfFile(mapping, desiredAccess, offsetHigh, offsetLow, bytes);
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) { return ::UnmapViewOfFile(baseAddress); }

}  // namespace win
