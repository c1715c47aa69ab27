// Holds a file in use as a running program holds a library it loaded: a PATH ending in ".dll"
// is loaded (mapped as an image: it can be renamed, not written, deleted or replaced), and
// every file is also kept open for reading with reading and deleting shared, so that writing
// over it or replacing it is refused (by Windows and by Wine alike: Wine does not always refuse
// a write over a mapped image) while renaming it is allowed. Usage: file_holder PATH
// READY_FILE STOP_FILE. It creates READY_FILE once the file is held and lets it go when
// STOP_FILE appears (or after two minutes). A PATH "event:NAME" holds the named event NAME
// instead, as another process's update holds its guard.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  std::wstring path = argv[1];
  bool library = path.size() > 4 && _wcsicmp(path.c_str() + path.size() - 4, L".dll") == 0;
  HMODULE module = nullptr;
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  if (path.rfind(L"event:", 0) == 0) {
    // "event:NAME": holds the named event NAME instead of a file.
    event = CreateEventW(nullptr, FALSE, FALSE, path.c_str() + 6);
    if (!event) return 1;
  } else if (library) {
    module = LoadLibraryW(path.c_str());
    if (!module) return 1;
  }
  if (!event)
    file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!event && file == INVALID_HANDLE_VALUE) return 1;
  HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  for (int i = 0; i < 1200 && GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES; ++i)
    Sleep(100);
  if (module) FreeLibrary(module);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (event) CloseHandle(event);
  return 0;
}
