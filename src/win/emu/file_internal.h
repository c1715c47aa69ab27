// Internals shared by the file, folder, security and path parts of the layer.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "win/dos_names.h"
#include "win/emu/base.h"
#include "win/emu/file.h"

namespace win::detail {

// A Windows path taken apart: the drive letter (upper case, 'C' or 'Z') and the normalised
// full Windows path ("C:\dir\file", no trailing separator apart from a drive root).
struct ResolvedPath {
  std::u16string winPath;  // the full Windows path, as the caller spelt the new components
  std::string hostPath;    // the host path, existing components in their stored case
  // What resolving found of hostPath itself, so that the call need not look again.
  enum class Leaf { kUnknown, kPresent, kMissing };
  Leaf leaf = Leaf::kUnknown;
  struct stat leafStat {};  // kPresent: what lstat said of hostPath
  // kMissing: lstat found no hostPath, and its folder (not a link) was there.
};

// stat of a resolved path, with what resolving already knew: 0, or -1 with errno set.
int StatResolved(const ResolvedPath& path, struct stat* st);
// lstat of a resolved path, with what resolving already knew: 0, or -1 with errno set.
int LstatResolved(const ResolvedPath& path, struct stat* st);

// Resolves winPath as WindowsToHostPath does; on failure returns false with *error set to the
// Windows code. maxLength is the longest full path accepted (MAX_PATH - 1 for most calls).
bool ResolveWindowsPath(LPCWSTR winPath, ResolvedPath* out, DWORD* error,
                        size_t maxLength = MAX_PATH - 1);

// The full Windows path and the host path that ResolveWindowsPath gives when every component
// exists as spelt, found without a look at the file system; false with *error set as
// ResolveWindowsPath sets it.
bool SpellWindowsPath(LPCWSTR winPath, std::u16string* winFull, std::string* hostPath, DWORD* error,
                      size_t maxLength = MAX_PATH - 1);

// Same, with the last error set on failure; false then.
bool ResolveOrSetError(LPCWSTR winPath, ResolvedPath* out, size_t maxLength = MAX_PATH - 1);

// The device that winPath names (see DosDeviceOf: its last name, unless written "\\?\..."),
// which ResolveWindowsPath and SpellWindowsPath refuse with ERROR_INVALID_PARAMETER; kNone
// for a file's path or one that does not parse.
DosDevice DeviceOfPath(LPCWSTR winPath);

// The Windows code for a host errno value.
DWORD ErrnoToWin32(int err);

// Extended attributes kept with each file or folder.
inline constexpr const char* kAttributesXattr = "user.win.attributes";  // DOS attributes, decimal
inline constexpr const char* kSecurityXattr = "user.win.security";      // self-relative descriptor

// 0 on success, else the errno (ENODATA when the attribute is absent, ENOTSUP where the file
// system keeps none).
int GetXattr(const std::string& hostPath, const char* name, std::string* value);
int SetXattr(const std::string& hostPath, const char* name, const std::string& value);

// Whether a test hook is set (see SetFileFaultHook).
extern std::atomic<bool> g_faultHookSet;
// What the set test hook says about an operation on winPath: ERROR_SUCCESS to go on.
DWORD AskFaultHook(FileOp operation, const std::u16string& winPath);
// What the test hook says about an operation on winPath: ERROR_SUCCESS to go on, at once
// while no hook is set.
inline DWORD CheckFault(FileOp operation, const std::u16string& winPath) {
  if (!g_faultHookSet.load(std::memory_order_acquire)) return ERROR_SUCCESS;
  return AskFaultHook(operation, winPath);
}
// The same for a path as the caller gave it.
inline DWORD CheckFault(FileOp operation, LPCWSTR winPath) {
  if (!g_faultHookSet.load(std::memory_order_acquire)) return ERROR_SUCCESS;
  return AskFaultHook(operation, std::u16string(winPath));
}

// The DOS attributes a file or folder keeps; the others are reported from what it is.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// DOS attributes of a host file of the given kind as stored, or the defaults (ARCHIVE for a
// file, nothing for a folder); the DIRECTORY bit and NORMAL are not included.
DWORD StoredAttributes(const std::string& hostPath, bool folder);
// The same for a file of which st is what stat says: a regular file without the attributes
// marker has never been given attributes and has the defaults, with no look at its extended
// attributes.
DWORD StoredAttributes(const std::string& hostPath, const struct stat& st);
// The mode bit a regular file carries from the moment it is first given DOS attributes (the
// sticky bit, which means nothing for regular files on Linux).
constexpr mode_t kAttributesMarker = S_ISVTX;
// The attributes GetFileAttributesW reports for a host file.
DWORD ReportedAttributes(const std::string& hostPath, const struct stat& st);
// Stores attributes (the DIRECTORY and NORMAL bits dropped); 0 or a Win32 code.
DWORD StoreAttributes(const std::string& hostPath, bool folder, DWORD attributes);
// Stores the access list of a SECURITY_ATTRIBUTES (when it carries a descriptor with a list)
// with a new file or folder; 0 or a Win32 code.
DWORD StoreSecurityOf(const std::string& hostPath, const SECURITY_ATTRIBUTES* security);

// Access checks. A user who is not elevated (a standard user's token: the user, Everyone,
// Local, Interactive, Authenticated Users and Users) is held to each file's and folder's access
// list, the stored one or the one it inherits (see security.cpp); an elevated user is not
// checked, as Administrators hold full control of every folder the machine makes.
bool AccessChecked();
// 0 when the user holds every right of desired on the file or folder at hostPath (generic
// rights mapped), else ERROR_ACCESS_DENIED.
DWORD CheckObjectAccess(const std::string& hostPath, bool folder, ACCESS_MASK desired);
// 0 when the user may make a file (or, with folder, a folder) in the folder at parentHost:
// FILE_ADD_FILE or FILE_ADD_SUBDIRECTORY on it.
DWORD CheckAddEntry(const std::string& parentHost, bool folder);
// 0 when the user may delete or rename away the file or folder at hostPath: DELETE on it, or
// FILE_DELETE_CHILD on its folder.
DWORD CheckRemoveEntry(const std::string& hostPath, bool folder);
// Stores with a file or folder a standard user has just made the list it inherits from its
// folder, owned by the user; an elevated user's objects keep none (what they inherit, owned by
// Administrators, is what an object without a stored list has). 0 or a Win32 code.
DWORD StoreCreatedDescriptor(const std::string& hostPath);
// Stores the protected list of a folder of a fresh machine, owned by ownerSid ("S-1-..."),
// leaving a folder that has a list of its own when onlyWhenUnset. 0 or a Win32 code.
struct ListEntry {
  bool deny;
  BYTE flags;  // inheritance flags
  ACCESS_MASK mask;
  const char* sid;  // "S-1-..."
};
DWORD SetFolderList(const std::string& hostPath, const std::vector<ListEntry>& entries,
                    const char* ownerSid, bool onlyWhenUnset);
// Keeps a file's inherited list when it moves to another folder: stores the list it has with
// it when none is stored. 0 or a Win32 code.
DWORD KeepInheritedList(const std::string& hostPath, bool folder);

// File virtualization, for a legacy 32-bit process (no manifest) of a standard user on 6.0 and
// later (Facts().virtualization): a write to a file under Program Files, the Windows folder or
// ProgramData that the user may not make goes to the same path under the user's
// %LOCALAPPDATA%\VirtualStore, and every later look at the path sees that copy first.
// Executable images are never virtualized.
bool VirtualizationOn();
// The VirtualStore path of the full Windows path winFull when writes to it are virtualized.
bool VirtualStoreOf(const std::u16string& winFull, std::u16string* store);
// The VirtualStore copy that stands for winPath when there is one, else an empty string.
std::u16string VirtualCopyOf(LPCWSTR winPath);
// Whether a new file (or folder) at hostPath, of which store is the VirtualStore path, goes to
// the VirtualStore: its folder is there and refuses the entry, or only the VirtualStore has it.
bool MakesInVirtualStore(const std::string& hostPath, const std::u16string& store, bool folder);
// Makes the folders of the VirtualStore path store (not its last name); false when one cannot
// be made.
bool MakeVirtualFolders(const std::u16string& store);
// The host folder that holds hostPath.
std::string HostParentOf(const std::string& hostPath);

// Share modes. Access kinds use the FILE_SHARE_* bits: read, write, delete.
constexpr DWORD kAccessRead = 1, kAccessWrite = 2, kAccessDelete = 4;
// Takes the locks of a new handle on hostPath with the given access kinds and sharing. fd is
// its descriptor, opened with accessMode (O_RDONLY, O_WRONLY or O_RDWR); when the locks need a
// descriptor fd is not, one is opened and left in *extraFd for the caller to close with the
// handle. ERROR_SHARING_VIOLATION when a handle open elsewhere conflicts (nothing is held
// then), else 0. One lock request for the common handles, several under the file's flock else.
DWORD AcquireShareLocks(const std::string& hostPath, int fd, int accessMode, DWORD accessKinds,
                        DWORD shareMode, int* extraFd);
// True when some handle of any process keeps others from the given access kinds on the file.
bool AccessDeniedByOthers(const std::string& hostPath, DWORD accessKinds);

// True when the file is an executable image (ELF or PE) that some process runs or has
// loaded. Scans of the processes are shared between calls close together in time.
bool IsImageInUse(const std::string& hostPath);
// Forgets the last scan (after this process changed what it runs or loads).
void ForgetInUseScan();

// Time conversions between host times and FILETIME (100 ns since 1601).
FILETIME ToFileTime(const struct timespec& ts);
struct timespec FromFileTime(const FILETIME& ft);
// The Windows code for a host file that could not be reached (errno err): ERROR_PATH_NOT_FOUND
// when its folder is missing, ERROR_FILE_NOT_FOUND when only the file is.
DWORD MissingFileError(const std::string& hostPath, int err);
DWORD MissingFileError(const ResolvedPath& path, int err);
// The attribute data of a host file as GetFileAttributesExW reports it.
void FillAttributeData(const std::string& hostPath, const struct stat& st,
                       WIN32_FILE_ATTRIBUTE_DATA* data);
// Resolves a Windows path to an existing host file and stats it (following links); false with
// the last error set.
bool StatExisting(LPCWSTR fileName, std::string* host, struct stat* st);

// Appends a rename (newFile null or empty: a deletion) to the pending-rename list; FALSE with
// the last error set (ERROR_ACCESS_DENIED for a user who is not elevated).
BOOL SchedulePendingRename(LPCWSTR existingFile, LPCWSTR newFile, bool replace);

// The host file descriptor behind a file handle, or -1.
int FileHandleDescriptor(HANDLE file);

}  // namespace win::detail
