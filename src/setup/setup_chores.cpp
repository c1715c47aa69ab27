// The removal chores of RSetup: pins, shortcuts, Start menu folders, folder trees and running
// processes.
#include <string>

#include "setup/setup.h"
#include "setup/setup_paths.h"
#include "util/sys_util.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/process.h"
#include "win/shell.h"
#include "win/sync.h"
#include "win/text.h"

namespace {

constexpr char16_t kQuickLaunch[] = u"Microsoft\\Internet Explorer\\Quick Launch";
constexpr char16_t kPinnedItems[] =
    u"\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\TaskBar";
constexpr char16_t kUnpinVerb[] = u"taskbarunpin";

// Query information, read memory, terminate, and synchronize so that the wait for the end works.
constexpr win::DWORD kStopAccess = win::PROCESS_QUERY_INFORMATION | win::PROCESS_VM_READ |
                                   win::PROCESS_TERMINATE | win::SYNCHRONIZE;
constexpr win::DWORD kStopWaitMs = 500;
constexpr win::DWORD kProcessPathBuffer = 520;

void Unpin(const std::u16string& file) {
  win::ShellExecuteW(nullptr, kUnpinVerb, file.c_str(), nullptr, nullptr, win::SW_HIDE);
}

// COM initialised on this thread while the shell's verbs run (their handlers are COM objects),
// as the shell asks of its callers; a thread that already runs another model keeps it.
class RShellComScope {
 public:
  RShellComScope()
      : m_result(win::CoInitializeEx(
            nullptr, win::COINIT_APARTMENTTHREADED | win::COINIT_DISABLE_OLE1DDE)) {}
  ~RShellComScope() {
    if (m_result == win::S_OK || m_result == win::S_FALSE) win::CoUninitialize();
  }
  RShellComScope(const RShellComScope&) = delete;
  RShellComScope& operator=(const RShellComScope&) = delete;

 private:
  win::HRESULT m_result;
};

bool IsFolder(win::DWORD attributes) {
  return attributes != win::INVALID_FILE_ATTRIBUTES &&
         (attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsLink(win::DWORD attributes) {
  return attributes != win::INVALID_FILE_ATTRIBUTES &&
         (attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool IsDotEntry(const char16_t* name) {
  return (name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

// Deletes folder\name when it exists.
void DeleteIn(const std::u16string& folder, const char16_t* name) {
  std::u16string path = folder;
  if (!AppendPath(path, name)) return;
  if (win::GetFileAttributesW(path.c_str()) != win::INVALID_FILE_ATTRIBUTES) {
    win::DeleteFileW(path.c_str());
  }
}

// The file the shell keeps for a taskbar pin, pinned-items folder + name, deleted when the verb
// left it: Windows 10 has no unpin verb, and its taskbar goes by that file.
void DeletePinnedItem(const std::u16string& pinnedFolder, const char16_t* name) {
  DeleteIn(pinnedFolder, name);
}

// Removes the tree folder\name when it is a folder.
void RemoveTreeIn(const std::u16string& folder, const char16_t* name) {
  std::u16string path = folder;
  if (!AppendPath(path, name)) return;
  if (IsFolder(win::GetFileAttributesW(path.c_str()))) RSetup::RemoveTree(path);
}

}  // namespace

int32_t RSetup::UnpinShortcut(const char16_t* name) {
  if (IsMajorVersion5()) {
    std::u16string quickLaunch = SpecialFolder(win::CSIDL_APPDATA);
    if (!quickLaunch.empty() && AppendPath(quickLaunch, kQuickLaunch)) DeleteIn(quickLaunch, name);
    return 1;
  }
  struct Place {
    int csidl;
    const char16_t* below;
  };
  const Place places[] = {
      {win::CSIDL_COMMON_DESKTOPDIRECTORY, nullptr},
      {win::CSIDL_DESKTOPDIRECTORY, nullptr},
      {win::CSIDL_APPDATA, kPinnedItems},
      {win::CSIDL_LOCAL_APPDATA, kPinnedItems},
  };
  RShellComScope com;
  for (const Place& place : places) {
    std::u16string path = SpecialFolder(place.csidl);
    if (path.empty()) continue;
    if (place.below != nullptr && !AppendPath(path, place.below)) continue;
    std::u16string folder = path;
    if (!AppendPath(path, name)) continue;
    Unpin(path);
    if (place.below != nullptr) DeletePinnedItem(folder, name);
  }
  return 1;
}

void RSetup::UnpinExecutable(const std::u16string& folder, const char16_t* exe) {
  if (!IsVistaOrLater() || !IsAbsolutePath(folder)) return;
  std::u16string path = folder;
  if (!AppendPath(path, exe)) return;
  RShellComScope com;
  Unpin(path);
  // The shell keeps an executable's pin as a shortcut named after it.
  std::u16string pinned = SpecialFolder(win::CSIDL_APPDATA);
  std::u16string link(exe);
  size_t dot = link.find_last_of(u'.');
  if (dot != std::u16string::npos) link.resize(dot);
  link += u".lnk";
  if (!pinned.empty() && AppendPath(pinned, kPinnedItems)) DeletePinnedItem(pinned, link.c_str());
}

void RSetup::DeleteDesktopShortcut(const char16_t* name) {
  const std::u16string common = SpecialFolder(win::CSIDL_COMMON_DESKTOPDIRECTORY);
  if (common.empty()) return;
  DeleteIn(common, name);
  const std::u16string user = SpecialFolder(win::CSIDL_DESKTOPDIRECTORY);
  if (!user.empty()) DeleteIn(user, name);
}

void RSetup::RemoveProgramsFolder(const char16_t* name) {
  const std::u16string common = SpecialFolder(win::CSIDL_COMMON_PROGRAMS);
  if (common.empty()) return;
  RemoveTreeIn(common, name);
  const std::u16string user = SpecialFolder(win::CSIDL_PROGRAMS);
  if (!user.empty()) RemoveTreeIn(user, name);
}

int32_t RSetup::RemoveTree(const std::u16string& folder) {
  // A link or junction goes as itself; what it leads to is never entered.
  if (IsLink(win::GetFileAttributesW(folder.c_str())))
    return win::RemoveDirectoryW(folder.c_str()) ? 1 : 0;
  std::u16string pattern = folder;
  if (!AppendPath(pattern, u"*.*")) return 0;
  win::WIN32_FIND_DATAW entry{};
  win::ScopedFind find(win::FindFirstFileW(pattern.c_str(), &entry));
  if (find.Valid()) {
    do {
      if (IsDotEntry(entry.cFileName)) continue;
      std::u16string path = folder;
      if (!AppendPath(path, entry.cFileName)) continue;
      if (IsLink(entry.dwFileAttributes)) {
        if (IsFolder(entry.dwFileAttributes)) {
          win::RemoveDirectoryW(path.c_str());
        } else {
          DeleteOrDefer(path);
        }
      } else if (IsFolder(entry.dwFileAttributes)) {
        RemoveTree(path);
      } else {
        win::SetFileAttributesW(path.c_str(), win::FILE_ATTRIBUTE_NORMAL);
        DeleteOrDefer(path);
      }
    } while (win::FindNextFileW(find.Get(), &entry));
    find.Reset();  // the search is over before its folder goes
  }
  win::SetFileAttributesW(folder.c_str(), win::FILE_ATTRIBUTE_NORMAL);
  return win::RemoveDirectoryW(folder.c_str()) ? 1 : 0;
}

void RSetup::DeleteOrDefer(const std::u16string& file) {
  const win::DWORD attributes = win::GetFileAttributesW(file.c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES || IsFolder(attributes)) return;
  if (win::DeleteFileW(file.c_str())) return;
  std::u16string aside = file;
  for (char c : std::to_string(win::GetTickCount())) aside += static_cast<char16_t>(c);
  win::MoveFileW(file.c_str(), aside.c_str());
  win::MoveFileExW(aside.c_str(), nullptr, win::MOVEFILE_DELAY_UNTIL_REBOOT);
}

void RSetup::CollectExecutables(const std::u16string& folder) {
  m_executables.clear();
  if (!IsRemovableFolder(folder)) return;
  const std::u16string host = HostExecutablePath();
  std::u16string pattern = folder;
  if (!AppendPath(pattern, u"*.exe")) return;
  win::WIN32_FIND_DATAW entry{};
  win::ScopedFind find(win::FindFirstFileW(pattern.c_str(), &entry));
  if (!find.Valid()) return;
  do {
    if (IsDotEntry(entry.cFileName) ||
        (entry.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    std::u16string path = folder;
    if (!AppendPath(path, entry.cFileName)) continue;
    if (!win::EqualsNoCase(path, host)) m_executables.push_back(path);
  } while (win::FindNextFileW(find.Get(), &entry));
}

int32_t RSetup::StopProcesses() const {
  win::ScopedHandle snapshot(win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0));
  if (!snapshot.Valid()) return 0;
  win::PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (win::BOOL more = win::Process32FirstW(snapshot.Get(), &entry); more;
       more = win::Process32NextW(snapshot.Get(), &entry)) {
    win::ScopedHandle process(win::OpenProcess(kStopAccess, win::FALSE, entry.th32ProcessID));
    if (!process.Valid()) continue;
    char16_t path[kProcessPathBuffer] = {};
    const win::DWORD length =
        win::GetModuleFileNameExW(process.Get(), nullptr, path, kProcessPathBuffer);
    if (length != 0 && IsListedExecutable(std::u16string(path, length))) {
      win::TerminateProcess(process.Get(), 0);
      if (win::WaitForSingleObject(process.Get(), kStopWaitMs) != win::WAIT_OBJECT_0) {
        win::TerminateProcess(process.Get(), 0);
      }
    }
  }
  return 1;
}

int32_t RSetup::IsListedExecutable(const std::u16string& path) const {
  for (const std::u16string& listed : m_executables) {
    if (win::EqualsNoCase(listed, path)) return 1;
  }
  return 0;
}
