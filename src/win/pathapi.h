// The shell's path functions. Buffers are MAX_PATH characters as the shell expects; the
// functions look at the text only, apart from PathFileExistsW. Thread-safe.
#pragma once

#include "win/base.h"

namespace win {

// Appends more to path with one backslash between them (leading backslashes of more dropped,
// none doubled), then resolves "." and ".." components. A more that carries a drive ("X:...")
// replaces path. FALSE, leaving path unchanged, for a null argument or a result of MAX_PATH
// characters or more.
BOOL PathAppendW(LPWSTR path, LPCWSTR more);
// Removes the last element and its backslash: "C:\a\b.txt" -> "C:\a", "C:\a\" -> "C:\a" (only
// the separator goes), "C:\a" -> "C:\", "name" -> "". Roots ("C:\", "\", "\\server") stay.
// TRUE when something was removed.
BOOL PathRemoveFileSpecW(LPWSTR path);
// TRUE for "\", "X:\", "\\", "\\server" and "\\server\share" (with or without a final
// backslash); FALSE for anything else, "X:" included.
BOOL PathIsRootW(LPCWSTR path);
// TRUE when the file or folder exists.
BOOL PathFileExistsW(LPCWSTR path);
// The file name part: what follows the last '\', '/' or ':' that has text after it ("C:\a\b.txt"
// -> "b.txt", "C:\a\" -> "a\"); the whole text when there is none.
LPWSTR PathFindFileNameW(LPCWSTR path);
// Appends a backslash unless the path ends in one; returns the end of the text, or null when
// the result would not fit MAX_PATH.
LPWSTR PathAddBackslashW(LPWSTR path);

}  // namespace win
