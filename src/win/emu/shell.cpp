#include "win/emu/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "win/emu/prefix.h"
#include "win/emu/scoped.h"
#include "win/text.h"

namespace win {

namespace {

constexpr DWORD kErrorNoAssociation = 1155;  // ERROR_NO_ASSOCIATION
constexpr char16_t kPinnedTail[] =
    u"\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\TaskBar";
constexpr char16_t kQuickLaunchTail[] = u"\\Microsoft\\Internet Explorer\\Quick Launch";

// Where a machine of the given facts keeps its folders.
struct Layout {
  bool v5 = false;
  bool inetCacheNames = false;  // 6.3 on: INetCache and INetCookies
  std::u16string windows, system, systemX86, programFiles, programFilesX86;
  std::u16string profile, allUsers, roaming, local, startMenu, commonStartMenu, documents;
  std::u16string programData, publicDir;
  std::u16string nativeSystem, nativeProgramFiles, profiles;  // the native view's, the profiles'
};

Layout LayoutOf(const MachineFacts& facts) {
  Layout l;
  l.v5 = facts.majorVersion < 6;
  l.inetCacheNames = facts.majorVersion > 6 || (facts.majorVersion == 6 && facts.minorVersion >= 3);
  bool wide = facts.nativeBits == 64;
  std::u16string user = Utf8ToUtf16(facts.userName);
  l.windows = l.v5 ? u"C:\\WINDOWS" : u"C:\\Windows";
  l.system = l.windows + u"\\system32";
  l.systemX86 = wide ? l.windows + u"\\SysWOW64" : l.system;
  l.programFiles = wide ? u"C:\\Program Files (x86)" : u"C:\\Program Files";
  l.programFilesX86 = l.programFiles;
  l.nativeSystem = l.system;
  l.nativeProgramFiles = u"C:\\Program Files";
  l.profiles = l.v5 ? u"C:\\Documents and Settings" : u"C:\\Users";
  if (l.v5) {
    l.profile = u"C:\\Documents and Settings\\" + user;
    l.allUsers = u"C:\\Documents and Settings\\All Users";
    l.roaming = l.profile + u"\\Application Data";
    l.local = l.profile + u"\\Local Settings\\Application Data";
    l.startMenu = l.profile + u"\\Start Menu";
    l.commonStartMenu = l.allUsers + u"\\Start Menu";
    l.documents = l.profile + u"\\My Documents";
  } else {
    l.profile = u"C:\\Users\\" + user;
    l.roaming = l.profile + u"\\AppData\\Roaming";
    l.local = l.profile + u"\\AppData\\Local";
    l.startMenu = l.roaming + u"\\Microsoft\\Windows\\Start Menu";
    l.programData = u"C:\\ProgramData";
    l.publicDir = u"C:\\Users\\Public";
    l.commonStartMenu = l.programData + u"\\Microsoft\\Windows\\Start Menu";
    l.documents = l.profile + u"\\Documents";
  }
  return l;
}

// The folder of a special folder code on this layout; nothing for codes without a folder.
std::optional<std::u16string> FolderOf(const Layout& l, int csidl) {
  const bool v5 = l.v5;
  const std::u16string& shared = v5 ? l.allUsers : l.publicDir;
  const std::u16string winShell = l.roaming + u"\\Microsoft\\Windows";
  switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
      return l.profile + u"\\Desktop";
    case CSIDL_PROGRAMS:
      return l.startMenu + u"\\Programs";
    case CSIDL_PERSONAL:
      return l.documents;
    case CSIDL_MYDOCUMENTS:
      if (v5) return std::nullopt;  // the desktop's virtual "My Documents" item
      return l.documents;
    case CSIDL_FAVORITES:
      return l.profile + u"\\Favorites";
    case CSIDL_STARTUP:
      return l.startMenu + u"\\Programs\\Startup";
    case CSIDL_RECENT:
      return v5 ? l.profile + u"\\Recent" : winShell + u"\\Recent";
    case CSIDL_SENDTO:
      return v5 ? l.profile + u"\\SendTo" : winShell + u"\\SendTo";
    case CSIDL_STARTMENU:
      return l.startMenu;
    case CSIDL_MYMUSIC:
      return v5 ? l.documents + u"\\My Music" : l.profile + u"\\Music";
    case CSIDL_MYVIDEO:
      return v5 ? l.documents + u"\\My Videos" : l.profile + u"\\Videos";
    case CSIDL_MYPICTURES:
      return v5 ? l.documents + u"\\My Pictures" : l.profile + u"\\Pictures";
    case CSIDL_NETHOOD:
      return v5 ? l.profile + u"\\NetHood" : winShell + u"\\Network Shortcuts";
    case CSIDL_PRINTHOOD:
      return v5 ? l.profile + u"\\PrintHood" : winShell + u"\\Printer Shortcuts";
    case CSIDL_TEMPLATES:
      return v5 ? l.profile + u"\\Templates" : winShell + u"\\Templates";
    case CSIDL_FONTS:
      return l.windows + u"\\Fonts";
    case CSIDL_RESOURCES:
      return l.windows + u"\\Resources";
    case CSIDL_COMMON_STARTMENU:
      return l.commonStartMenu;
    case CSIDL_COMMON_PROGRAMS:
      return l.commonStartMenu + u"\\Programs";
    case CSIDL_COMMON_STARTUP:
      return l.commonStartMenu + u"\\Programs\\Startup";
    case CSIDL_COMMON_ADMINTOOLS:
      return l.commonStartMenu + u"\\Programs\\Administrative Tools";
    case CSIDL_ADMINTOOLS:
      return l.startMenu + u"\\Programs\\Administrative Tools";
    case CSIDL_COMMON_DESKTOPDIRECTORY:
      return shared + u"\\Desktop";
    case CSIDL_COMMON_DOCUMENTS:
      return shared + u"\\Documents";
    case CSIDL_COMMON_MUSIC:
      return v5 ? shared + u"\\Documents\\My Music" : shared + u"\\Music";
    case CSIDL_COMMON_PICTURES:
      return v5 ? shared + u"\\Documents\\My Pictures" : shared + u"\\Pictures";
    case CSIDL_COMMON_VIDEO:
      return v5 ? shared + u"\\Documents\\My Videos" : shared + u"\\Videos";
    case CSIDL_COMMON_FAVORITES:
      return v5 ? l.allUsers + u"\\Favorites" : l.profile + u"\\Favorites";
    case CSIDL_COMMON_APPDATA:
      return v5 ? l.allUsers + u"\\Application Data" : l.programData;
    case CSIDL_COMMON_TEMPLATES:
      return v5 ? l.allUsers + u"\\Templates" : l.programData + u"\\Microsoft\\Windows\\Templates";
    case CSIDL_APPDATA:
      return l.roaming;
    case CSIDL_LOCAL_APPDATA:
      return l.local;
    case CSIDL_INTERNET_CACHE:
      if (v5) return l.profile + u"\\Local Settings\\Temporary Internet Files";
      return l.local + (l.inetCacheNames ? u"\\Microsoft\\Windows\\INetCache"
                                         : u"\\Microsoft\\Windows\\Temporary Internet Files");
    case CSIDL_COOKIES:
      if (v5) return l.profile + u"\\Cookies";
      return l.inetCacheNames ? l.local + u"\\Microsoft\\Windows\\INetCookies"
                              : winShell + u"\\Cookies";
    case CSIDL_HISTORY:
      return v5 ? l.profile + u"\\Local Settings\\History"
                : l.local + u"\\Microsoft\\Windows\\History";
    case CSIDL_WINDOWS:
      return l.windows;
    case CSIDL_SYSTEM:
    case CSIDL_SYSTEMX86:
      return l.systemX86;  // a 32-bit program's system folder
    case CSIDL_PROGRAM_FILES:
    case CSIDL_PROGRAM_FILESX86:
      return l.programFiles;
    case CSIDL_PROGRAM_FILES_COMMON:
    case CSIDL_PROGRAM_FILES_COMMONX86:
      return l.programFiles + u"\\Common Files";
    case CSIDL_PROFILE:
      return l.profile;
    default:
      return std::nullopt;  // virtual folders and unassigned codes
  }
}

bool HostIsDir(const std::string& hostPath) {
  struct stat st {};
  return ::stat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HostIsFile(const std::string& hostPath) {
  struct stat st {};
  return ::stat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ToHost(const std::u16string& winPath, std::string* hostPath) {
  DWORD error = ERROR_SUCCESS;
  return WindowsToHostPath(winPath.c_str(), hostPath, &error);
}

// Creates a Windows folder with its parents, each component found ignoring case first.
bool MakeFolder(const std::u16string& winPath) {
  for (size_t cut = winPath.find(u'\\', 3);; cut = winPath.find(u'\\', cut + 1)) {
    std::u16string part = cut == std::u16string::npos ? winPath : winPath.substr(0, cut);
    std::string host;
    if (!ToHost(part, &host)) return false;
    if (::mkdir(host.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (!HostIsDir(host)) return false;
    if (cut == std::u16string::npos) return true;
  }
}

std::vector<std::u16string> DefaultFolders(const MachineFacts& facts) {
  Layout l = LayoutOf(facts);
  std::vector<std::u16string> folders;
  for (int csidl = 0; csidl <= CSIDL_RESOURCES; ++csidl)
    if (auto folder = FolderOf(l, csidl)) folders.push_back(*folder);
  folders.push_back(l.system);
  folders.push_back(l.windows + u"\\Temp");
  folders.push_back(u"C:\\Program Files\\Common Files");  // the native one on a 64-bit machine
  folders.push_back(l.v5 ? l.profile + u"\\Local Settings\\Temp" : l.local + u"\\Temp");
  if (!l.v5) folders.push_back(l.publicDir);
  folders.push_back(l.roaming + kQuickLaunchTail);
  if (facts.majorVersion > 6 || (facts.majorVersion == 6 && facts.minorVersion >= 1))
    folders.push_back(l.roaming + kPinnedTail);
  return folders;
}

bool PinningSupported(const MachineFacts& facts) {
  return facts.majorVersion > 6 || (facts.majorVersion == 6 && facts.minorVersion >= 1);
}

// The pinned-items folders that exist: the roaming one, and a local one when present.
std::vector<std::string> PinnedFolderHostPaths() {
  std::vector<std::string> out;
  Layout l = LayoutOf(Facts());
  for (const auto& base : {l.roaming, l.local}) {
    std::string host;
    if (ToHost(base + kPinnedTail, &host) && HostIsDir(host)) out.push_back(host);
  }
  return out;
}

std::vector<std::string> ListFiles(const std::string& hostDir) {
  std::vector<std::string> names;
  detail::HostDir dir(::opendir(hostDir.c_str()));
  if (!dir) return names;
  while (dirent* d = ::readdir(dir.get())) {
    std::string name = d->d_name;
    if (name != "." && name != ".." && HostIsFile(hostDir + "/" + name)) names.push_back(name);
  }
  dir.reset();
  std::sort(names.begin(), names.end());
  return names;
}

// A Windows path in the form two spellings of one file share: resolved against the prefix
// (existing components in their stored case), then folded.
std::u16string PathKey(const std::u16string& winPath) {
  std::string host;
  if (!ToHost(winPath, &host)) return FoldCase(winPath);
  return FoldCase(HostToWindowsPath(host));
}

bool ReadHostShortcut(const std::string& hostPath, std::u16string* target) {
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024)
    return false;
  std::ifstream in(hostPath, std::ios::binary);
  std::string line;
  bool header = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "[Shortcut]") {
      header = true;
    } else if (header && line.size() > 7 &&
               EqualsNoCase(Utf8ToUtf16(line.substr(0, 7)), u"Target=")) {
      *target = Utf8ToUtf16(line.substr(7));
      return true;
    }
  }
  return false;
}

bool WriteHostFile(const std::string& hostPath, const std::string& bytes) {
  int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

std::u16string FileNameOf(const std::u16string& winPath) {
  size_t cut = winPath.find_last_of(u"\\/");
  return cut == std::u16string::npos ? winPath : winPath.substr(cut + 1);
}

std::u16string LinkNameFor(const std::u16string& fileName) {
  size_t dot = fileName.find_last_of(u'.');
  return (dot == std::u16string::npos ? fileName : fileName.substr(0, dot)) + u".lnk";
}

// Removes the pins that stand for file; the number removed.
int UnpinFromTaskbar(const std::u16string& file) {
  std::u16string fileKey = PathKey(file);
  std::u16string name = FileNameOf(file);
  std::u16string linkName = LinkNameFor(name);
  std::string fileHost;
  std::u16string fileTargetKey;
  if (ToHost(file, &fileHost)) {
    std::u16string target;
    if (ReadHostShortcut(fileHost, &target)) fileTargetKey = PathKey(target);
  }
  int removed = 0;
  for (const std::string& folder : PinnedFolderHostPaths()) {
    for (const std::string& pin : ListFiles(folder)) {
      std::string pinHost = folder + "/" + pin;
      std::u16string pinName = Utf8ToUtf16(pin);
      bool match =
          pinHost == fileHost || EqualsNoCase(pinName, name) || EqualsNoCase(pinName, linkName);
      std::u16string target;
      if (!match && ReadHostShortcut(pinHost, &target)) {
        std::u16string targetKey = PathKey(target);
        match = targetKey == fileKey || (!fileTargetKey.empty() && targetKey == fileTargetKey);
      }
      if (match && ::unlink(pinHost.c_str()) == 0) ++removed;
    }
  }
  return removed;
}

// Journal lines.

std::string Escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == '%' || c == 0x7F) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      unsigned value = 0;
      if (std::sscanf(std::string(text.substr(i + 1, 2)).c_str(), "%2x", &value) == 1) {
        out += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string WideField(LPCWSTR text) { return text ? Escape(Utf16ToUtf8(text)) : std::string(); }

void AppendJournal(const std::string& call,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string line = call;
  for (const auto& [name, value] : fields) line += "\t" + name + "=" + value;
  line += "\n";
  int fd = ::open(ShellJournalPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write of the whole line: appends of other writers land before or after it.
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

std::string NotifyItem(UINT flags, LPCVOID item) {
  if (!item) return {};
  switch (flags & SHCNF_TYPE) {
    case SHCNF_PATHW:
    case SHCNF_PRINTERW:
      return WideField(static_cast<LPCWSTR>(item));
    case SHCNF_PATHA:
    case SHCNF_PRINTERA:
      return Escape(static_cast<const char*>(item));
    case SHCNF_DWORD: {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", *static_cast<const DWORD*>(item));
      return hex;
    }
    default:
      return "<idlist>";
  }
}

// Copies text into buffer as the kernel's folder and variable calls do: the length without the
// terminator when it fits, else the size needed with it (nothing written).
DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (!buffer || size < needed) return needed;
  std::memcpy(buffer, text.c_str(), needed * sizeof(char16_t));
  return needed - 1;
}

// The folder variables of a 32-bit process's environment on a machine of the given facts.
std::optional<std::u16string> FolderVariable(const MachineFacts& facts, std::u16string_view name) {
  const Layout l = LayoutOf(facts);
  const bool wide = facts.nativeBits == 64;
  const bool w6432 =
      wide && (facts.majorVersion > 6 || (facts.majorVersion == 6 && facts.minorVersion >= 1));
  const struct {
    const char16_t* name;
    bool present;
    std::u16string value;
  } variables[] = {
      {u"SystemDrive", true, u"C:"},
      {u"SystemRoot", true, l.windows},
      {u"windir", true, l.windows},
      {u"ProgramFiles", true, l.programFiles},
      {u"CommonProgramFiles", true, l.programFiles + u"\\Common Files"},
      {u"ProgramFiles(x86)", wide, l.programFilesX86},
      {u"CommonProgramFiles(x86)", wide, l.programFilesX86 + u"\\Common Files"},
      {u"ProgramW6432", w6432, l.nativeProgramFiles},
      {u"CommonProgramW6432", w6432, l.nativeProgramFiles + u"\\Common Files"},
      {u"ALLUSERSPROFILE", true, l.v5 ? l.allUsers : l.programData},
      {u"ProgramData", !l.v5, l.programData},
      {u"PUBLIC", !l.v5, l.publicDir},
      {u"USERPROFILE", true, l.profile},
      {u"APPDATA", true, l.roaming},
      {u"LOCALAPPDATA", !l.v5, l.local},
  };
  for (const auto& variable : variables) {
    if (variable.present && EqualsNoCase(name, variable.name)) return variable.value;
  }
  return std::nullopt;
}

HINSTANCE ToInstance(INT result) {
  return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(result));
}

}  // namespace

BOOL ShellCreateDefaultFolders() {
  bool ok = true;
  for (const auto& folder : DefaultFolders(Facts())) ok = MakeFolder(folder) && ok;
  return ok ? TRUE : FALSE;
}

BOOL SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL create) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  path[0] = u'\0';
  if (csidl & CSIDL_FLAG_CREATE) create = TRUE;
  auto folder = FolderOf(LayoutOf(Facts()), csidl & ~(CSIDL_FLAG_CREATE | CSIDL_FLAG_DONT_VERIFY));
  if (!folder || folder->size() >= MAX_PATH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string host;
  if (!ToHost(*folder, &host)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (!HostIsDir(host)) {
    if (!create) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    if (!MakeFolder(*folder)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  std::memcpy(path, folder->c_str(), (folder->size() + 1) * sizeof(char16_t));
  return TRUE;
}

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD flags, LPWSTR path) {
  if (!path) return E_INVALIDARG;
  path[0] = u'\0';
  if (flags != SHGFP_TYPE_CURRENT && flags != SHGFP_TYPE_DEFAULT) return E_INVALIDARG;
  auto folder = FolderOf(LayoutOf(Facts()), csidl & ~(CSIDL_FLAG_CREATE | CSIDL_FLAG_DONT_VERIFY));
  if (!folder || folder->size() >= MAX_PATH) return E_INVALIDARG;
  if (!(csidl & CSIDL_FLAG_DONT_VERIFY)) {
    std::string host;
    if (!ToHost(*folder, &host)) return E_FAIL;
    if (!HostIsDir(host) && (!(csidl & CSIDL_FLAG_CREATE) || !MakeFolder(*folder))) return E_FAIL;
  }
  std::memcpy(path, folder->c_str(), (folder->size() + 1) * sizeof(char16_t));
  return S_OK;
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  return CopyOut(LayoutOf(Facts()).nativeSystem, buffer, size);
}

UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size) {
  const MachineFacts facts = Facts();
  if (facts.nativeBits != 64) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  return CopyOut(LayoutOf(facts).systemX86, buffer, size);
}

BOOL GetProfilesDirectoryW(LPWSTR buffer, DWORD* size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string folder = LayoutOf(Facts()).profiles;
  const DWORD given = *size;
  *size = static_cast<DWORD>(folder.size() + 1);
  if (!buffer || given < *size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  CopyOut(folder, buffer, given);
  return TRUE;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  auto value = name ? FolderVariable(Facts(), name) : std::nullopt;
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return CopyOut(*value, buffer, size);
}

namespace {
// COM on this thread: how often initialised, and the model of the first initialisation.
thread_local int t_comCount = 0;
thread_local DWORD t_comModel = 0;

// The taskbar's unpin verb: from 6.1 on, gone in 10.0; its handler is a COM object.
bool UnpinVerbAvailable(const MachineFacts& facts) {
  return PinningSupported(facts) && facts.majorVersion < 10 && t_comCount > 0;
}
}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  const DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (t_comCount > 0 && model != t_comModel) return RPC_E_CHANGED_MODE;
  if (t_comCount++ > 0) return S_FALSE;
  t_comModel = model;
  return S_OK;
}

void CoUninitialize() {
  if (t_comCount > 0) --t_comCount;
}

HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        INT showCommand) {
  INT result = SE_ERR_NOASSOC;
  bool unpin = verb && EqualsNoCase(verb, u"taskbarunpin") && UnpinVerbAvailable(Facts());
  if (!file || !*file) {
    result = SE_ERR_FNF;
  } else if (unpin) {
    std::string host;
    if (UnpinFromTaskbar(file) > 0) {
      result = kShellExecuteDone;
    } else if (!ToHost(file, &host) || ::access(host.c_str(), F_OK) != 0) {
      result = SE_ERR_FNF;
    }
  }
  AppendJournal("ShellExecuteW", {{"verb", WideField(verb)},
                                  {"file", WideField(file)},
                                  {"params", WideField(parameters)},
                                  {"dir", WideField(directory)},
                                  {"show", std::to_string(showCommand)},
                                  {"result", std::to_string(result)}});
  if (result <= 32)
    SetLastError(result == SE_ERR_NOASSOC ? kErrorNoAssociation : ERROR_FILE_NOT_FOUND);
  return ToInstance(result);
}

void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2) {
  char event[16], flagText[16];
  std::snprintf(event, sizeof event, "0x%08X", static_cast<unsigned>(eventId));
  std::snprintf(flagText, sizeof flagText, "0x%08X", flags);
  AppendJournal("SHChangeNotify", {{"event", event},
                                   {"flags", flagText},
                                   {"item1", NotifyItem(flags, item1)},
                                   {"item2", NotifyItem(flags, item2)}});
}

BOOL ShellCreateShortcut(LPCWSTR linkPath, LPCWSTR target) {
  std::string host;
  DWORD error = ERROR_SUCCESS;
  if (!linkPath || !target || !WindowsToHostPath(linkPath, &host, &error)) {
    SetLastError(linkPath && target ? error : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!WriteHostFile(host, "[Shortcut]\r\nTarget=" + Utf16ToUtf8(target) + "\r\n")) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOOL ShellReadShortcut(LPCWSTR linkPath, std::u16string* target) {
  std::string host;
  DWORD error = ERROR_SUCCESS;
  if (!linkPath || !target || !WindowsToHostPath(linkPath, &host, &error)) return FALSE;
  return ReadHostShortcut(host, target) ? TRUE : FALSE;
}

BOOL ShellPinToTaskbar(LPCWSTR file) {
  MachineFacts facts = Facts();
  if (!file || !*file || !PinningSupported(facts)) return FALSE;
  std::u16string folder = LayoutOf(facts).roaming + kPinnedTail;
  if (!MakeFolder(folder)) return FALSE;
  std::u16string name = FileNameOf(file);
  std::string fileHost, pinHost;
  std::u16string target;
  if (ToHost(file, &fileHost) && ReadHostShortcut(fileHost, &target)) {
    return ToHost(folder + u"\\" + name, &pinHost) &&
                   WriteHostFile(pinHost, "[Shortcut]\r\nTarget=" + Utf16ToUtf8(target) + "\r\n")
               ? TRUE
               : FALSE;
  }
  return ShellCreateShortcut((folder + u"\\" + LinkNameFor(name)).c_str(), file);
}

std::vector<std::u16string> ShellTaskbarPins() {
  std::vector<std::u16string> pins;
  for (const std::string& folder : PinnedFolderHostPaths())
    for (const std::string& name : ListFiles(folder))
      pins.push_back(HostToWindowsPath(folder + "/" + name));
  std::sort(pins.begin(), pins.end());
  return pins;
}

std::string ShellJournalEntry::Field(const std::string& name) const {
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return {};
}

std::string ShellJournalPath() { return PrefixRoot() + "/journal.log"; }

std::vector<ShellJournalEntry> ReadShellJournal() {
  std::vector<ShellJournalEntry> entries;
  std::ifstream in(ShellJournalPath(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ShellJournalEntry entry;
    std::istringstream parts(line);
    std::string part;
    std::getline(parts, entry.call, '\t');
    while (std::getline(parts, part, '\t')) {
      size_t eq = part.find('=');
      if (eq == std::string::npos) continue;
      entry.fields.emplace_back(part.substr(0, eq), Unescape(part.substr(eq + 1)));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

BOOL ClearShellJournal() {
  int fd = ::open(ShellJournalPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return FALSE;
  ::close(fd);
  return TRUE;
}

}  // namespace win
