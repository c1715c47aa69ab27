#include "win/prefix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "win/registry.h"
#include "win/shell.h"

namespace win {

namespace {

struct PrefixState {
  std::mutex lock;
  std::string root;  // empty until first use
  std::optional<MachineFacts> facts;
};

PrefixState& State() {
  static PrefixState* state = new PrefixState;
  return *state;
}

std::string DefaultRoot() {
  if (const char* env = std::getenv("WIN_PREFIX"); env && *env) return env;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.winprefix";
}

std::string StripTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string FactsPath(const std::string& root) { return root + "/machine.conf"; }

MachineFacts ReadFacts(const std::string& root) {
  MachineFacts facts;
  std::ifstream in(FactsPath(root));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    auto num = [&] { return static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10)); };
    if (key == "windows") {
      unsigned major = 0, minor = 0;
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
    }
  }
  return facts;
}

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
        << "elevated=" << (facts.elevated ? 1 : 0) << '\n';
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), FactsPath(root).c_str()) == 0;
}

bool MakeDir(const std::string& dir, std::string* error) {
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  if (error) *error = "cannot create folder " + dir + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool DefaultFactsFor(const std::string& version, MachineFacts* facts) {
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
  if (s.root.empty()) s.root = StripTrailingSlashes(DefaultRoot());
  return s.root;
}

void SetPrefixRoot(const std::string& hostDir) {
  PrefixState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.root = StripTrailingSlashes(hostDir);
  s.facts.reset();
}

bool PrefixExists() { return ::access(FactsPath(PrefixRoot()).c_str(), F_OK) == 0; }

std::string TrustedRootsFile() {
  std::string path = PrefixRoot() + "/trusted_roots.pem";
  return ::access(path.c_str(), F_OK) == 0 ? path : std::string();
}

MachineFacts Facts() {
  std::string root = PrefixRoot();
  PrefixState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.facts) s.facts = ReadFacts(root);
  return *s.facts;
}

bool SetFacts(const MachineFacts& facts) {
  std::string root = PrefixRoot();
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
  for (size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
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
  SetPrefixRoot(root);
  if (!RegInitStore()) {
    if (error) *error = "cannot create the registry store in " + root;
    return false;
  }
  if (!ShellCreateDefaultFolders()) {
    if (error) *error = "cannot create the folders of a fresh installation in " + root;
    return false;
  }
  return true;
}

}  // namespace win
