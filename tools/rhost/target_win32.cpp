// rhost on Windows: a console control handler, which the system calls on a thread of its own
// for each Ctrl-C or Ctrl-Break; the machine is the one rhost runs on.
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "target.h"

namespace rhost {

namespace {

// Ctrl-C and Ctrl-Break go to the watch when there is one; everything else (and a request
// without a watch) goes on to the system's default handler, which ends the process.
BOOL WINAPI OnControl(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) return FALSE;
  return detail::CallStopWatch() ? TRUE : FALSE;
}

}  // namespace

void TakeStopRequests() { SetConsoleCtrlHandler(&OnControl, TRUE); }

bool ErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
    return info.srWindow.Right - info.srWindow.Left + 1;
  return 80;
}

void UseMachine(const std::string& dir) {
  std::fprintf(stderr,
               "rhost: --prefix %s: ignored on Windows (the machine rhost runs on is used)\n",
               dir.c_str());
}

std::u16string BuiltLibrary() { return u"rcomponent.dll"; }

std::u16string LibraryPath(const std::string& given) {
  // This file sees the system's headers, not the layer's: the system converts the UTF-8.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, given.data(), static_cast<int>(given.size()), nullptr, 0);
  std::u16string path(static_cast<size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, given.data(), static_cast<int>(given.size()),
                        reinterpret_cast<wchar_t*>(path.data()), n);
  return path;
}

}  // namespace rhost
