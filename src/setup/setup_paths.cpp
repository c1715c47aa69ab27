#include "setup/setup_paths.h"

#include "win/module.h"
#include "win/pathapi.h"
#include "win/shell.h"

namespace {

constexpr win::DWORD kHostPathBuffer = 520;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

bool AppendPath(std::u16string& path, const char16_t* more) {
  if (path.size() >= win::MAX_PATH) return false;
  char16_t buffer[win::MAX_PATH] = {};
  path.copy(buffer, path.size());
  if (!win::PathAppendW(buffer, more)) return false;
  path = buffer;
  return true;
}

std::u16string SpecialFolder(int csidl) {
  char16_t buffer[win::MAX_PATH] = {};
  if (!win::SHGetSpecialFolderPathW(nullptr, buffer, csidl, win::FALSE)) return {};
  return buffer;
}

std::u16string HostExecutablePath() {
  char16_t buffer[kHostPathBuffer] = {};
  win::DWORD length = win::GetModuleFileNameW(nullptr, buffer, kHostPathBuffer);
  if (length == 0 || length >= kHostPathBuffer) return {};
  return std::u16string(buffer, length);
}

bool IsAbsolutePath(const std::u16string& path) {
  if (path.size() >= 3 && path[1] == u':' && IsSeparator(path[2])) {
    char16_t drive = path[0];
    return (drive >= u'A' && drive <= u'Z') || (drive >= u'a' && drive <= u'z');
  }
  return path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]);
}
