// Version resources: the fixed file information of Windows executables (PE32 and PE32+ files
// with an RT_VERSION resource) and of this project's own ELF files (which carry it in a
// ".note.rcversion" note, see cmake/version_note.cmake).
//
// The version information block that GetFileVersionInfoW fills is self-contained: the caller
// owns it and VerQueryValueW only points into it. Every function here is thread-safe.
#pragma once

#include "win/base.h"

namespace win {

// VS_FIXEDFILEINFO, as a version resource holds it.
struct VS_FIXEDFILEINFO {
  DWORD dwSignature;      // VS_FFI_SIGNATURE
  DWORD dwStrucVersion;   // 0x00010000
  DWORD dwFileVersionMS;  // major << 16 | minor
  DWORD dwFileVersionLS;  // build << 16 | revision
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;
constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004;
constexpr DWORD VFT_APP = 1;
constexpr DWORD VFT_DLL = 2;

// The size in bytes of the version information block of file, or 0 when there is none:
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND / ERROR_ACCESS_DENIED for a file that cannot be
// opened, ERROR_RESOURCE_TYPE_NOT_FOUND for a file without version resource (a plain file, an
// executable without one), ERROR_RESOURCE_DATA_NOT_FOUND for a version resource that is damaged
// or cannot be read (a damaged or hostile PE file included). *handle (when given) is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle);

// Copies up to size bytes of the version information block of file into data (handle is
// ignored). FALSE with the codes of GetFileVersionInfoSizeW, or ERROR_INVALID_PARAMETER for a
// null data pointer or a size of 0.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD size, LPVOID data);

// Finds subBlock in a version information block. "\" gives the VS_FIXEDFILEINFO (*length
// = its size); "\VarFileInfo\Translation" the language and code-page pairs;
// "\StringFileInfo\<lang><codepage>\<name>" a string value (*length = its characters with the
// terminator). *buffer points into block. FALSE when the block has no such entry (*length = 0).
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);

}  // namespace win
