// Holds a file open (or just runs) until its standard input closes.
//
//   rc_helper_file_holder open WINPATH ACCESS SHARE   ACCESS and SHARE: letters r, w, d or "-"
//   rc_helper_file_holder run                         runs as an image others cannot replace
//
// Prints "ok" once it holds what it was asked for, or "error N" with the Win32 code, and then
// waits for its standard input to reach its end.
#include <cstdio>
#include <cstring>
#include <string>

#include "win/file.h"
#include "win/holder.h"
#include "win/text.h"

namespace {

win::DWORD Bits(const char* letters, win::DWORD r, win::DWORD w, win::DWORD d) {
  win::DWORD bits = 0;
  for (const char* p = letters; *p; ++p) {
    if (*p == 'r') bits |= r;
    if (*p == 'w') bits |= w;
    if (*p == 'd') bits |= d;
  }
  return bits;
}

void WaitForEndOfInput() {
  char buf[64];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "run") == 0) {
    std::printf("ok\n");
    std::fflush(stdout);
    WaitForEndOfInput();
    return 0;
  }
  if (argc != 5 || std::strcmp(argv[1], "open") != 0) {
    std::fprintf(stderr, "usage: rc_helper_file_holder open WINPATH ACCESS SHARE | run\n");
    return 2;
  }
  std::u16string path = win::Utf8ToUtf16(argv[2]);
  win::DWORD access = Bits(argv[3], win::GENERIC_READ, win::GENERIC_WRITE, win::DELETE);
  win::DWORD share =
      Bits(argv[4], win::FILE_SHARE_READ, win::FILE_SHARE_WRITE, win::FILE_SHARE_DELETE);
  win::ScopedHandle file(
      win::CreateFileW(path.c_str(), access, share, nullptr, win::OPEN_ALWAYS, 0, nullptr));
  if (!file.Valid()) {
    std::printf("error %u\n", win::GetLastError());
    std::fflush(stdout);
    WaitForEndOfInput();
    return 1;
  }
  std::printf("ok\n");
  std::fflush(stdout);
  WaitForEndOfInput();
  return 0;
}
