// Code pages: the machine's own tables.
#include "win/native/sdk.h"

namespace win {

UINT GetACP() { return ::GetACP(); }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst,
                        int dstChars) {
  // With srcBytes of -1 the source is read up to its null and the count includes that null, so
  // "ab" gives 3.
  return ::MultiByteToWideChar(codePage, flags, src, srcBytes, native::W(dst), dstChars);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst,
                        int dstBytes, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  ::BOOL used = FALSE;
  // Windows rejects a non-null flag pointer for CP_UTF8, so &used is passed only when the caller
  // asked for the flag.
  int n = ::WideCharToMultiByte(codePage, flags, native::W(src), srcChars, dst, dstBytes,
                                defaultChar, usedDefaultChar ? &used : nullptr);
  if (usedDefaultChar) *usedDefaultChar = used;
  return n;
}

}  // namespace win
