/*
 * Edits and tests Windows path strings, treating them purely as text except for the existence
 * test, which asks for file attributes. Appending and removing a name both build their result in a
 * separate string and copy it back last, so a refused call leaves the caller's buffer as it was. A
 * drive letter check decides where a root ends throughout, and joined paths are normalised before
 * they are stored.
 */
#include "win/pathapi.h"

#include <string>
#include <vector>

#include "win/emu/file.h"
#include "win/text.h"

namespace win {

namespace {

bool HasDrive(std::u16string_view s) {
  return s.size() >= 2 && s[1] == u':' &&
         ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z'));
}

// Resolves "." and ".." components; a ".." never climbs above the root.
std::u16string Canonicalize(const std::u16string& path) {
  size_t rootLength = 0;
  if (HasDrive(path)) {
    rootLength = path.size() >= 3 && path[2] == u'\\' ? 3 : 2;
  } else if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
    rootLength = 2;
  } else if (!path.empty() && path[0] == u'\\') {
    rootLength = 1;
  }
  std::u16string root = path.substr(0, rootLength);
  std::vector<std::u16string> parts;
  size_t i = rootLength;
  // Noted up front because the split below yields no part for a final backslash: "C:\a\b\..\" must
  // come out as "C:\a\".
  bool trailing = !path.empty() && path.back() == u'\\' && path.size() > rootLength;
  while (i < path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string::npos) j = path.size();
    std::u16string part = path.substr(i, j - i);
    if (part == u"..") {
      // With nothing left to drop the ".." vanishes, so "C:\..\x" becomes "C:\x" and a relative
      // "..\x" becomes "x".
      if (!parts.empty()) parts.pop_back();
    } else if (part != u".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::u16string out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(u'\\');
    out += parts[k];
  }
  // An empty last part, from a doubled final backslash, has already left a separator in the
  // output.
  if (trailing && !parts.empty() && !parts.back().empty()) out.push_back(u'\\');
  return out;
}

}  // namespace

BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
  if (!path || !more) return FALSE;
  std::u16string base(path), tail(more);
  std::u16string joined;
  // A tail with its own drive replaces the base entirely.
  if (HasDrive(tail)) {
    joined = tail;
  } else {
    size_t skip = 0;
    while (skip < tail.size() && tail[skip] == u'\\') ++skip;
    // Leading backslashes go, so "\x" is appended below the base instead of restarting at its
    // root.
    tail.erase(0, skip);
    joined = base;
    if (!joined.empty() && joined.back() != u'\\' && !tail.empty()) joined.push_back(u'\\');
    joined += tail;
  }
  joined = Canonicalize(joined);
  // The terminator needs a place too: 259 characters fit, 260 do not. The caller's buffer must
  // hold MAX_PATH characters.
  if (joined.size() >= MAX_PATH) return FALSE;
  std::copy(joined.begin(), joined.end(), path);
  path[joined.size()] = 0;
  return TRUE;
}

BOOL PathRemoveFileSpecW(LPWSTR path) {
  if (!path || !*path) return FALSE;
  std::u16string s(path);
  size_t last = s.rfind(u'\\');
  std::u16string out;
  if (last == std::u16string::npos) {
    out = HasDrive(s) ? s.substr(0, 2) : std::u16string();
  } else if (last == 0) {
    out = u"\\";  // "\name" -> "\"
  } else if (last == 1 && s[0] == u'\\') {
    out = u"\\\\";  // "\\server" stays a UNC start
  } else if (last == 2 && HasDrive(s)) {
    out = s.substr(0, 3);  // "C:\name" -> "C:\"
  } else {
    out = s.substr(0, last);
  }
  // Nothing was removed, as for "C:\", which is already a root.
  if (out == s) return FALSE;
  std::copy(out.begin(), out.end(), path);
  path[out.size()] = 0;
  return TRUE;
}

BOOL PathIsRootW(LPCWSTR path) {
  if (!path) return FALSE;
  std::u16string_view s(path, WStrLen(path));
  if (s == u"\\") return TRUE;
  if (s.size() == 3 && HasDrive(s) && s[2] == u'\\') return TRUE;
  if (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\') {
    std::u16string_view rest = s.substr(2);
    size_t first = rest.find(u'\\');
    if (first == std::u16string_view::npos) return TRUE;  // "\\" or "\\server"
    std::u16string_view share = rest.substr(first + 1);
    size_t second = share.find(u'\\');
    // "\\server\share" and "\\server\share\" are roots; "\\server\share\dir" is not.
    return second == std::u16string_view::npos || second + 1 == share.size();
  }
  return FALSE;
}

BOOL PathFileExistsW(LPCWSTR path) {
  return path && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
}

LPWSTR PathFindFileNameW(LPCWSTR path) {
  if (!path) return nullptr;
  LPCWSTR name = path;
  for (LPCWSTR p = path; *p; ++p) {
    // A separator counts only when a name follows it, so "C:\dir\" yields "dir\" and not an empty
    // string. The result points into the caller's string.
    if ((*p == u'\\' || *p == u'/' || *p == u':') && p[1] && p[1] != u'\\' && p[1] != u'/')
      name = p + 1;
  }
  return const_cast<LPWSTR>(name);
}

LPWSTR PathAddBackslashW(LPWSTR path) {
  if (!path) return nullptr;
  size_t n = WStrLen(path);
  if (n && path[n - 1] == u'\\') return path + n;
  // Both the backslash and the terminator must fit in MAX_PATH: length 258 is the longest that can
  // still grow.
  if (n + 1 >= MAX_PATH) return nullptr;
  path[n] = u'\\';
  path[n + 1] = 0;
  return path + n + 1;
}

}  // namespace win
