// The rights file operations need of a standard user, and where a virtualized process's
// writes and looks go.
#include <sys/stat.h>

#include <string>

#include "win/emu/file.h"
#include "win/emu/file_internal.h"

namespace win::detail {

std::string HostParentOf(const std::string& hostPath) {
  size_t slash = hostPath.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : hostPath.substr(0, slash);
}

DWORD CheckAddEntry(const std::string& parentHost, bool folder) {
  return CheckObjectAccess(parentHost, true, folder ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE);
}

DWORD CheckRemoveEntry(const std::string& hostPath, bool folder) {
  if (!AccessChecked()) return ERROR_SUCCESS;
  if (CheckObjectAccess(hostPath, folder, DELETE) == ERROR_SUCCESS) return ERROR_SUCCESS;
  return CheckObjectAccess(HostParentOf(hostPath), true, FILE_DELETE_CHILD);
}

std::u16string VirtualCopyOf(LPCWSTR winPath) {
  if (!VirtualizationOn()) return {};
  ResolvedPath path;
  DWORD error = 0;
  std::u16string store;
  if (!ResolveWindowsPath(winPath, &path, &error) || !VirtualStoreOf(path.winPath, &store))
    return {};
  ResolvedPath copy;
  struct stat st;
  if (!ResolveWindowsPath(store.c_str(), &copy, &error) || LstatResolved(copy, &st) != 0) return {};
  return store;
}

bool MakesInVirtualStore(const std::string& hostPath, const std::u16string& store, bool folder) {
  const std::string parent = HostParentOf(hostPath);
  struct stat st;
  if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return CheckAddEntry(parent, folder) != 0;
  // A folder made in the VirtualStore holds what is made in it.
  const DWORD attributes = GetFileAttributesW(store.substr(0, store.rfind(u'\\')).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool MakeVirtualFolders(const std::u16string& store) {
  size_t last = store.rfind(u'\\');
  if (last == std::u16string::npos || last < 3) return false;
  for (size_t cut = store.find(u'\\', 3); cut != std::u16string::npos && cut <= last;
       cut = store.find(u'\\', cut + 1)) {
    std::u16string folder = store.substr(0, cut);
    if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
  }
  return true;
}

}  // namespace win::detail
