// Prints the machine's special folder for each CSIDL number given, one a line, as the shell
// reports it (the folder is created when missing).
#include <windows.h>

#include <shlobj.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    wchar_t path[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, path, static_cast<int>(std::wcstol(argv[i], nullptr, 0)),
                                 TRUE))
      return 1;
    std::wprintf(L"%ls\n", path);
  }
  return 0;
}
