#include "setup/setup_paths.h"

#include <set>

#include "win/module.h"
#include "win/pathapi.h"
#include "win/shell.h"
#include "win/text.h"

namespace {

constexpr win::DWORD kHostPathBuffer = 520;
// Special folder codes guarded from removal: 0 to 56.
constexpr int kLastSpecialFolderCode = 56;
// The variables that name the Program Files and Common Files folders of both views.
constexpr const char16_t* kProgramFolderVariables[] = {
    u"ProgramFiles", u"CommonProgramFiles", u"ProgramFiles(x86)", u"CommonProgramFiles(x86)",
    u"ProgramW6432", u"CommonProgramW6432",
};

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

std::vector<std::u16string> GuardedFolders() {
  std::vector<std::u16string> folders;
  std::set<std::u16string> seen;
  auto add = [&](const char16_t* folder) {
    if (folder[0] != 0 && seen.insert(win::FoldCase(std::u16string(folder))).second)
      folders.push_back(folder);
  };
  char16_t buffer[win::MAX_PATH] = {};
  for (int csidl = 0; csidl <= kLastSpecialFolderCode; ++csidl) {
    if (win::SHGetFolderPathW(nullptr, csidl | win::CSIDL_FLAG_DONT_VERIFY, nullptr,
                              win::SHGFP_TYPE_CURRENT, buffer) == win::S_OK) {
      add(buffer);
    }
  }
  for (const char16_t* name : kProgramFolderVariables) {
    const win::DWORD length = win::GetEnvironmentVariableW(name, buffer, win::MAX_PATH);
    if (length > 0 && length < win::MAX_PATH) add(buffer);
  }
  win::UINT length = win::GetSystemDirectoryW(buffer, win::MAX_PATH);
  if (length > 0 && length < win::MAX_PATH) add(buffer);
  length = win::GetSystemWow64DirectoryW(buffer, win::MAX_PATH);
  if (length > 0 && length < win::MAX_PATH) add(buffer);
  win::DWORD size = win::MAX_PATH;
  if (win::GetProfilesDirectoryW(buffer, &size)) add(buffer);
  for (char16_t drive = u'A'; drive <= u'Z'; ++drive) {
    const char16_t root[] = {drive, u':', u'\\', 0};
    add(root);
  }
  return folders;
}
