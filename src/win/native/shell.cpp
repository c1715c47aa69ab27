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

HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path) {
  return ::SHGetFolderPathW(static_cast<::HWND>(owner), csidl, token, flags, native::W(path));
}

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) { return ::CoInitializeEx(reserved, coInit); }
void CoUninitialize() { ::CoUninitialize(); }

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  return ::GetSystemDirectoryW(native::W(buffer), size);
}

UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size) {
  return ::GetSystemWow64DirectoryW(native::W(buffer), size);
}

BOOL GetProfilesDirectoryW(LPWSTR buffer, DWORD* size) {
  return ::GetProfilesDirectoryW(native::W(buffer), size);
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  return ::GetEnvironmentVariableW(native::W(name), native::W(buffer), size);
}

}  // namespace win
