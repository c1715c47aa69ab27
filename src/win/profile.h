// Reading initialization (profile) files: GetPrivateProfileIntW and GetPrivateProfileStringW.
//
// A file is read fresh on every call: as UTF-16 when it starts with the UTF-16 byte-order mark
// (either order), as UTF-8 after a UTF-8 mark, otherwise in the machine's ANSI code page.
// A file name without a backslash is looked for in the Windows folder. Sections and keys
// are found without regard to case, the first of a name winning; blanks (spaces and tabs)
// around section names, keys and values are dropped, and a value enclosed in a matching pair
// of quotes (" or ') loses them. Lines starting with ';' are comments. Thread-safe.
#pragma once

#include "win/base.h"

namespace win {

// The value of key in section as an integer (leading blanks, an optional sign, decimal digits;
// 0 when the value has none), or defaultValue when the file, the section or the key is absent.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName);

// Copies into buffer (size characters):
// - section and key given: the value, else defaultValue (null: "", trailing blanks dropped);
//   cut to size - 1 characters when longer. Returns the characters copied, without terminator.
// - key null: the names of the keys of section; section null: the names of all sections. Each
//   name is terminated and the list ends with a second terminator. When the list does not fit,
//   it is cut and ends with two terminators, and the result is size - 2.
// A missing file gives the default (last error ERROR_FILE_NOT_FOUND); size 0 gives 0.
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                               DWORD size, LPCWSTR fileName);

}  // namespace win
