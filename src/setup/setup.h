// RSetup: the object behind ISetup, which records the product's installation and removes the
// product from the machine.
//
// Install records the host executable's folder as the product's installation folder (and clears
// away the sibling product Cellmora when it is still installed). Uninstall removes one
// component's registration and, when no registered component is left, removes the product:
// running copies started from the installation folder (never the host's own executable),
// the product's registry key, taskbar pins, Quick Launch, desktop and Start menu entries, the
// installation folder, the per-user icon folder and the phone folder under My Computer, and
// schedules the library's own file and its folder for deletion at the next restart. The object
// only removes; it never creates shortcuts, pins or the phone folder.
//
// Every step is best effort: missing keys, missing files, files in use and unavailable special
// folders make the step skip or defer that item, and the sequence goes on. Nothing is logged.
// Files that cannot be deleted are renamed and deleted at the next restart. Paths that are not
// absolute (an empty install path in particular) are never acted on, so nothing relative to the
// current folder is touched. All work runs on the caller's thread; the object has no lock and is
// used by one thread at a time.
//
// The factory hands the object out with one reference; Release deletes it at 0. QueryInterface
// hands out nothing (E_FAIL for every identifier; out is not written, no reference taken). No
// exception leaves an operation: memory that runs out ends Install with 0 and Uninstall, at the
// step it reached, with 1.
#pragma once

#include <string>
#include <vector>

#include "rcomponent.h"
#include "util/com_object.h"

class RSetup final : public RComObject<ISetup, kNoIdentifier> {
 public:
  // The component whose removal also removes the phone folder while other components remain.
  static constexpr int32_t ShellFolderComponentId = 0x10000;

  RSetup() = default;
  ~RSetup() override = default;

  // Writes the host executable's folder as "Install Path" of HKLM "SOFTWARE\Velbrook\pocketdock"
  // and of HKLM "SOFTWARE\Cellmora", after removing the sibling product when its executable is
  // still in the folder that key names. 1 when the sibling key's value was written; 0 when the
  // host path cannot be read, a key cannot be opened or created, or the write fails. A host
  // path of MAX_PATH characters or more is refused (0, nothing written).
  int32_t RC_CALL Install(int32_t ignored) noexcept override;
  // Unregisters component id; removes the phone folder when id is ShellFolderComponentId and
  // other components remain, or the whole product when none remains. Always 1.
  int32_t RC_CALL Uninstall(int32_t id) noexcept override;
  // Does nothing; 0.
  int32_t RC_CALL Reserved(int32_t ignored) noexcept override;

  // --- steps of Install and Uninstall --------------------------------------------------------

  // True when HKLM "SOFTWARE\Cellmora" names an absolute folder holding "cellmora.exe".
  bool IsCellmoraInstalled() const;
  // Stops the sibling's running executables and removes its uninstall entries, pins, desktop
  // shortcuts, Start menu folders and its folder (when removable). Nothing without a folder.
  void RemoveCellmora();
  // Reads "Install Path" into InstallPath(); leaves it as it was when the key or value is missing.
  void ReadInstallPath();
  // Creates the product key when absent and writes InstallPath() as its "Install Path".
  void WriteInstallPath() const;
  // Deletes the sibling's two uninstall entries (sibling true) or the product's key tree. 1 when
  // the last deletion succeeded, else 0.
  static int32_t DeleteProductKeys(bool sibling);
  // True only for an existing folder that is, by the file system's identity (whatever its
  // spelling: either separator, "." and "..", doubled or trailing separators, case, another
  // drive or a link leading to it), none of GuardedFolders() nor any folder above one of them.
  // False for an empty or relative path, a root (drive or share) and anything that cannot be
  // opened.
  static bool IsRemovableFolder(const std::u16string& path);
  // RemoveTree(path) when IsRemovableFolder(path), else 0.
  static int32_t RemoveFolderIfSafe(const std::u16string& path);
  // Removes "pocketdock\icons" under the roaming application data folder.
  static void RemoveIconFolder();
  // Deletes (or defers) "rcomponent.dll" in the installation folder and registers that folder for
  // deletion at the next restart (the system removes it then only when it is empty). The
  // install path names the folder with or without a trailing separator. Nothing happens for a
  // relative install path or a folder that is not removable.
  void ScheduleSelfRemoval() const;
  // Sends the "mobile_install" record (update, cover, install and oldver all 0) and the
  // "mobile_install" notification through the usage-statistics library, when it is present.
  static void ReportUninstall();

  // --- removal chores ------------------------------------------------------------------------

  // Windows 5: deletes the Quick Launch shortcut name. Later: asks the shell to run
  // "taskbarunpin" on name in the common desktop, the user desktop and the roaming and local
  // pinned-item folders, whether or not those files exist. Always 1.
  static int32_t UnpinShortcut(const char16_t* name);
  // From Windows 6 on: asks the shell to run "taskbarunpin" on folder + exe. Nothing for a
  // relative folder.
  static void UnpinExecutable(const std::u16string& folder, const char16_t* exe);
  // Deletes name from the common desktop, then from the user desktop; the user desktop is not
  // tried when the common one is unavailable.
  static void DeleteDesktopShortcut(const char16_t* name);
  // Removes the folder tree name from the common Start menu programs, then from the user's; the
  // user's is not tried when the common one is unavailable.
  static void RemoveProgramsFolder(const char16_t* name);
  // Deletes every file and sub-folder of folder (read-only and hidden files too; files in use are
  // renamed and deleted at the next restart), then folder itself. A link or junction (folder
  // itself or any entry below it) is removed as the link alone: what it leads to is never
  // entered. 1 when folder was removed; 0 when it stays (it still holds deferred files, or
  // could not be removed).
  static int32_t RemoveTree(const std::u16string& folder);
  // Deletes file; when that fails (the file is in use, read-only...) renames it to its path
  // followed by the tick count's decimal digits and registers that name for deletion at the next
  // restart. Nothing for a missing path or a folder.
  static void DeleteOrDefer(const std::u16string& file);
  // Replaces the executable list with the "*.exe" files of folder, leaving out the host's own
  // executable (ignoring case). A folder that is not removable (IsRemovableFolder) gives an
  // empty list.
  void CollectExecutables(const std::u16string& folder);
  // Terminates every running process whose executable is in the list, waiting up to 500 ms for
  // each to end and asking once more when it has not. 0 when no process snapshot could be
  // taken, else 1.
  int32_t StopProcesses() const;
  // 1 when path equals (ignoring case) an entry of the executable list, else 0.
  int32_t IsListedExecutable(const std::u16string& path) const;

  const std::u16string& InstallPath() const { return m_installPath; }
  const std::vector<std::u16string>& Executables() const { return m_executables; }

 private:
  std::u16string m_installPath;
  std::vector<std::u16string> m_executables;
};
