#include "formats/ini_file.h"

#include <cstring>
#include <memory>

#include "util/ascii_case.h"
#include "util/fs_util.h"
#include "win/codepage.h"
#include "win/crt.h"
#include "win/crt_runtime.h"

namespace {

bool IsSpace(char16_t c) {
  if (c < 0x80) return c == u' ' || (c >= 0x09 && c <= 0x0D);
  return win::iswspace(c) != 0;
}

// Also removes the line feed that Parse leaves at the end of a line, so a blank line becomes
// empty.
std::u16string_view TrimLine(std::u16string_view line) {
  size_t begin = 0, end = line.size();
  while (begin < end && IsSpace(line[begin])) ++begin;
  while (end > begin && IsSpace(line[end - 1])) --end;
  while (begin < end && line[begin] == u' ') ++begin;
  while (end > begin && line[end - 1] == u' ') --end;
  return line.substr(begin, end - begin);
}

// Strips only U+0020, unlike TrimLine: in "[ \tA ]" the tab stays part of the section name.
std::u16string_view TrimSpaces(std::u16string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == u' ') ++begin;
  while (end > begin && text[end - 1] == u' ') --end;
  return text.substr(begin, end - begin);
}

std::u16string Lowered(std::u16string_view text) {
  std::u16string out(text);
  AsciiLowerInPlace(&out);
  return out;
}

// Narrow text in a code page, up to its first zero byte.
std::u16string FromCodePage(win::UINT codePage, const char* bytes, size_t size) {
  if (const void* zero = std::memchr(bytes, 0, size))
    size = static_cast<size_t>(static_cast<const char*>(zero) - bytes);
  std::u16string text;
  if (size == 0) return text;
  bool ascii = true;
  for (size_t i = 0; i < size && ascii; ++i) ascii = static_cast<unsigned char>(bytes[i]) < 0x80;
  if (ascii) {
    // Every ANSI code page and UTF-8 keep the first 128 characters as they are.
    text.assign(bytes, bytes + size);
    return text;
  }
  int chars = win::MultiByteToWideChar(codePage, 0, bytes, static_cast<int>(size), nullptr, 0);
  if (chars <= 0) return text;
  text.resize(static_cast<size_t>(chars));
  int made =
      win::MultiByteToWideChar(codePage, 0, bytes, static_cast<int>(size), text.data(), chars);
  text.resize(made > 0 ? static_cast<size_t>(made) : 0);
  return text;
}

// Little-endian UTF-16 up to its first zero character.
std::u16string FromUtf16(const char* bytes, size_t size) {
  std::u16string text;
  text.reserve(size / 2);
  // An odd last byte is ignored: with size 5 the pairs at 0 and 2 are read and byte 4 is not. A
  // byte order mark stays in the text, where Parse skips it with everything else before the first
  // '['.
  for (size_t i = 0; i + 1 < size; i += 2) {
    // Without the unsigned casts a byte of 0x80 or more could be sign-extended and spoil the other
    // half: 0x80 0x4E must give 0x4E80.
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

}  // namespace

int32_t IniFile::Load(const char16_t* path, int32_t encoding) {
  m_sections.clear();
  std::unique_ptr<char[]> buffer;
  uint32_t size = 0;
  if (!path || !ReadWholeFile(path, buffer, size) || size <= 2) return 0;
  std::u16string text;
  switch (encoding) {
    case kAnsi:
      text = FromCodePage(win::CP_ACP, buffer.get(), size);
      break;
    case kUtf8:
      text = FromCodePage(win::CP_UTF8, buffer.get(), size);
      break;
    case kUtf16:
      text = FromUtf16(buffer.get(), size);
      break;
    default:
      break;
  }
  buffer.reset();
  if (text.empty()) return 0;
  for (char16_t& c : text)
    if (c == u'\r') c = u'\n';
  return Parse(text);
}

int32_t IniFile::Parse(std::u16string_view text) {
  // The bracket need not begin a line: "k=[v]" starts the parse at "[v]", which then opens section
  // v.
  size_t pos = text.find(u'[');
  if (pos == std::u16string_view::npos) return 0;
  KeyMap* keys = nullptr;
  for (;;) {
    size_t feed = text.find(u'\n', pos);
    // Text ending in a line feed yields one more, empty line at pos == text.size(), which
    // succeeds.
    bool last = feed == std::u16string_view::npos;
    size_t end = last ? text.size() : feed + 1;
    if (!ProcessLine(text.substr(pos, end - pos), &keys)) return 0;
    if (last) return 1;
    pos = end;
  }
}

bool IniFile::ProcessLine(std::u16string_view line, KeyMap** keys) {
  line = TrimLine(line);
  if (line.empty()) return true;
  // Tested before the search for '=', so "[a=b]" is a section named "a=b".
  if (line.size() >= 2 && line.front() == u'[' && line.back() == u']') {
    std::u16string_view name = TrimSpaces(line.substr(1, line.size() - 2));
    if (name.empty()) return false;
    m_currentSection.assign(name);
    AsciiLowerInPlace(&m_currentSection);
    *keys = nullptr;
    return true;
  }
  // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c", and "a=" stores an empty
  // value.
  size_t equals = line.find(u'=');
  if (equals == std::u16string_view::npos) return false;
  std::u16string_view key = line.substr(0, equals);
  while (!key.empty() && key.back() == u' ') key.remove_suffix(1);
  if (key.empty()) return false;
  std::u16string_view value = line.substr(equals + 1);
  while (!value.empty() && value.front() == u' ') value.remove_prefix(1);
  // As SetValue(m_currentSection, key, value), finding the section once per header: a
  // header alone files nothing, so the section is made at its first key.
  if (!*keys) {
    // Index files list their sections in order, so a new section usually goes at the end.
    if (m_sections.empty() || m_sections.rbegin()->first < m_currentSection) {
      *keys = &m_sections.emplace_hint(m_sections.end(), m_currentSection, KeyMap())->second;
    } else {
      *keys = &m_sections[m_currentSection];
    }
  }
  (*keys)->insert_or_assign(Lowered(key), std::u16string(value));
  // *keys stays usable for the following lines because inserting into a std::map never moves its
  // existing elements.
  return true;
}

void IniFile::SetValue(std::u16string_view section, std::u16string_view key,
                       std::u16string_view value) {
  std::u16string sectionName = Lowered(section);
  auto found = m_sections.find(sectionName);
  if (found == m_sections.end()) found = m_sections.emplace(std::move(sectionName), KeyMap()).first;
  found->second.insert_or_assign(Lowered(key), std::u16string(value));
}

const char16_t* IniFile::GetString(std::u16string_view section, std::u16string_view key,
                                   const char16_t* def) const {
  auto s = m_sections.find(Lowered(section));
  if (s == m_sections.end()) return def;
  // The requested key is not trimmed, so "a " does not find a stored "a".
  auto k = s->second.find(Lowered(key));
  if (k == s->second.end()) return def;
  return k->second.c_str();
}

int32_t IniFile::GetInt(std::u16string_view section, std::u16string_view key, int32_t def) const {
  // The null default tells an absent key from an empty value: with def 5, an absent key gives 5,
  // "" gives 0 and "12ab" gives 12.
  const char16_t* value = GetString(section, key, nullptr);
  return value ? win::_wtoi(value) : def;
}
