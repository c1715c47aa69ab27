#include "setup/setup.h"

#include <set>

#include "component/component_registry.h"
#include "setup/setup_paths.h"
#include "setup/shell_folder.h"
#include "usage/tally_client.h"
#include "util/exception_barrier.h"
#include "util/fs_util.h"
#include "util/reg_key.h"
#include "win/file.h"
#include "win/pathapi.h"
#include "win/shell.h"
#include "win/text.h"

namespace {

constexpr char16_t kProductKey[] = u"SOFTWARE\\Velbrook\\pocketdock";
constexpr char16_t kSiblingKey[] = u"SOFTWARE\\Cellmora";
constexpr char16_t kSiblingUninstallKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelbrookCellmora";
constexpr char16_t kSiblingSecondUninstallKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Cellmora";
constexpr char16_t kInstallPathValue[] = u"Install Path";

constexpr char16_t kSiblingExe[] = u"cellmora.exe";
constexpr char16_t kProductExe[] = u"pocketdock.exe";
constexpr char16_t kSiblingShortcut[] = u"VelbrookCellmora.lnk";
constexpr char16_t kProductShortcut[] = u"VelbrookPocketDock.lnk";
constexpr char16_t kSiblingProgramsFolder[] = u"VelbrookCellmora";
constexpr char16_t kProductProgramsFolder[] = u"VelbrookPocketDock";
constexpr char16_t kIconFolder[] = u"pocketdock\\icons";
constexpr char16_t kLibraryFile[] = u"rcomponent.dll";

// The folder of a path, cut as PathRemoveFileSpecW cuts it; empty for a path too long to cut.
std::u16string RemoveFileSpec(const std::u16string& path) {
  if (path.size() >= win::MAX_PATH) return {};
  char16_t buffer[win::MAX_PATH] = {};
  path.copy(buffer, path.size());
  win::PathRemoveFileSpecW(buffer);
  return buffer;
}

// The "Install Path" of HKLM\key; empty when the key or value is missing.
std::u16string ReadKeyInstallPath(const char16_t* key) {
  RRegKey holder;
  std::u16string value;
  if (holder.Open(win::HKEY_LOCAL_MACHINE, key)) holder.ReadString(kInstallPathValue, value);
  return value;
}

}  // namespace

int32_t RSetup::Install(int32_t) noexcept {
  return ExceptionBarrier(0, [this] {
    if (IsCellmoraInstalled()) RemoveCellmora();

    // A host path too long for the shell's buffers has no folder that can be cut from it: it is
    // refused rather than recorded whole, which would name the executable as the folder.
    std::u16string host = HostExecutablePath();
    if (!host.empty()) {
      const std::u16string folder = RemoveFileSpec(host);
      if (folder.empty()) return 0;
      RRegKey product;
      if (!product.Create(win::HKEY_LOCAL_MACHINE, kProductKey)) return 0;
      product.WriteString(kInstallPathValue, folder.c_str());
    }

    host = HostExecutablePath();
    const std::u16string folder = RemoveFileSpec(host);
    if (folder.empty()) return 0;
    RRegKey sibling;
    if (!sibling.Create(win::HKEY_LOCAL_MACHINE, kSiblingKey)) return 0;
    return sibling.WriteString(kInstallPathValue, folder.c_str());
  });
}

int32_t RSetup::Uninstall(int32_t id) noexcept {
  return ExceptionBarrier(1, [this, id] {
    int32_t remaining = 0;
    {
      RComponent components;
      components.UnregisterComponent(id);
      remaining = components.CountComponents();
    }
    ReadInstallPath();

    if (remaining > 0) {
      if (id == ShellFolderComponentId) RShellFolder::Instance().RemoveShellFolder();
      return 1;
    }
    if (remaining < 0) return 1;  // the count could not be completed: nothing is known to be left

    RShellFolder::Instance().RemoveShellFolder();
    ReportUninstall();
    CollectExecutables(m_installPath);
    StopProcesses();
    DeleteProductKeys(false);
    UnpinShortcut(kProductShortcut);
    UnpinExecutable(m_installPath, kProductExe);
    DeleteDesktopShortcut(kProductShortcut);
    RemoveProgramsFolder(kProductProgramsFolder);
    RemoveFolderIfSafe(m_installPath);
    RemoveIconFolder();
    WriteInstallPath();
    ScheduleSelfRemoval();
    return 1;
  });
}

int32_t RSetup::Reserved(int32_t) noexcept { return 0; }

bool RSetup::IsCellmoraInstalled() const {
  RRegKey key;
  if (!key.Open(win::HKEY_LOCAL_MACHINE, kSiblingKey)) return false;
  std::u16string folder;
  if (!key.ReadString(kInstallPathValue, folder) || !IsAbsolutePath(folder)) return false;
  if (!AppendPath(folder, kSiblingExe)) return false;
  return win::GetFileAttributesW(folder.c_str()) != win::INVALID_FILE_ATTRIBUTES;
}

void RSetup::RemoveCellmora() {
  const std::u16string folder = ReadKeyInstallPath(kSiblingKey);
  if (folder.empty()) return;
  CollectExecutables(folder);
  StopProcesses();
  DeleteProductKeys(true);
  UnpinShortcut(kSiblingShortcut);
  UnpinShortcut(kProductShortcut);
  UnpinExecutable(folder, kSiblingExe);
  UnpinExecutable(folder, kProductExe);
  DeleteDesktopShortcut(kSiblingShortcut);
  DeleteDesktopShortcut(kProductShortcut);
  RemoveProgramsFolder(kSiblingProgramsFolder);
  RemoveProgramsFolder(kProductProgramsFolder);
  RemoveFolderIfSafe(folder);
}

void RSetup::ReadInstallPath() {
  RRegKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, kProductKey)) {
    key.ReadString(kInstallPathValue, m_installPath);
  }
}

void RSetup::WriteInstallPath() const {
  RRegKey key;
  if (key.Create(win::HKEY_LOCAL_MACHINE, kProductKey)) {
    key.WriteString(kInstallPathValue, m_installPath.c_str());
  }
}

int32_t RSetup::DeleteProductKeys(bool sibling) {
  win::LONG last = 0;
  if (sibling) {
    DeleteKeyTree(win::HKEY_LOCAL_MACHINE, kSiblingUninstallKey);
    last = DeleteKeyTree(win::HKEY_LOCAL_MACHINE, kSiblingSecondUninstallKey);
  } else {
    last = DeleteKeyTree(win::HKEY_LOCAL_MACHINE, kProductKey);
  }
  return last == 0 ? 1 : 0;
}

bool RSetup::IsRemovableFolder(const std::u16string& path) {
  if (!IsAbsolutePath(path) || win::PathIsRootW(path.c_str())) return false;
  FileIdentity folder;
  if (!GetFileIdentity(path, &folder) || !folder.IsFolder()) return false;
  // Each guarded folder and every folder above it, each looked at once.
  std::set<std::u16string> seen;
  for (std::u16string step : GuardedFolders()) {
    for (;;) {
      if (!seen.insert(win::FoldCase(step)).second) break;
      FileIdentity guarded;
      if (GetFileIdentity(step, &guarded) && guarded.SameFile(folder)) return false;
      const std::u16string above = RemoveFileSpec(step);
      if (above.empty() || above == step) break;
      step = above;
    }
  }
  return true;
}

int32_t RSetup::RemoveFolderIfSafe(const std::u16string& path) {
  return IsRemovableFolder(path) ? RemoveTree(path) : 0;
}

void RSetup::RemoveIconFolder() {
  std::u16string folder = SpecialFolder(win::CSIDL_APPDATA);
  if (folder.empty() || !AppendPath(folder, kIconFolder)) return;
  RemoveTree(folder);
}

void RSetup::ScheduleSelfRemoval() const {
  if (!IsAbsolutePath(m_installPath)) return;
  // The install path names the folder that holds the library, with or without a final
  // separator; Install writes it without one.
  std::u16string folder = m_installPath;
  if (folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
  folder = RemoveFileSpec(folder);
  if (folder.empty()) return;
  std::u16string library = folder;
  if (!AppendPath(library, kLibraryFile)) return;
  // Nothing of a folder that may not be removed is touched, its library file included.
  folder = RemoveFileSpec(library);
  if (!IsRemovableFolder(folder)) return;
  DeleteOrDefer(library);
  win::MoveFileExW(folder.c_str(), nullptr, win::MOVEFILE_DELAY_UNTIL_REBOOT);
}

void RSetup::ReportUninstall() {
  {
    RTallyClientWrap record;
    record.AddInt("update", 0);
    record.AddInt("cover", 0);
    record.AddInt("install", 0);
    record.AddInt("oldver", 0);
    record.SetRecordName("mobile_install");
    record.Submit();
  }
  RTallyNotifier notifier;
  notifier.Report("mobile_install");
}
