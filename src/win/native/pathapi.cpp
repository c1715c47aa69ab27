// Path helpers: the shell's light-weight utility functions.
#include "win/native/sdk.h"

namespace win {

BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
  return ::PathAppendW(native::W(path), native::W(more));
}
BOOL PathRemoveFileSpecW(LPWSTR path) { return ::PathRemoveFileSpecW(native::W(path)); }
BOOL PathIsRootW(LPCWSTR path) { return ::PathIsRootW(native::W(path)); }
BOOL PathFileExistsW(LPCWSTR path) { return ::PathFileExistsW(native::W(path)); }
LPWSTR PathFindFileNameW(LPCWSTR path) {
  return reinterpret_cast<LPWSTR>(::PathFindFileNameW(native::W(path)));
}
LPWSTR PathAddBackslashW(LPWSTR path) {
  return reinterpret_cast<LPWSTR>(::PathAddBackslashW(native::W(path)));
}

}  // namespace win
