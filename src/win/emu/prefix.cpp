/*
 * Keeps track of which host folder plays the Windows machine and what that machine claims to be.
 * One mutex-guarded state holds the root and a cached copy of the facts; the root is settled on
 * first use, the facts are read from machine.conf on first request, and switching the root drops
 * them. Creating a prefix makes the folders, writes the facts, switches to the new root and only
 * then builds the registry store, the shell folders and their access lists, since those steps work
 * on the prefix in use.
 */
#include "win/emu/prefix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "win/emu/file_internal.h"
#include "win/emu/registry.h"
#include "win/emu/security.h"
#include "win/emu/shell.h"
#include "win/text.h"

namespace win {

namespace {

struct PrefixState {
  std::mutex lock;
  std::string root;  // empty until first use
  std::optional<MachineFacts> facts;
};

PrefixState& State() {
  // Allocated once and never destroyed, so code that runs during process exit can still use the
  // state.
  static PrefixState* state = new PrefixState;
  return *state;
}

std::string DefaultRoot() {
  // An empty WIN_PREFIX counts as unset, and so does an empty HOME below.
  if (const char* env = std::getenv("WIN_PREFIX"); env && *env) return env;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.winprefix";
}

// The size test keeps a lone "/" intact, so only empty input gives an empty result.
std::string StripTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string FactsPath(const std::string& root) { return root + "/machine.conf"; }

// Starts from the struct's defaults and overrides what the file names. A missing file, an unknown
// key or a line without "=" therefore changes nothing.
MachineFacts ReadFacts(const std::string& root) {
  MachineFacts facts;
  std::ifstream in(FactsPath(root));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first "=", so a value may itself contain that character.
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // Text that does not start with a number yields 0 here, not the default.
    auto num = [&] { return static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10)); };
    if (key == "windows") {
      unsigned major = 0, minor = 0;
      // One number is enough: "10" gives 10.0, while unreadable text leaves both defaults in
      // place.
      if (std::sscanf(value.c_str(), "%u.%u", &major, &minor) >= 1) {
        facts.majorVersion = major;
        facts.minorVersion = minor;
      }
    } else if (key == "build") {
      facts.buildNumber = num();
    } else if (key == "bits") {
      facts.nativeBits = num();
    } else if (key == "acp") {
      facts.ansiCodePage = num();
    } else if (key == "user") {
      facts.userName = value;
    } else if (key == "elevated") {
      facts.elevated = value == "1" || value == "yes" || value == "true";
    } else if (key == "virtualization") {
      facts.virtualization = value == "1" || value == "yes" || value == "true";
    }
  }
  return facts;
}

// Writes a temporary file beside the real one and renames it over the top, so a reader sees either
// the old facts or the complete new ones. The keys must match those ReadFacts understands.
bool WriteFacts(const std::string& root, const MachineFacts& facts) {
  std::string tmp = FactsPath(root) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << "windows=" << facts.majorVersion << '.' << facts.minorVersion << '\n'
        << "build=" << facts.buildNumber << '\n'
        << "bits=" << facts.nativeBits << '\n'
        << "acp=" << facts.ansiCodePage << '\n'
        << "user=" << facts.userName << '\n'
        << "elevated=" << (facts.elevated ? 1 : 0) << '\n'
        << "virtualization=" << (facts.virtualization ? 1 : 0) << '\n';
    // Flushing here brings a write error, such as a full disk, to light before the rename replaces
    // the good file. The enclosing block closes the stream first.
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), FactsPath(root).c_str()) == 0;
}

bool MakeDir(const std::string& dir, std::string* error) {
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
    // EEXIST is also reported when a plain file has the name, so success depends on a folder
    // really being there.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  if (error) *error = "cannot create folder " + dir + ": " + std::strerror(errno);
  return false;
}

// The access lists Windows gives the folders of a fresh installation of 6.0 or later, each
// protected from what lies above it: Program Files and the Windows folder belong to
// TrustedInstaller and let Users read and run; ProgramData lets Users add files and folders
// (which their makers then own); the common Start menu and desktop and the profiles folder let
// Users only read; the user's profile gives the user full control. 5.x machines keep the lists
// they inherit (everything open to the user), as before.
bool SetFreshMachineLists(const MachineFacts& facts, std::string* error) {
  if (facts.majorVersion < 6) return true;
  constexpr BYTE kAll = win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE;
  // Inherit-only entries do not apply to the folder that carries them, only to what is created
  // below. Pairing one with a flagless entry lets a folder and its contents have different rights:
  // administrators get kModify on Program Files itself but GENERIC_ALL beneath it.
  constexpr BYTE kBelow = kAll | win::INHERIT_ONLY_ACE;
  constexpr ACCESS_MASK kReadRun = 0x001200A9, kModify = 0x001301BF;
  constexpr ACCESS_MASK kAddEntries =
      FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
  const char* kInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  const char* kSystem = "S-1-5-18";
  const char* kAdmins = "S-1-5-32-544";
  const char* kUsers = "S-1-5-32-545";
  const char* kCreator = "S-1-3-0";
  LPWSTR userText = nullptr;
  if (!ConvertSidToStringSidW(CurrentUserSid(), &userText)) return false;
  // Copied before the buffer is freed. The profile entries and the folder table keep pointers into
  // this string, so it must outlive the loop below.
  const std::string user = Utf16ToUtf8(userText);
  LocalFree(userText);
  using Entries = std::vector<detail::ListEntry>;
  const Entries programs = {
      {false, 0, FILE_ALL_ACCESS, kInstaller},
      {false, win::CONTAINER_INHERIT_ACE | win::INHERIT_ONLY_ACE, GENERIC_ALL, kInstaller},
      {false, 0, kModify, kSystem},
      {false, kBelow, GENERIC_ALL, kSystem},
      {false, 0, kModify, kAdmins},
      {false, kBelow, GENERIC_ALL, kAdmins},
      {false, 0, kReadRun, kUsers},
      {false, kBelow, GENERIC_READ | GENERIC_EXECUTE, kUsers},
      {false, kBelow, GENERIC_ALL, kCreator}};
  const Entries programData = {{false, kBelow, GENERIC_ALL, kCreator},
                               {false, kBelow, GENERIC_ALL, kSystem},
                               {false, 0, FILE_ALL_ACCESS, kSystem},
                               {false, kAll, FILE_ALL_ACCESS, kAdmins},
                               {false, kAll, kReadRun, kUsers},
                               {false, win::CONTAINER_INHERIT_ACE, kAddEntries, kUsers}};
  const Entries readOnly = {{false, kAll, FILE_ALL_ACCESS, kSystem},
                            {false, kAll, FILE_ALL_ACCESS, kAdmins},
                            {false, kAll, kReadRun, kUsers}};
  const Entries profile = {{false, kAll, FILE_ALL_ACCESS, kSystem},
                           {false, kAll, FILE_ALL_ACCESS, kAdmins},
                           {false, kAll, FILE_ALL_ACCESS, user.c_str()}};
  struct Folder {
    int csidl;  // or -1 for path
    const char16_t* path;
    const Entries* entries;
    const char* owner;
  } folders[] = {
      {-1, u"C:\\Program Files", &programs, kInstaller},
      {facts.nativeBits == 64 ? -1 : -2, u"C:\\Program Files (x86)", &programs, kInstaller},
      {CSIDL_WINDOWS, nullptr, &programs, kInstaller},
      {CSIDL_COMMON_APPDATA, nullptr, &programData, kSystem},
      {CSIDL_COMMON_STARTMENU, nullptr, &readOnly, kSystem},
      {CSIDL_COMMON_DESKTOPDIRECTORY, nullptr, &readOnly, kSystem},
      {-1, u"C:\\Users", &readOnly, kSystem},
      {CSIDL_PROFILE, nullptr, &profile, user.c_str()},
  };
  for (const Folder& f : folders) {
    // -2 marks "Program Files (x86)" on a machine whose nativeBits is not 64, where that folder is
    // left out.
    if (f.csidl == -2) continue;
    // Zero-filled, so the literal copied in below is already terminated.
    WCHAR path[MAX_PATH] = {};
    if (f.path) {
      std::u16string text = f.path;
      std::copy(text.begin(), text.end(), path);
    } else if (!SHGetSpecialFolderPathW(nullptr, path, f.csidl, TRUE)) {
      // A special folder that cannot be resolved is passed over, as is a path without a host
      // counterpart; neither makes the setup fail.
      continue;
    }
    std::string host;
    DWORD code = 0;
    if (!WindowsToHostPath(path, &host, &code)) continue;
    DWORD stored = detail::SetFolderList(host, *f.entries, f.owner, true);
    // ERROR_EAS_NOT_SUPPORTED is tolerated so that a prefix can still be created on a host file
    // system without extended attributes. Other errors stop the setup.
    if (stored != ERROR_SUCCESS && stored != ERROR_EAS_NOT_SUPPORTED) {
      if (error) *error = "cannot store the access list of " + host;
      return false;
    }
  }
  return true;
}

}  // namespace

bool DefaultFactsFor(const std::string& version, MachineFacts* facts) {
  // Filled in locally and copied out only for a known version, so *facts is untouched on false.
  // Fields not set here, such as nativeBits and userName, keep their struct defaults.
  MachineFacts f;
  if (version == "5.1") {
    f.majorVersion = 5;
    f.minorVersion = 1;
    f.buildNumber = 2600;
  } else if (version == "6.1") {
    f.majorVersion = 6;
    f.minorVersion = 1;
    f.buildNumber = 7601;
  } else if (version == "10.0") {
    f.majorVersion = 10;
    f.minorVersion = 0;
    f.buildNumber = 19045;
  } else {
    return false;
  }
  *facts = f;
  return true;
}

std::string PrefixRoot() {
  PrefixState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // The environment is consulted only while no root is set; a later change to WIN_PREFIX has no
  // effect. The caller gets a copy, so it needs no lock to use it.
  if (s.root.empty()) s.root = StripTrailingSlashes(DefaultRoot());
  return s.root;
}

void SetPrefixRoot(const std::string& hostDir) {
  PrefixState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // An empty hostDir makes the next PrefixRoot call choose the default again.
  s.root = StripTrailingSlashes(hostDir);
  // The cached facts belong to the old root, so they have to go under the same lock that changes
  // it.
  s.facts.reset();
}

bool PrefixExists() { return ::access(FactsPath(PrefixRoot()).c_str(), F_OK) == 0; }

// Returns an empty string when the prefix has no such file.
std::string TrustedRootsFile() {
  std::string path = PrefixRoot() + "/trusted_roots.pem";
  return ::access(path.c_str(), F_OK) == 0 ? path : std::string();
}

MachineFacts Facts() {
  // Fetched before locking: PrefixRoot takes the same non-recursive mutex, so calling it under the
  // guard would deadlock.
  std::string root = PrefixRoot();
  PrefixState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.facts) s.facts = ReadFacts(root);
  return *s.facts;
}

bool SetFacts(const MachineFacts& facts) {
  std::string root = PrefixRoot();
  // The disk comes first; if the write fails, the cached facts stay as they were.
  if (!WriteFacts(root, facts)) return false;
  PrefixState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.facts = facts;
  return true;
}

bool InitPrefix(const std::string& hostDir, const MachineFacts& facts, std::string* error) {
  std::string root = StripTrailingSlashes(hostDir);
  if (root.empty()) {
    if (error) *error = "no prefix folder given";
    return false;
  }
  // The prefix folder may be new along with its parents, as with mkdir -p.
  for (size_t slash = root.find('/', 1); slash != std::string::npos;
       slash = root.find('/', slash + 1)) {
    // For "/a/b/c" this makes "/a" and "/a/b"; the last folder follows below. Searching from index
    // 1 skips the leading slash, which would otherwise give an empty name.
    if (!MakeDir(root.substr(0, slash), error)) return false;
  }
  if (!MakeDir(root, error) || !MakeDir(root + "/drive_c", error) ||
      !MakeDir(root + "/objects", error)) {
    return false;
  }
  if (!WriteFacts(root, facts)) {
    if (error) *error = "cannot write " + FactsPath(root);
    return false;
  }
  // The registry and shell steps take no folder argument, so the new root must be in use before
  // they run. It remains in use if one of them fails. The switch also drops cached facts, so the
  // next read sees the file just written.
  SetPrefixRoot(root);
  if (!RegInitStore()) {
    if (error) *error = "cannot create the registry store in " + root;
    return false;
  }
  if (!ShellCreateDefaultFolders()) {
    if (error) *error = "cannot create the folders of a fresh installation in " + root;
    return false;
  }
  // Left until last because it resolves Windows paths through the new prefix and puts lists on its
  // folders.
  return SetFreshMachineLists(facts, error);
}

}  // namespace win
