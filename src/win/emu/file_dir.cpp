// Folders: creating, removing and listing them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "win/emu/file.h"
#include "win/emu/file_internal.h"
#include "win/emu/scoped.h"
#include "win/text.h"

namespace win {

namespace {

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

bool IsDriveRoot(const std::u16string& winPath) { return winPath.size() == 3; }

// Wildcards as Windows applies them to long names: '*' and '?' as usual, and the rules that
// make "*.*" match every name, "*." match names without a dot and "name?.ext" match
// "name.ext" (a '?' may match nothing before a dot or at the end).
class NamePattern {
 public:
  explicit NamePattern(std::u16string_view pattern) {
    if (pattern == u"*.*") pattern = u"*";
    for (size_t i = 0; i < pattern.size(); ++i) {
      char16_t c = pattern[i];
      char16_t next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
      if (c == u'?') {
        m_tokens.push_back(kDosQm);
      } else if (c == u'.' && (next == u'?' || next == u'*' || next == 0)) {
        m_tokens.push_back(kDosDot);
      } else if (c == u'*' && next == u'.') {
        m_tokens.push_back(kDosStar);
      } else if (c == u'*') {
        m_tokens.push_back(kStar);
      } else {
        m_tokens.push_back(FoldCase(c));
      }
    }
  }

  bool Matches(std::u16string_view name) const {
    std::u16string folded = FoldCase(name);
    m_memo.assign((m_tokens.size() + 1) * (folded.size() + 1), 0);
    return Match(0, 0, folded);
  }

 private:
  static constexpr char32_t kStar = 0x110000, kDosStar = 0x110001, kDosQm = 0x110002,
                            kDosDot = 0x110003;

  bool Match(size_t t, size_t n, const std::u16string& name) const {
    char& memo = m_memo[t * (name.size() + 1) + n];
    if (memo) return memo == 1;
    bool result = MatchUncached(t, n, name);
    memo = result ? 1 : 2;
    return result;
  }

  bool MatchUncached(size_t t, size_t n, const std::u16string& name) const {
    if (t == m_tokens.size()) return n == name.size();
    char32_t tok = m_tokens[t];
    bool atEnd = n == name.size();
    switch (tok) {
      case kStar:
        for (size_t k = n; k <= name.size(); ++k)
          if (Match(t + 1, k, name)) return true;
        return false;
      case kDosStar: {
        // Any run of characters that does not pass the name's last dot.
        size_t lastDot = name.rfind(u'.');
        size_t limit = lastDot == std::u16string::npos || lastDot < n ? name.size() : lastDot;
        for (size_t k = n; k <= limit; ++k)
          if (Match(t + 1, k, name)) return true;
        return false;
      }
      case kDosQm:
        if (!atEnd && name[n] != u'.' && Match(t + 1, n + 1, name)) return true;
        if (atEnd || name[n] == u'.') return Match(t + 1, n, name);
        return false;
      case kDosDot:
        if (!atEnd && name[n] == u'.' && Match(t + 1, n + 1, name)) return true;
        return atEnd && Match(t + 1, n, name);
      default:
        return !atEnd && name[n] == tok && Match(t + 1, n + 1, name);
    }
  }

  std::vector<char32_t> m_tokens;
  mutable std::vector<char> m_memo;
};

bool HasWildcards(std::u16string_view s) {
  return s.find_first_of(u"*?") != std::u16string_view::npos;
}

// A search: every matching entry, listed when the search started.
class FindObject : public HandleObject {
 public:
  std::vector<WIN32_FIND_DATAW> m_entries;
  size_t m_next = 0;
};

// The reparse tag Windows gives a symbolic link in a search entry's dwReserved0.
constexpr DWORD kReparseTagSymlink = 0xA000000C;

// An entry as Windows lists it: a link is described as the link itself, never as its target.
void FillFindData(const std::u16string& name, const std::string& host, WIN32_FIND_DATAW* data) {
  std::memset(data, 0, sizeof *data);
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) std::memset(&st, 0, sizeof st);
  if (S_ISLNK(st.st_mode)) data->dwReserved0 = kReparseTagSymlink;
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  detail::FillAttributeData(host, st, &attributes);
  data->dwFileAttributes = attributes.dwFileAttributes;
  data->ftCreationTime = attributes.ftCreationTime;
  data->ftLastAccessTime = attributes.ftLastAccessTime;
  data->ftLastWriteTime = attributes.ftLastWriteTime;
  data->nFileSizeHigh = attributes.nFileSizeHigh;
  data->nFileSizeLow = attributes.nFileSizeLow;
  size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
  std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n), data->cFileName);
}

}  // namespace

BOOL CreateDirectoryW(LPCWSTR pathName, SECURITY_ATTRIBUTES* security) {
  detail::ResolvedPath path;
  if (!detail::ResolveOrSetError(pathName, &path, MAX_PATH - 12)) return FALSE;
  struct stat st;
  if (::lstat(path.hostPath.c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
  if (DWORD fault = detail::CheckFault(FileOp::kMkdir, path.winPath)) return Fail(fault);
  std::u16string store;
  if (detail::VirtualizationOn() && detail::VirtualStoreOf(path.winPath, &store)) {
    // A virtualized process makes the folder in the VirtualStore when the real one may not be.
    if (!detail::VirtualCopyOf(path.winPath.c_str()).empty()) return Fail(ERROR_ALREADY_EXISTS);
    if (detail::MakesInVirtualStore(path.hostPath, store, true)) {
      if (!detail::MakeVirtualFolders(store)) return FALSE;
      return CreateDirectoryW(store.c_str(), security);
    }
  }
  if (DWORD denied = detail::CheckAddEntry(detail::HostParentOf(path.hostPath), true))
    return Fail(denied);
  if (::mkdir(path.hostPath.c_str(), 0777) != 0) {
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    return Fail(detail::ErrnoToWin32(errno));
  }
  detail::StoreSecurityOf(path.hostPath, security);
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
  const std::u16string copy = detail::VirtualCopyOf(pathName);
  if (!copy.empty()) return RemoveDirectoryW(copy.c_str());
  detail::ResolvedPath path;
  if (!detail::ResolveOrSetError(pathName, &path)) return FALSE;
  struct stat st;
  if (::lstat(path.hostPath.c_str(), &st) != 0)
    return Fail(detail::MissingFileError(path.hostPath, errno));
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder goes as a folder would, and only the link goes: its target stays.
    struct stat target;
    if (::stat(path.hostPath.c_str(), &target) != 0 || !S_ISDIR(target.st_mode))
      return Fail(ERROR_DIRECTORY);
    if (DWORD fault = detail::CheckFault(FileOp::kRmdir, path.winPath)) return Fail(fault);
    if (DWORD denied = detail::CheckRemoveEntry(path.hostPath, true)) return Fail(denied);
    if (::unlink(path.hostPath.c_str()) != 0) return Fail(detail::ErrnoToWin32(errno));
    return TRUE;
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (IsDriveRoot(path.winPath)) return Fail(ERROR_ACCESS_DENIED);
  if (detail::StoredAttributes(path.hostPath, true) & FILE_ATTRIBUTE_READONLY)
    return Fail(ERROR_ACCESS_DENIED);
  if (DWORD fault = detail::CheckFault(FileOp::kRmdir, path.winPath)) return Fail(fault);
  if (DWORD denied = detail::CheckRemoveEntry(path.hostPath, true)) return Fail(denied);
  if (::rmdir(path.hostPath.c_str()) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
    return Fail(detail::ErrnoToWin32(errno));
  }
  return TRUE;
}

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string text(pattern);
  size_t sep = text.find_last_of(u"\\/");
  std::u16string folder, namePattern;
  if (sep == std::u16string::npos) {
    if (text.size() >= 2 && text[1] == u':') {
      folder = text.substr(0, 2) + u"\\";
      namePattern = text.substr(2);
    } else {
      folder = u".";
      namePattern = text;
    }
  } else {
    folder = text.substr(0, sep + 1);
    namePattern = text.substr(sep + 1);
  }
  if (namePattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  for (char16_t c : namePattern) {
    if (c < 32 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|') {
      SetLastError(ERROR_INVALID_NAME);
      return INVALID_HANDLE_VALUE;
    }
  }
  detail::ResolvedPath dir;
  if (!detail::ResolveOrSetError(folder.c_str(), &dir)) return INVALID_HANDLE_VALUE;
  if (dir.winPath.size() + 1 + namePattern.size() > MAX_PATH - 1) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  // A virtualized process sees the folder's VirtualStore copy merged over it: the copy's
  // entries stand for the folder's of the same name.
  std::string storeHost;
  {
    std::u16string store;
    detail::ResolvedPath copy;
    struct stat st;
    if (detail::VirtualizationOn() && detail::VirtualStoreOf(dir.winPath + u"\\*", &store) &&
        detail::ResolveWindowsPath(store.substr(0, store.size() - 2).c_str(), &copy, nullptr) &&
        ::stat(copy.hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      storeHost = copy.hostPath;
    }
  }
  detail::HostDir d(::opendir(dir.hostPath.c_str()));
  if (!d && (storeHost.empty() || (errno != ENOENT && errno != ENOTDIR))) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                     : detail::ErrnoToWin32(errno));
    return INVALID_HANDLE_VALUE;
  }
  if (d) {
    if (DWORD denied = detail::CheckObjectAccess(dir.hostPath, true, FILE_LIST_DIRECTORY)) {
      SetLastError(denied);
      return INVALID_HANDLE_VALUE;
    }
  }
  std::vector<std::u16string> names, stored;
  while (d) {
    struct dirent* e = ::readdir(d.get());
    if (!e) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(Utf8ToUtf16(name));
  }
  d.reset();
  if (!storeHost.empty()) {
    detail::HostDir v(::opendir(storeHost.c_str()));
    while (v) {
      struct dirent* e = ::readdir(v.get());
      if (!e) break;
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::u16string wide = Utf8ToUtf16(name);
      names.erase(std::remove_if(names.begin(), names.end(),
                                 [&](const std::u16string& n) { return EqualsNoCase(n, wide); }),
                  names.end());
      stored.push_back(wide);
      names.push_back(std::move(wide));
    }
  }
  // Listed in the order of names compared without regard to case, as NTFS keeps them.
  std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
    std::u16string fa = FoldCase(a), fb = FoldCase(b);
    return fa != fb ? fa < fb : a < b;
  });
  if (!IsDriveRoot(dir.winPath)) names.insert(names.begin(), {u".", u".."});

  // Trailing dots and blanks of a name without wildcards mean nothing, as in every path.
  std::u16string wanted = namePattern;
  if (!HasWildcards(wanted)) {
    while (!wanted.empty() && (wanted.back() == u'.' || wanted.back() == u' ')) wanted.pop_back();
  }
  auto obj = std::make_shared<FindObject>();
  NamePattern matcher(wanted);
  std::string base = dir.hostPath == "/" ? std::string() : dir.hostPath;
  for (const auto& name : names) {
    bool match = HasWildcards(wanted) ? matcher.Matches(name) : EqualsNoCase(name, wanted);
    if (!match) continue;
    WIN32_FIND_DATAW entry;
    const bool inStore = std::find(stored.begin(), stored.end(), name) != stored.end();
    std::string host =
        name == u"." ? dir.hostPath
        : name == u".."
            ? (base.rfind('/') == 0 || base.empty() ? "/" : base.substr(0, base.rfind('/')))
        : inStore ? storeHost + "/" + Utf16ToUtf8(name)
                  : base + "/" + Utf16ToUtf8(name);
    FillFindData(name, host, &entry);
    obj->m_entries.push_back(entry);
  }
  if (obj->m_entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = obj->m_entries[0];
  obj->m_next = 1;
  SetLastError(ERROR_SUCCESS);
  return NewHandle(obj);
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  auto obj = LookupHandleAs<FindObject>(find);
  if (!obj) return FALSE;
  if (!data) return Fail(ERROR_INVALID_PARAMETER);
  if (obj->m_next >= obj->m_entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *data = obj->m_entries[obj->m_next++];
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  if (!LookupHandleAs<FindObject>(find)) return FALSE;
  return CloseHandle(find);
}

}  // namespace win
