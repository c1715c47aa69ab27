// The shell: special folders, ShellExecuteW and SHChangeNotify.
//
// Special folders are laid out as the machine's Windows version lays them out: 5.x keeps the
// profiles under "C:\Documents and Settings" (the shared ones under "All Users"), 6.0 and later
// under "C:\Users" (the shared ones under "C:\ProgramData" and "C:\Users\Public"). This
// component is a 32-bit program, so on a 64-bit machine it sees "C:\Program Files (x86)" as its
// Program Files folder and "C:\Windows\SysWOW64" as its system folder. Every function here is
// thread-safe.
#pragma once

#include "win/base.h"

namespace win {

// Special folder codes.
constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_INTERNET = 0x0001;
constexpr int CSIDL_PROGRAMS = 0x0002;
constexpr int CSIDL_CONTROLS = 0x0003;
constexpr int CSIDL_PRINTERS = 0x0004;
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_FAVORITES = 0x0006;
constexpr int CSIDL_STARTUP = 0x0007;
constexpr int CSIDL_RECENT = 0x0008;
constexpr int CSIDL_SENDTO = 0x0009;
constexpr int CSIDL_BITBUCKET = 0x000A;
constexpr int CSIDL_STARTMENU = 0x000B;
constexpr int CSIDL_MYDOCUMENTS = 0x000C;
constexpr int CSIDL_MYMUSIC = 0x000D;
constexpr int CSIDL_MYVIDEO = 0x000E;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_DRIVES = 0x0011;
constexpr int CSIDL_NETWORK = 0x0012;
constexpr int CSIDL_NETHOOD = 0x0013;
constexpr int CSIDL_FONTS = 0x0014;
constexpr int CSIDL_TEMPLATES = 0x0015;
constexpr int CSIDL_COMMON_STARTMENU = 0x0016;
constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
constexpr int CSIDL_COMMON_STARTUP = 0x0018;
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_PRINTHOOD = 0x001B;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_ALTSTARTUP = 0x001D;
constexpr int CSIDL_COMMON_ALTSTARTUP = 0x001E;
constexpr int CSIDL_COMMON_FAVORITES = 0x001F;
constexpr int CSIDL_INTERNET_CACHE = 0x0020;
constexpr int CSIDL_COOKIES = 0x0021;
constexpr int CSIDL_HISTORY = 0x0022;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_MYPICTURES = 0x0027;
constexpr int CSIDL_PROFILE = 0x0028;
constexpr int CSIDL_SYSTEMX86 = 0x0029;
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002A;
constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002B;
constexpr int CSIDL_PROGRAM_FILES_COMMONX86 = 0x002C;
constexpr int CSIDL_COMMON_TEMPLATES = 0x002D;
constexpr int CSIDL_COMMON_DOCUMENTS = 0x002E;
constexpr int CSIDL_COMMON_ADMINTOOLS = 0x002F;
constexpr int CSIDL_ADMINTOOLS = 0x0030;
constexpr int CSIDL_CONNECTIONS = 0x0031;
constexpr int CSIDL_COMMON_MUSIC = 0x0035;
constexpr int CSIDL_COMMON_PICTURES = 0x0036;
constexpr int CSIDL_COMMON_VIDEO = 0x0037;
constexpr int CSIDL_RESOURCES = 0x0038;
constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;
constexpr int CSIDL_FLAG_CREATE = 0x8000;

// Show commands.
constexpr INT SW_HIDE = 0;
constexpr INT SW_SHOWNORMAL = 1;

// ShellExecuteW results of 32 and below are failures.
constexpr INT SE_ERR_FNF = 2;
constexpr INT SE_ERR_PNF = 3;
constexpr INT SE_ERR_ACCESSDENIED = 5;
constexpr INT SE_ERR_NOASSOC = 31;
constexpr INT kShellExecuteDone = 42;  // what a carried-out verb returns

// SHChangeNotify events and flags.
constexpr LONG SHCNE_UPDATEDIR = 0x00001000;
constexpr LONG SHCNE_ASSOCCHANGED = 0x08000000;
constexpr UINT SHCNF_IDLIST = 0x0000;
constexpr UINT SHCNF_PATHA = 0x0001;
constexpr UINT SHCNF_PRINTERA = 0x0002;
constexpr UINT SHCNF_DWORD = 0x0003;
constexpr UINT SHCNF_PATHW = 0x0005;
constexpr UINT SHCNF_PRINTERW = 0x0006;
constexpr UINT SHCNF_TYPE = 0x00FF;
constexpr UINT SHCNF_FLUSH = 0x1000;
constexpr UINT SHCNF_FLUSHNOWAIT = 0x3000;  // SHCNF_FLUSH | 0x2000

// Writes the path of a special folder (csidl, optionally with CSIDL_FLAG_CREATE) into path,
// which holds MAX_PATH characters, without a trailing separator. FALSE with an empty path for
// a code that names no file-system folder (CSIDL_INTERNET, CSIDL_CONTROLS, CSIDL_PRINTERS,
// CSIDL_BITBUCKET, CSIDL_DRIVES, CSIDL_NETWORK, CSIDL_CONNECTIONS, the alternative startup
// folders, unassigned codes; last error ERROR_INVALID_PARAMETER), and for a folder that does
// not exist when create is FALSE (ERROR_FILE_NOT_FOUND). With create TRUE a missing folder is
// created with its parents; it is never created otherwise.
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create);

// SHGetFolderPathW flags: the folder's current and default paths are the same on this machine.
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;
// Writes the path of a special folder into path (MAX_PATH characters, no trailing separator).
// With CSIDL_FLAG_DONT_VERIFY in csidl the path is given whether the folder exists or not; with
// CSIDL_FLAG_CREATE a missing folder is created with its parents. Results: S_OK;
// E_INVALIDARG (path empty) for a code that names no file-system folder (as for
// SHGetSpecialFolderPathW) or flags other than the two above; E_FAIL (path empty) for a
// folder that does not exist and may be neither created nor left unverified. token names
// the user, who is the machine's one user whatever is given.
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);

// The folders Windows tells a 32-bit process of, by the machine's version and bits.
//
// GetSystemDirectoryW: "C:\Windows\system32" (on 5.x "C:\WINDOWS\system32"), on a 64-bit
// machine too, where the 32-bit view's own system folder is the one GetSystemWow64DirectoryW
// gives ("C:\Windows\SysWOW64"); a 32-bit machine has none of that (0, last error
// ERROR_CALL_NOT_IMPLEMENTED). Both return the length written without the terminator, or,
// when size is too small, the size needed with the terminator and nothing written.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size);
// The folder that holds the users' profiles: "C:\Documents and Settings" on 5.x, "C:\Users"
// from 6.0 on. *size is the buffer's size in characters; TRUE with *size set to the length
// with the terminator, or FALSE with ERROR_INSUFFICIENT_BUFFER and *size set to the size
// needed (buffer may be null then); ERROR_INVALID_PARAMETER for a null size.
BOOL GetProfilesDirectoryW(LPWSTR buffer, DWORD* size);

// ERROR_ENVVAR_NOT_FOUND: no such variable.
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
// The value of one of the environment variables Windows gives a 32-bit process that name the
// machine's folders (names compared without regard to case): SystemDrive, SystemRoot, windir,
// ProgramFiles and CommonProgramFiles (the 32-bit view's), on a 64-bit machine
// ProgramFiles(x86) and CommonProgramFiles(x86), and from 6.1 on also ProgramW6432 and
// CommonProgramW6432 (the native view's), ALLUSERSPROFILE, USERPROFILE, APPDATA, and from 6.0
// on ProgramData, PUBLIC and LOCALAPPDATA. Returns the length written without the terminator;
// when size is too small, the size needed with the terminator and nothing written; 0 with
// ERROR_ENVVAR_NOT_FOUND for any other name.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

// COM on the calling thread, which the shell's verbs need (their handlers are COM objects):
// CoInitializeEx answers S_OK for the thread's first initialisation, S_FALSE for a further one
// of the same model, RPC_E_CHANGED_MODE (and counts nothing) for another model; each S_OK or
// S_FALSE is matched by one CoUninitialize.
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

// Runs a shell verb on file. Carried out: "taskbarunpin" (from 6.1 on, before 10.0, which no
// longer has the verb; on a thread that has initialised COM), which removes every
// taskbar pin that is file itself, or is named as file or as file's name with ".lnk" for its
// extension, or is a shortcut whose target is file (or, when file is a shortcut, file's
// target). Results, as Windows gives them: kShellExecuteDone (> 32) when a pin was removed;
// SE_ERR_FNF when file is null, empty or missing and nothing matched; SE_ERR_NOASSOC (last
// error ERROR_NO_ASSOCIATION, 1155) for a file with no pin and for verbs that have no handler
// (a verb's handler cannot be created without COM).
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                        LPCWSTR directory, INT showCommand);

// Tells the shell that something changed, so that its windows show it.
void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2);

}  // namespace win
