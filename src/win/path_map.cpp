// Windows paths <-> host paths: C: is the prefix's drive_c/, Z: is the host's root.
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <algorithm>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "win/file_internal.h"
#include "win/prefix.h"
#include "win/text.h"

namespace win {

namespace {

constexpr size_t kLongPathLimit = 32767 - 1;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Characters Windows refuses anywhere in a file or folder name.
bool IsInvalidNameChar(char16_t c) {
  return c < 32 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' ||
         c == u'*';
}

std::string DriveCHost() { return PrefixRoot() + "/drive_c"; }

// Splits a host path into its components, "." and ".." applied lexically.
std::vector<std::string> SplitHost(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  return parts;
}

std::string CurrentHostDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf)) return buf;
  return "/";
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The key under which a name is found without regard to case: its upper-case form.
std::string CaseKey(const char* name, size_t size) {
  std::string_view view(name, size);
  if (IsAscii(view)) {
    std::string key(view);
    for (char& c : key)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return key;
  }
  return Utf16ToUtf8(FoldCase(Utf8ToUtf16(view)));
}

// Folder listings by case key, so that looking up many names that do not exist yet (an update
// writes thousands of new files into a few folders) reads each folder once, not once per name.
// A listing is used again only while the folder's identity and change time are those it was
// read with, and only when that change time lay well before the reading: the file system
// stamps changes with a coarse clock, so a change in the same tick as the reading would
// otherwise go unseen.
class FolderListingCache {
 public:
  // The smallest entry of dir whose case key equals key's; empty when there is none or the
  // folder cannot be read.
  std::string Find(const std::string& dir, const std::string& key) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_listings.find(dir);
    if (it == m_listings.end() || !it->second.Matches(st)) {
      if (m_listings.size() >= kMaxFolders) m_listings.clear();
      Listing fresh;
      if (!fresh.Read(dir, st)) {
        m_listings.erase(dir);
        return {};
      }
      if (!fresh.trusted) {
        // Too recent to keep: answer from it once.
        auto hit = fresh.byKey.find(key);
        m_listings.erase(dir);
        return hit == fresh.byKey.end() ? std::string() : hit->second;
      }
      it = m_listings.insert_or_assign(dir, std::move(fresh)).first;
    }
    auto hit = it->second.byKey.find(key);
    return hit == it->second.byKey.end() ? std::string() : hit->second;
  }

 private:
  static constexpr size_t kMaxFolders = 256;
  static constexpr int64_t kSettledNs = 100'000'000;  // well above any file-system clock tick

  struct Listing {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    bool trusted = false;
    std::unordered_map<std::string, std::string> byKey;

    bool Matches(const struct stat& st) const {
      return st.st_dev == dev && st.st_ino == ino && st.st_mtim.tv_sec == mtime.tv_sec &&
             st.st_mtim.tv_nsec == mtime.tv_nsec && st.st_ctim.tv_sec == ctime.tv_sec &&
             st.st_ctim.tv_nsec == ctime.tv_nsec;
    }

    bool Read(const std::string& dir, const struct stat& st) {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      DIR* d = ::opendir(dir.c_str());
      if (!d) return false;
      while (struct dirent* e = ::readdir(d)) {
        const char* entry = e->d_name;
        if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
        std::string key = CaseKey(entry, std::strlen(entry));
        auto [slot, added] = byKey.try_emplace(std::move(key), entry);
        if (!added && std::strcmp(entry, slot->second.c_str()) < 0) slot->second = entry;
      }
      ::closedir(d);
      dev = st.st_dev;
      ino = st.st_ino;
      mtime = st.st_mtim;
      ctime = st.st_ctim;
      auto ns = [](const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
      trusted = ns(now) - std::max(ns(mtime), ns(ctime)) > kSettledNs;
      return true;
    }
  };

  std::mutex m_lock;
  std::unordered_map<std::string, Listing> m_listings;
};

FolderListingCache& Listings() {
  static FolderListingCache* cache = new FolderListingCache;
  return *cache;
}

// The name in folder dir that equals name without regard to case: the exact name when it
// exists, else the smallest matching entry, else empty.
std::string FindNoCase(const std::string& dir, const std::string& name) {
  std::string exact = (dir.empty() ? std::string() : dir) + "/" + name;
  struct stat st;
  if (::lstat(exact.c_str(), &st) == 0) return name;
  return Listings().Find(dir.empty() ? "/" : dir, CaseKey(name.data(), name.size()));
}

// Appends the components of a Windows path text (no drive) to parts. False with *error set for
// a name Windows refuses.
bool AppendComponents(std::u16string_view text, std::vector<std::u16string>* parts, DWORD* error) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = i;
    while (j < text.size() && !IsSeparator(text[j])) ++j;
    std::u16string part(text.substr(i, j - i));
    i = j + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (!parts->empty()) parts->pop_back();
      continue;
    }
    for (char16_t c : part) {
      if (IsInvalidNameChar(c)) {
        *error = ERROR_INVALID_NAME;
        return false;
      }
    }
    // Windows drops trailing dots and blanks of a name.
    while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.pop_back();
    if (part.empty()) continue;
    parts->push_back(std::move(part));
  }
  return true;
}

// The drive and components of the process's current folder, seen as a Windows path.
void CurrentWindowsDir(char16_t* drive, std::vector<std::u16string>* parts) {
  std::u16string cwd = HostToWindowsPath(CurrentHostDir());
  *drive = cwd.empty() ? u'Z' : cwd[0];
  DWORD ignored = 0;
  parts->clear();
  if (cwd.size() > 3) AppendComponents(std::u16string_view(cwd).substr(3), parts, &ignored);
}

}  // namespace

namespace detail {

bool ResolveWindowsPath(LPCWSTR winPath, ResolvedPath* out, DWORD* error, size_t maxLength) {
  DWORD dummy = 0;
  if (!error) error = &dummy;
  if (!winPath) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  std::u16string_view text(winPath, WStrLen(winPath));
  if (text.empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  // "\\?\" and "\??\" lift the length limit; "\\?\UNC\" is a share like any UNC path.
  if (text.size() >= 4 && text[0] == u'\\' && (text[1] == u'\\' || text[1] == u'?') &&
      text[2] == u'?' && text[3] == u'\\') {
    text.remove_prefix(4);
    if (text.size() >= 4 && EqualsNoCase(text.substr(0, 4), u"UNC\\")) {
      *error = ERROR_BAD_NETPATH;
      return false;
    }
    maxLength = kLongPathLimit;
  } else if (text.size() > kLongPathLimit || text.size() >= maxLength + 1) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  } else if (text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1])) {
    *error = ERROR_BAD_NETPATH;
    return false;
  }

  char16_t drive = 0;
  std::vector<std::u16string> parts;
  if (text.size() >= 2 && text[1] == u':' && IsDriveLetter(text[0])) {
    drive = static_cast<char16_t>(FoldCase(text[0]));
    text.remove_prefix(2);
  } else if (!text.empty() && IsSeparator(text[0])) {
    CurrentWindowsDir(&drive, &parts);
    parts.clear();
  } else {
    CurrentWindowsDir(&drive, &parts);
  }
  if (drive != u'C' && drive != u'Z') {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  if (!AppendComponents(text, &parts, error)) return false;

  std::u16string full;
  full.push_back(drive);
  full += u":\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) full.push_back(u'\\');
    full += parts[i];
  }
  if (full.size() > maxLength) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }

  std::string host = drive == u'C' ? DriveCHost() : std::string();
  bool resolving = true;
  for (const auto& part : parts) {
    std::string name = Utf16ToUtf8(part);
    if (resolving) {
      std::string found = FindNoCase(host, name);
      if (found.empty()) {
        resolving = false;
      } else {
        name = found;
      }
    }
    host += "/";
    host += name;
  }
  if (host.empty()) host.push_back('/');
  out->winPath = std::move(full);
  out->hostPath = std::move(host);
  return true;
}

bool ResolveOrSetError(LPCWSTR winPath, ResolvedPath* out, size_t maxLength) {
  DWORD error = 0;
  if (ResolveWindowsPath(winPath, out, &error, maxLength)) return true;
  SetLastError(error);
  return false;
}

DWORD ErrnoToWin32(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case EIO: return ERROR_GEN_FAILURE;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace detail

bool WindowsToHostPath(LPCWSTR winPath, std::string* hostPath, DWORD* error) {
  detail::ResolvedPath resolved;
  if (!detail::ResolveWindowsPath(winPath, &resolved, error)) return false;
  if (hostPath) *hostPath = std::move(resolved.hostPath);
  if (error) *error = ERROR_SUCCESS;
  return true;
}

std::u16string HostToWindowsPath(const std::string& hostPath) {
  if (hostPath.empty()) return {};
  std::string absolute = hostPath[0] == '/' ? hostPath : CurrentHostDir() + "/" + hostPath;
  std::vector<std::string> parts = SplitHost(absolute);
  std::vector<std::string> driveC = SplitHost(DriveCHost());

  auto under = [](const std::vector<std::string>& p, const std::vector<std::string>& root) {
    if (p.size() < root.size()) return false;
    for (size_t i = 0; i < root.size(); ++i)
      if (p[i] != root[i]) return false;
    return true;
  };
  bool onC = under(parts, driveC);
  if (!onC) {
    // The prefix may be reached through a symbolic link: compare the real locations too.
    char realHost[PATH_MAX], realC[PATH_MAX];
    if (::realpath(absolute.c_str(), realHost) && ::realpath(DriveCHost().c_str(), realC)) {
      std::vector<std::string> rp = SplitHost(realHost), rc = SplitHost(realC);
      if (under(rp, rc)) {
        parts = std::move(rp);
        driveC = std::move(rc);
        onC = true;
      }
    }
  }
  std::u16string out = onC ? u"C:\\" : u"Z:\\";
  size_t first = onC ? driveC.size() : 0;
  for (size_t i = first; i < parts.size(); ++i) {
    if (i > first) out.push_back(u'\\');
    out += Utf8ToUtf16(parts[i]);
  }
  return out;
}

}  // namespace win
