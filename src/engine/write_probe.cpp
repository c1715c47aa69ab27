#include "engine/write_probe.h"

#include <set>

#include "log/log_writer.h"
#include "util/path_util.h"
#include "util/sys_util.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/shell.h"
#include "win/text.h"

namespace {

bool SameFile(const win::BY_HANDLE_FILE_INFORMATION& a, const win::BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The path under the user's VirtualStore that stands for path ("X:\..."), or empty.
std::u16string VirtualStorePathOf(const std::u16string& path) {
  if (path.size() < 4 || path[1] != u':' || path[2] != u'\\') return {};
  win::WCHAR local[win::MAX_PATH] = {};
  if (win::SHGetFolderPathW(nullptr, win::CSIDL_LOCAL_APPDATA, nullptr, win::SHGFP_TYPE_CURRENT,
                            local) != win::S_OK)
    return {};
  std::u16string store(local);
  EnsureTrailingSeparator(store);
  return store + u"VirtualStore\\" + path.substr(3);
}

}  // namespace

int32_t ProbeFolderWrite(const std::u16string& folder, bool* virtualized) {
  *virtualized = false;
  std::u16string probe = folder;
  EnsureTrailingSeparator(probe);
  // Named after the library's file, whose check it is; one of a run that was killed is made
  // anew and goes with this one.
  probe += u"rcomponent.dll~probe";
  constexpr win::DWORD kShareAll =
      win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
  const win::ScopedHandle file(
      win::CreateFileW(probe.c_str(), win::GENERIC_WRITE, kShareAll, nullptr, win::CREATE_ALWAYS,
                       win::FILE_ATTRIBUTE_TEMPORARY | win::FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file.Valid()) {
    const win::DWORD error = win::GetLastError();
    return static_cast<int32_t>(error ? error : win::ERROR_ACCESS_DENIED);
  }
  int32_t code = 0;
  // Only 6.0 and later virtualize; there the probe is the VirtualStore's file when the system
  // put it there, which the file at that path, by identity, tells.
  const std::u16string stored = IsVistaOrLater() ? VirtualStorePathOf(probe) : std::u16string();
  win::BY_HANDLE_FILE_INFORMATION made{};
  if (!stored.empty() && win::GetFileInformationByHandle(file.Get(), &made)) {
    const win::ScopedHandle seen(
        win::CreateFileW(stored.c_str(), 0, kShareAll, nullptr, win::OPEN_EXISTING, 0, nullptr));
    win::BY_HANDLE_FILE_INFORMATION there{};
    if (seen.Valid() && win::GetFileInformationByHandle(seen.Get(), &there) &&
        SameFile(made, there)) {
      *virtualized = true;
      code = static_cast<int32_t>(win::ERROR_ACCESS_DENIED);
    }
  }
  return code;
}

int32_t ProbeTargetFolders(const char* context, const std::vector<std::u16string>& targets,
                           bool virtualizedOnly) {
  std::set<std::u16string> folders, probed;
  for (const std::u16string& target : targets) {
    std::u16string folder = GetDirectoryPart(target);
    if (!folders.insert(win::FoldCase(folder)).second) continue;
    // A folder still to be made is made in the nearest one there, which decides.
    while (!folder.empty() &&
           win::GetFileAttributesW(folder.c_str()) == win::INVALID_FILE_ATTRIBUTES) {
      if (folder.back() == u'\\') folder.pop_back();
      StripLastComponent(folder);
    }
    if (folder.empty()) continue;
    EnsureTrailingSeparator(folder);
    if (!probed.insert(win::FoldCase(folder)).second) continue;
    bool virtualized = false;
    const int32_t code = ProbeFolderWrite(folder, &virtualized);
    if (code == 0 || (virtualizedOnly && !virtualized)) continue;
    if (virtualized) {
      LogWriter().Write(
          "%s cannot write '%ws' for real: this user's writes there go to the VirtualStore, "
          "the update needs an elevated host, error:%d",
          context, folder.c_str(), code);
    } else {
      LogWriter().Write("%s cannot write '%ws' as this user, error:%d", context, folder.c_str(),
                        code);
    }
    return code;
  }
  return 0;
}
