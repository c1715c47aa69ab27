// Windows paths <-> host paths: C: is the prefix's drive_c/, Z: is the host's root.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "win/dos_names.h"
#include "win/emu/file_internal.h"
#include "win/emu/prefix.h"
#include "win/emu/scoped.h"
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
//
// A listing belongs to the folder (device and inode) it was read from, whatever path reached
// it. Where the file system tells every change to this machine's kernel, the folder is watched
// through inotify from before it is read, and each lookup first applies the changes queued
// since: a name made or removed by anyone, however soon after an earlier lookup, is seen by the
// next one. Elsewhere (network and user-space file systems, or without a watch to be had) a
// listing is used again only while the folder's identity and change time are those it was read
// with, and only when that change time lay well before the reading: the file system stamps
// changes with a coarse clock, so a change in the same tick as the reading would otherwise go
// unseen.
class FolderListingCache;
FolderListingCache& Listings();

class FolderListingCache {
 public:
  FolderListingCache() {
    // A child made by fork shares the parent's inotify queue: it drops the queue and its
    // listings rather than take events the parent needs.
    ::pthread_atfork([] { Listings().m_lock.lock(); }, [] { Listings().m_lock.unlock(); },
                     [] {
                       FolderListingCache& cache = Listings();
                       if (cache.m_notify >= 0) ::close(cache.m_notify);
                       cache.m_notify = -1;
                       cache.m_inherited = true;
                       cache.m_lock.unlock();
                     });
  }

  // The smallest entry of dir whose case key equals key's; empty when there is none or the
  // folder cannot be read. known, when given, is what stat says of dir just now.
  std::string Find(const std::string& dir, const std::string& key,
                   const struct stat* known = nullptr) {
    struct stat st;
    if (known) {
      st = *known;
    } else if (::stat(dir.c_str(), &st) != 0) {
      return {};
    }
    if (!S_ISDIR(st.st_mode)) return {};
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_inherited) {
      m_listings.clear();
      m_watched.clear();
      m_inherited = false;
    }
    ApplyChanges();
    FolderId id{st.st_dev, st.st_ino};
    auto it = m_listings.find(id);
    if (it == m_listings.end() || !it->second.Current(st)) {
      if (it != m_listings.end()) Forget(it);
      Listing fresh;
      if (!Read(dir, id, &fresh)) return {};
      if (!fresh.watch && !fresh.trusted) return fresh.Smallest(key);  // too recent to keep
      if (m_listings.size() >= kMaxFolders) ForgetAll();
      // The watch is entered before its listing: a watched listing that no change reaches
      // would stay as it was read for ever.
      if (fresh.watch) m_watched[fresh.wd] = id;
      it = m_listings.emplace(id, std::move(fresh)).first;
    }
    return it->second.Smallest(key);
  }

 private:
  static constexpr size_t kMaxFolders = 256;
  static constexpr int64_t kSettledNs = 100'000'000;  // well above any file-system clock tick

  struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId& other) const { return dev == other.dev && ino == other.ino; }
  };
  struct FolderIdHash {
    size_t operator()(const FolderId& id) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 1000003u ^ id.dev);
    }
  };

  struct Listing {
    bool watch = false;  // kept current by the folder's inotify watch wd
    int wd = -1;
    struct timespec mtime {};
    struct timespec ctime {};
    bool trusted = false;  // unwatched: the change time was settled when read
    // Every entry name under its case key; names that differ only in case share a key.
    std::unordered_map<std::string, std::vector<std::string>> byKey;

    bool Current(const struct stat& st) const {
      if (watch) return true;
      return trusted && st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec &&
             st.st_ctim.tv_sec == ctime.tv_sec && st.st_ctim.tv_nsec == ctime.tv_nsec;
    }
    void Add(const char* name) {
      std::vector<std::string>& names = byKey[CaseKey(name, std::strlen(name))];
      if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    }
    void Remove(const char* name) {
      auto slot = byKey.find(CaseKey(name, std::strlen(name)));
      if (slot == byKey.end()) return;
      auto& names = slot->second;
      names.erase(std::remove(names.begin(), names.end(), name), names.end());
      if (names.empty()) byKey.erase(slot);
    }
    std::string Smallest(const std::string& key) const {
      auto slot = byKey.find(key);
      if (slot == byKey.end()) return {};
      return *std::min_element(slot->second.begin(), slot->second.end());
    }
  };

  // Reads the folder at dir into *out, watched when the file system allows it. False when it
  // cannot be read or is no longer the folder id.
  bool Read(const std::string& dir, const FolderId& id, Listing* out) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != id.dev || st.st_ino != id.ino) {
      ::close(fd);
      return false;
    }
    // The watch goes on the very folder that is read, before it is read, so that a change
    // during the reading is queued and applied afterwards.
    if (ChangesReachKernel(fd) && Notify() >= 0) {
      char self[64];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      int wd = ::inotify_add_watch(
          m_notify, self,
          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR);
      if (wd >= 0) {
        // A folder watched already keeps its watch; its old listing, if any, goes.
        auto old = m_watched.find(wd);
        if (old != m_watched.end()) {
          m_listings.erase(old->second);
          m_watched.erase(old);
        }
        out->watch = true;
        out->wd = wd;
      }
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    detail::HostDir d(::fdopendir(fd));
    if (!d) {
      ::close(fd);
      if (out->watch) ::inotify_rm_watch(m_notify, out->wd);
      return false;
    }
    while (struct dirent* e = ::readdir(d.get())) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      out->Add(e->d_name);
    }
    d.reset();
    out->mtime = st.st_mtim;
    out->ctime = st.st_ctim;
    auto ns = [](const struct timespec& t) {
      return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    out->trusted = ns(now) - std::max(ns(st.st_mtim), ns(st.st_ctim)) > kSettledNs;
    return true;
  }

  // False for file systems that other machines or a user-space server may change without
  // this kernel seeing it.
  static bool ChangesReachKernel(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<uint32_t>(fs.f_type)) {
      case 0x6969u:      // NFS
      case 0x517Bu:      // SMB
      case 0xFF534D42u:  // CIFS
      case 0xFE534D42u:  // SMB2
      case 0x65735546u:  // FUSE
      case 0x01021997u:  // 9P
      case 0x00C36400u:  // Ceph
      case 0x5346414Fu:  // AFS
      case 0x6B414653u:  // kAFS
      case 0x73757245u:  // Coda
      case 0x01161970u:  // GFS2
      case 0x7461636Fu:  // OCFS2
      case 0x0BD00BD0u:  // Lustre
        return false;
      default:
        return true;
    }
  }

  int Notify() {
    if (m_notify == -1) {
      m_notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (m_notify < 0) m_notify = -2;  // none to be had: listings are checked by time
    }
    return m_notify;
  }

  // Applies every change queued for the watched folders.
  void ApplyChanges() {
    if (m_notify < 0 || m_watched.empty()) return;
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(m_notify, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          // Changes were lost: nothing read so far can be trusted.
          ForgetAll();
          continue;
        }
        auto watched = m_watched.find(e->wd);
        if (watched == m_watched.end()) continue;
        auto it = m_listings.find(watched->second);
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
          // The folder is gone, and the kernel drops its watch.
          if (it != m_listings.end()) m_listings.erase(it);
          m_watched.erase(watched);
          continue;
        }
        if (it == m_listings.end() || e->len == 0) continue;
        if (e->mask & (IN_CREATE | IN_MOVED_TO)) it->second.Add(e->name);
        if (e->mask & (IN_DELETE | IN_MOVED_FROM)) it->second.Remove(e->name);
      }
    }
  }

  using Map = std::unordered_map<FolderId, Listing, FolderIdHash>;

  void Forget(Map::iterator it) {
    if (it->second.watch) {
      ::inotify_rm_watch(m_notify, it->second.wd);
      m_watched.erase(it->second.wd);
    }
    m_listings.erase(it);
  }

  void ForgetAll() {
    for (auto& [id, listing] : m_listings) {
      if (listing.watch) ::inotify_rm_watch(m_notify, listing.wd);
    }
    m_listings.clear();
    m_watched.clear();
  }

  std::mutex m_lock;
  int m_notify = -1;  // the inotify queue; -1 not made yet, -2 none to be had
  bool m_inherited = false;
  Map m_listings;
  std::unordered_map<int, FolderId> m_watched;  // watch -> folder
};

FolderListingCache& Listings() {
  static FolderListingCache* cache = new FolderListingCache;
  return *cache;
}

// The smallest entry of folder dir ("" for the root) that equals name without regard to case;
// empty when there is none. known, when given, is what stat says of dir just now.
std::string FindOtherCase(const std::string& dir, const std::string& name,
                          const struct stat* known = nullptr) {
  return Listings().Find(dir.empty() ? "/" : dir, CaseKey(name.data(), name.size()), known);
}

// The name in folder dir that equals name without regard to case: the exact name when it
// exists, else the smallest matching entry, else empty.
std::string FindNoCase(const std::string& dir, const std::string& name) {
  std::string exact = (dir.empty() ? std::string() : dir) + "/" + name;
  struct stat st;
  if (::lstat(exact.c_str(), &st) == 0) return name;
  return FindOtherCase(dir, name);
}

// Appends the components of a Windows path text (no drive) to parts. False with *error set for
// a name Windows refuses.
bool AppendComponents(std::u16string_view text, std::vector<std::u16string_view>* parts,
                      DWORD* error) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = i;
    while (j < text.size() && !IsSeparator(text[j])) ++j;
    std::u16string_view part = text.substr(i, j - i);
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
    while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.remove_suffix(1);
    if (part.empty()) continue;
    parts->push_back(part);
  }
  return true;
}

// The drive and components of the process's current folder, seen as a Windows path (*cwd holds
// the text the components lie in).
void CurrentWindowsDir(char16_t* drive, std::u16string* cwd,
                       std::vector<std::u16string_view>* parts) {
  *cwd = HostToWindowsPath(CurrentHostDir());
  *drive = cwd->empty() ? u'Z' : (*cwd)[0];
  DWORD ignored = 0;
  parts->clear();
  if (cwd->size() > 3) AppendComponents(std::u16string_view(*cwd).substr(3), parts, &ignored);
}

}  // namespace

namespace detail {

// Takes the "\\?\" or "\??\" prefix off text, which lifts the length limit (*maxLength) and
// makes device names plain names (*verbatim), and refuses what no drive path can be: an empty
// text, a share, a text too long.
static bool CheckPathForm(std::u16string_view* text, size_t* maxLength, bool* verbatim,
                          DWORD* error) {
  *verbatim = false;
  if (text->empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  const std::u16string_view& t = *text;
  if (t.size() >= 4 && t[0] == u'\\' && (t[1] == u'\\' || t[1] == u'?') && t[2] == u'?' &&
      t[3] == u'\\') {
    text->remove_prefix(4);
    // "\\?\UNC\" is a share like any UNC path.
    if (text->size() >= 4 && EqualsNoCase(text->substr(0, 4), u"UNC\\")) {
      *error = ERROR_BAD_NETPATH;
      return false;
    }
    *maxLength = kLongPathLimit;
    *verbatim = true;
  } else if (t.size() > kLongPathLimit || t.size() >= *maxLength + 1) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  } else if (t.size() >= 2 && IsSeparator(t[0]) && IsSeparator(t[1])) {
    *error = ERROR_BAD_NETPATH;
    return false;
  }
  return true;
}

// The drive of text (upper case) and the components it starts from: none after a drive
// letter (taken off text) or a leading separator, the current folder's (held in *cwd) for a
// relative path. False with *error set for a drive other than C: and Z:.
static bool StartOfPath(std::u16string_view* text, char16_t* drive, std::u16string* cwd,
                        std::vector<std::u16string_view>* parts, DWORD* error) {
  parts->clear();
  const std::u16string_view& t = *text;
  if (t.size() >= 2 && t[1] == u':' && IsDriveLetter(t[0])) {
    *drive = static_cast<char16_t>(FoldCase(t[0]));
    text->remove_prefix(2);
  } else {
    CurrentWindowsDir(drive, cwd, parts);
    if (!t.empty() && IsSeparator(t[0])) parts->clear();
  }
  if (*drive != u'C' && *drive != u'Z') {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  return true;
}

// "D:\part\part...": the full Windows path of a drive and its components.
static std::u16string JoinWindowsPath(char16_t drive,
                                      const std::vector<std::u16string_view>& parts) {
  size_t size = 3;
  for (std::u16string_view part : parts) size += part.size() + 1;
  std::u16string full;
  full.reserve(size);
  full.push_back(drive);
  full += u":\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) full.push_back(u'\\');
    full += parts[i];
  }
  return full;
}

// The parsing half of ResolveWindowsPath: the full Windows path, the host root of its drive and
// its components as spelt (UTF-8). A path that ends in a device name names the device, not a
// file: *device tells which when the caller asks, else the parse fails with
// ERROR_INVALID_PARAMETER, as Windows fails deleting, renaming or making a folder of it.
static bool ParseWindowsPath(LPCWSTR winPath, std::u16string* fullOut, std::string* rootOut,
                             std::vector<std::string>* namesOut, DWORD* error, size_t maxLength,
                             DosDevice* device = nullptr) {
  if (!winPath) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  std::u16string_view text(winPath, WStrLen(winPath));
  char16_t drive = 0;
  std::u16string cwd;
  std::vector<std::u16string_view> parts;
  parts.reserve(16);
  bool verbatim = false;
  if (!CheckPathForm(&text, &maxLength, &verbatim, error) ||
      !StartOfPath(&text, &drive, &cwd, &parts, error) || !AppendComponents(text, &parts, error)) {
    return false;
  }
  // A path that ends in a separator names a folder, never a device.
  const bool endsInName = !text.empty() && !IsSeparator(text.back());
  const DosDevice named =
      verbatim || !endsInName || parts.empty() ? DosDevice::kNone : DosDeviceOf(parts.back());
  if (device) {
    *device = named;
  } else if (named != DosDevice::kNone) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  std::u16string full = JoinWindowsPath(drive, parts);
  if (full.size() > maxLength) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  *rootOut = drive == u'C' ? DriveCHost() : std::string();
  namesOut->clear();
  namesOut->reserve(parts.size());
  for (std::u16string_view part : parts) namesOut->push_back(Utf16ToUtf8(part));
  *fullOut = std::move(full);
  return true;
}

// The host path of a drive root and the first count names below it ("/" for nothing at all
// on the host's root).
static std::string JoinHostPath(const std::string& root, const std::vector<std::string>& names,
                                size_t count) {
  size_t size = root.size();
  for (size_t i = 0; i < count; ++i) size += names[i].size() + 1;
  std::string host;
  host.reserve(size + 1);
  host = root;
  for (size_t i = 0; i < count; ++i) {
    host += "/";
    host += names[i];
  }
  return host;
}

DosDevice DeviceOfPath(LPCWSTR winPath) {
  DWORD error = 0;
  std::u16string full;
  std::string root;
  std::vector<std::string> names;
  DosDevice device = DosDevice::kNone;
  if (!ParseWindowsPath(winPath, &full, &root, &names, &error, kLongPathLimit, &device))
    return DosDevice::kNone;
  return device;
}

bool SpellWindowsPath(LPCWSTR winPath, std::u16string* winFull, std::string* hostPath, DWORD* error,
                      size_t maxLength) {
  DWORD dummy = 0;
  std::string root;
  std::vector<std::string> names;
  if (!ParseWindowsPath(winPath, winFull, &root, &names, error ? error : &dummy, maxLength))
    return false;
  *hostPath = JoinHostPath(root, names, names.size());
  if (hostPath->empty()) hostPath->push_back('/');
  return true;
}

// How many leading names exist as spelt when the whole path (host, of root and names) does not:
// all but the last when its folder does (then *folder is what lstat said of it, or null when
// it is no folder), else none. errno is what the lstat of the whole path left.
static size_t ExactFolderParts(const std::string& host, const std::vector<std::string>& names,
                               struct stat* st, const struct stat** folder) {
  *folder = nullptr;
  size_t lastSlash = host.size() - names.back().size() - 1;
  if (errno != ENOENT || names.size() < 2 || ::lstat(host.substr(0, lastSlash).c_str(), st) != 0)
    return 0;
  if (S_ISDIR(st->st_mode)) *folder = st;
  return names.size() - 1;
}

// The host path of root and names with the names from exactParts on taken in their stored
// case: each the exact spelling when it exists, else the smallest entry of its folder that
// matches it; below the first that does not exist, the rest as given (names are updated so).
// folder is the stat of the folder of names[exactParts] when known. Sets *leaf to kMissing when
// only the last name is missing from a folder known to be there.
static std::string ResolveStoredCase(const std::string& root, std::vector<std::string>* names,
                                     size_t exactParts, const struct stat* folder,
                                     ResolvedPath::Leaf* leaf) {
  std::string host = JoinHostPath(root, *names, exactParts);
  bool resolving = true;
  for (size_t i = exactParts; i < names->size(); ++i) {
    std::string& name = (*names)[i];
    if (resolving) {
      std::string found = i == exactParts && exactParts > 0 ? FindOtherCase(host, name, folder)
                                                            : FindNoCase(host, name);
      if (found.empty()) {
        resolving = false;
        if (folder && i + 1 == names->size()) *leaf = ResolvedPath::Leaf::kMissing;
      } else {
        name = std::move(found);
      }
    }
    host += "/";
    host += name;
  }
  return host;
}

bool ResolveWindowsPath(LPCWSTR winPath, ResolvedPath* out, DWORD* error, size_t maxLength) {
  DWORD dummy = 0;
  std::u16string full;
  std::string root;
  std::vector<std::string> names;
  if (!ParseWindowsPath(winPath, &full, &root, &names, error ? error : &dummy, maxLength))
    return false;
  std::string host = JoinHostPath(root, names, names.size());
  // Most paths exist as spelt, or all but their last component do, and cost one or two
  // look-ups rather than one per component.
  struct stat st;
  out->leaf = ResolvedPath::Leaf::kUnknown;
  if (!names.empty() && ::lstat(host.c_str(), &st) == 0) {
    out->leaf = ResolvedPath::Leaf::kPresent;
    out->leafStat = st;
  } else if (!names.empty()) {
    const struct stat* folder = nullptr;
    size_t exactParts = ExactFolderParts(host, names, &st, &folder);
    host = ResolveStoredCase(root, &names, exactParts, folder, &out->leaf);
  }
  if (host.empty()) host.push_back('/');
  out->winPath = std::move(full);
  out->hostPath = std::move(host);
  return true;
}

int StatResolved(const ResolvedPath& path, struct stat* st) {
  if (path.leaf == ResolvedPath::Leaf::kPresent && !S_ISLNK(path.leafStat.st_mode)) {
    *st = path.leafStat;
    return 0;
  }
  if (path.leaf == ResolvedPath::Leaf::kMissing) {
    errno = ENOENT;
    return -1;
  }
  return ::stat(path.hostPath.c_str(), st);
}

int LstatResolved(const ResolvedPath& path, struct stat* st) {
  if (path.leaf == ResolvedPath::Leaf::kPresent) {
    *st = path.leafStat;
    return 0;
  }
  if (path.leaf == ResolvedPath::Leaf::kMissing) {
    errno = ENOENT;
    return -1;
  }
  return ::lstat(path.hostPath.c_str(), st);
}

bool ResolveOrSetError(LPCWSTR winPath, ResolvedPath* out, size_t maxLength) {
  DWORD error = 0;
  if (ResolveWindowsPath(winPath, out, &error, maxLength)) return true;
  SetLastError(error);
  return false;
}

bool VirtualizationOn() {
  const MachineFacts facts = Facts();
  return facts.virtualization && !facts.elevated && facts.majorVersion >= 6;
}

bool VirtualStoreOf(const std::u16string& winFull, std::u16string* store) {
  const MachineFacts facts = Facts();
  if (!facts.virtualization || facts.elevated || facts.majorVersion < 6) return false;
  // The folders Windows virtualizes (the 32-bit process's system folder lies in the Windows
  // folder), and the names of executable images, which it never does.
  static const std::u16string_view kFolders[] = {u"C:\\Program Files", u"C:\\Program Files (x86)",
                                                 u"C:\\Windows", u"C:\\ProgramData"};
  static const std::u16string_view kImages[] = {u"exe", u"dll", u"sys", u"com",
                                                u"bat", u"cmd", u"scr", u"vbs"};
  std::u16string_view path(winFull);
  bool under = false;
  for (std::u16string_view folder : kFolders) {
    under = under || (path.size() > folder.size() + 1 && path[folder.size()] == u'\\' &&
                      EqualsNoCase(path.substr(0, folder.size()), folder));
  }
  if (!under) return false;
  std::u16string_view name = path.substr(path.rfind(u'\\') + 1);
  size_t dot = name.rfind(u'.');
  if (dot != std::u16string_view::npos) {
    for (std::u16string_view image : kImages)
      if (EqualsNoCase(name.substr(dot + 1), image)) return false;
  }
  *store = u"C:\\Users\\" + Utf8ToUtf16(facts.userName) + u"\\AppData\\Local\\VirtualStore\\";
  store->append(path.substr(3));
  return true;
}

DWORD ErrnoToWin32(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case EIO:
      return ERROR_GEN_FAILURE;
    default:
      return ERROR_GEN_FAILURE;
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
