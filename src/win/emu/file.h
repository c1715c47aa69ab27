// What only the emulated machine's files have: the pending-rename tools a restart stands for, and
// the failure hook of the tests.
//
// How the emulation keeps Windows' file semantics on the host: share modes are
// open-file-description locks on reserved byte ranges far beyond any file's end; files in use
// are those some process maps with execute permission (/proc/*/maps); DOS attributes and access
// lists are `user.` extended attributes of the file (ERROR_EAS_NOT_SUPPORTED where the file
// system has none); a file's creation time is the host's change time; a host symbolic link is
// the machine's link or junction; the path codes are those of WindowsToHostPath
// (win/emu/prefix.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "win/file.h"

namespace win {

// The entries of the pending-rename list, in order: source and target full Windows paths
// (without the "\??\" prefix; an empty target is a deletion) and whether a target is replaced.
struct PendingRename {
  std::u16string source;
  std::u16string target;
  bool replace = false;
};
std::vector<PendingRename> GetPendingRenames();
// Carries out the pending-rename list in order as a restart does (files in use and sharing no
// longer matter then), then clears it. Entries that cannot be carried out are skipped and
// described in *failures when given. TRUE when the list could be read and cleared.
BOOL RunPendingRenames(std::vector<std::string>* failures);

// Test seam: a hook that can refuse file operations of this process.
// The operations the hook is asked about.
enum class FileOp {
  kOpen,         // CreateFileW, before the file is opened or made
  kRead,         // every ReadFile
  kWrite,        // every WriteFile
  kCopy,         // CopyFileW (the source)
  kRename,       // MoveFileExW (the source)
  kDelete,       // DeleteFileW
  kMkdir,        // CreateDirectoryW
  kRmdir,        // RemoveDirectoryW
  kSetAttr,      // SetFileAttributesW
  kSetSecurity,  // SetNamedSecurityInfoW
};
// The operation's name in lower case ("open", "read", ... "setattr", "setsecurity").
const char* FileOpName(FileOp op);
// The hook is called with the operation and the full Windows path involved (the source for a
// rename or copy) and returns ERROR_SUCCESS to let the operation run or the Win32 code to fail
// it with (reads and writes are asked before every ReadFile and WriteFile, so a hook can fail
// the Nth block of a file or fill the disk on the Nth write). While no hook is set, asking
// costs one atomic load.
using FileFaultHook = std::function<DWORD(FileOp operation, const std::u16string& path)>;
// Sets the hook (null removes it) and returns the one it replaces.
FileFaultHook SetFileFaultHook(FileFaultHook hook);

}  // namespace win
