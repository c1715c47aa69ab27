/*
 * Answers lookups in INI files by reading and parsing the whole file again on each call; nothing
 * is cached between calls. ReadText turns the file into UTF-16, Parse splits that into sections
 * and entries, and FindSection and FindEntry search them in file order. The string lookup then
 * hands its result out through CopyValue or CopyList, which cut it to the caller's buffer and keep
 * it terminated.
 */
#include "win/profile.h"

#include <string>
#include <vector>

#include "win/codepage.h"
#include "win/emu/file.h"
#include "win/emu/shell.h"
#include "win/holder.h"
#include "win/text.h"

namespace win {

namespace {

struct Entry {
  std::u16string key;
  std::u16string value;
};

// Entries keep their file order and duplicates stay in, so the first one of a name wins a lookup.
struct Section {
  std::u16string name;
  std::vector<Entry> entries;
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string Trim(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::u16string(s.substr(b, e - b));
}

// Takes off one pair of matching quotes. Parse trims first, so blanks inside the quotes survive:
// `" a "` gives ` a `. A single quote character alone is too short to be a pair and stays.
std::u16string Unquote(std::u16string value) {
  if (value.size() >= 2 && (value[0] == u'"' || value[0] == u'\'') && value.back() == value[0])
    return value.substr(1, value.size() - 2);
  return value;
}

// The file's text; false when it cannot be read.
bool ReadText(LPCWSTR fileName, std::u16string* text) {
  std::u16string path(fileName);
  // A bare name such as app.ini is looked for in the Windows directory; a name with a slash or
  // backslash is used as given.
  if (path.find(u'\\') == std::u16string::npos && path.find(u'/') == std::u16string::npos) {
    WCHAR windows[MAX_PATH] = {};
    if (SHGetSpecialFolderPathW(nullptr, windows, CSIDL_WINDOWS, FALSE)) {
      path = std::u16string(windows) + u"\\" + path;
    }
  }
  ScopedHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return false;
  std::string bytes;
  char chunk[65536];
  DWORD n = 0;
  while (ReadFile(h.Get(), chunk, sizeof chunk, &n, nullptr) && n > 0) bytes.append(chunk, n);
  h.Reset();
  // Through unsigned char, since a plain char may be signed: 0xFF would then compare as -1 and
  // smear its sign over the high byte below.
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  text->clear();
  if (bytes.size() >= 2 && ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) == 0xFE && at(1) == 0xFF))) {
    bool little = at(0) == 0xFF;
    // Starts behind the two mark bytes. The test on i + 1 drops an odd last byte instead of
    // reading past the end.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text->push_back(little ? static_cast<char16_t>(at(i) | (at(i + 1) << 8))
                             : static_cast<char16_t>((at(i) << 8) | at(i + 1)));
    }
    return true;
  }
  if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
    *text = Utf8ToUtf16(std::string_view(bytes).substr(3));
    return true;
  }
  // An empty file is a readable file without sections. MultiByteToWideChar would treat a length of
  // 0 as an error.
  if (bytes.empty()) return true;
  // Without a byte order mark the text is in the ANSI code page. The first call measures, the
  // second fills.
  int count =
      MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  text->resize(static_cast<size_t>(count > 0 ? count : 0));
  if (count > 0) {
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), text->data(),
                        count);
  }
  return true;
}

std::vector<Section> Parse(const std::u16string& text) {
  std::vector<Section> sections;
  size_t pos = 0;
  while (pos < text.size()) {
    // CR, LF and CR LF all end a line: between CR and LF lies an empty line, which is skipped
    // below.
    size_t end = text.find_first_of(u"\r\n", pos);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = Trim(std::u16string_view(text).substr(pos, end - pos));
    pos = end + 1;
    // A semicolon starts a comment only as the first character after blanks; later in a line it
    // belongs to the value.
    if (line.empty() || line[0] == u';') continue;
    if (line[0] == u'[') {
      // For "[ab]" close is 3 and two characters are taken; without the bracket the name runs to
      // the end of the line.
      size_t close = line.find(u']');
      sections.push_back({Trim(std::u16string_view(line).substr(
                              1, (close == std::u16string::npos ? line.size() : close) - 1)),
                          {}});
      continue;
    }
    if (sections.empty()) continue;
    // The first equals sign splits, so "a=b=c" is key "a" with value "b=c".
    size_t eq = line.find(u'=');
    if (eq == std::u16string::npos) continue;
    sections.back().entries.push_back({Trim(std::u16string_view(line).substr(0, eq)),
                                       Unquote(Trim(std::u16string_view(line).substr(eq + 1)))});
  }
  return sections;
}

// The result points into sections, which must outlive it.
const Section* FindSection(const std::vector<Section>& sections, std::u16string_view name) {
  for (const auto& s : sections)
    if (EqualsNoCase(s.name, name)) return &s;
  return nullptr;
}

// Takes the null of a failed FindSection, so the two calls can be nested.
const Entry* FindEntry(const Section* section, std::u16string_view key) {
  if (!section) return nullptr;
  for (const auto& e : section->entries)
    if (EqualsNoCase(e.key, key)) return &e;
  return nullptr;
}

// size must be at least 1, or size - 1 wraps around. The count leaves out the terminator: "hello"
// with size 4 gives "hel" and 3.
DWORD CopyValue(std::u16string_view value, LPWSTR buffer, DWORD size) {
  DWORD n = static_cast<DWORD>(value.size() < size - 1 ? value.size() : size - 1);
  std::copy(value.begin(), value.begin() + n, buffer);
  buffer[n] = 0;
  return n;
}

// Writes each name with its terminator, then one more zero that the count leaves out: "ab" and "c"
// take 6 characters and return 5. With size 6, "ab" and "cd" are cut to "ab" and "c", returning 4.
DWORD CopyList(const std::vector<std::u16string>& names, LPWSTR buffer, DWORD size) {
  if (size < 2) {
    buffer[0] = 0;
    return 0;
  }
  DWORD used = 0;
  for (const auto& name : names) {
    if (used + name.size() + 1 > size - 1) {
      // Cut: as much of this name as fits, then the two terminators.
      DWORD room = used < size - 2 ? size - 2 - used : 0;
      std::copy(name.begin(), name.begin() + room, buffer + used);
      buffer[size - 2] = 0;
      buffer[size - 1] = 0;
      return size - 2;
    }
    std::copy(name.begin(), name.end(), buffer + used);
    used += static_cast<DWORD>(name.size());
    buffer[used++] = 0;
  }
  buffer[used] = 0;
  // An empty list still ends in two zeros; the size check at the top guarantees the second slot.
  if (used == 0) buffer[1] = 0;
  return used;
}

}  // namespace

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName) {
  if (!section || !key || !fileName) return static_cast<UINT>(defaultValue);
  std::u16string text;
  if (!ReadText(fileName, &text)) return static_cast<UINT>(defaultValue);
  std::vector<Section> sections = Parse(text);
  const Entry* entry = FindEntry(FindSection(sections, section), key);
  // The default stands in only for a missing entry. A value that doesn't start with a number
  // yields 0.
  if (!entry) return static_cast<UINT>(defaultValue);
  const char16_t* p = entry->value.c_str();
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
  UINT value = 0;
  // Stops at the first character that is no digit, at the latest the terminator. "-12abc" gives
  // 12, returned as 0u - 12, which is -12 when read as INT. Larger numbers wrap modulo 2^32.
  for (; *p >= u'0' && *p <= u'9'; ++p) value = value * 10 + static_cast<UINT>(*p - u'0');
  return negative ? 0u - value : value;
}

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                               DWORD size, LPCWSTR fileName) {
  if (!buffer || size == 0) return 0;
  std::u16string fallback = defaultValue ? std::u16string(defaultValue) : std::u16string();
  while (!fallback.empty() && fallback.back() == u' ') fallback.pop_back();
  std::u16string text;
  if (!fileName || !ReadText(fileName, &text)) {
    // The default replaces a single value only; a listing comes back empty instead.
    if (!section || !key) return CopyList({}, buffer, size);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return CopyValue(fallback, buffer, size);
  }
  std::vector<Section> sections = Parse(text);
  if (!section) {
    std::vector<std::u16string> names;
    for (const auto& s : sections) names.push_back(s.name);
    return CopyList(names, buffer, size);
  }
  const Section* found = FindSection(sections, section);
  if (!key) {
    std::vector<std::u16string> names;
    if (found) {
      for (const auto& e : found->entries) names.push_back(e.key);
    }
    return CopyList(names, buffer, size);
  }
  const Entry* entry = FindEntry(found, key);
  if (!entry) {
    // Lets the caller tell the default from a stored value with the same text.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return CopyValue(fallback, buffer, size);
  }
  SetLastError(ERROR_SUCCESS);
  return CopyValue(entry->value, buffer, size);
}

}  // namespace win
