// The shell: the machine's own special folders, verbs and change notices.
#include "win/native/sdk.h"

namespace win {

BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create) {
  return ::SHGetSpecialFolderPathW(static_cast<::HWND>(owner), native::W(path), csidl, create);
}

HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                        LPCWSTR directory, INT showCommand) {
  return ::ShellExecuteW(static_cast<::HWND>(owner), native::W(verb), native::W(file),
                         native::W(parameters), native::W(directory), showCommand);
}

void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2) {
  ::SHChangeNotify(eventId, flags, item1, item2);
}

}  // namespace win
