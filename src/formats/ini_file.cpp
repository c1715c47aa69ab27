#include "formats/ini_file.h"

#include "formats/ascii_case.h"
#include "win/crt_runtime.h"

namespace {

std::u16string_view TrimLine(std::u16string_view line) {
  size_t begin = 0, end = line.size();
  while (begin < end && win::iswspace(line[begin])) ++begin;
  while (end > begin && win::iswspace(line[end - 1])) --end;
  while (begin < end && line[begin] == u' ') ++begin;
  while (end > begin && line[end - 1] == u' ') --end;
  return line.substr(begin, end - begin);
}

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

}  // namespace

int32_t IniFile::Parse(std::u16string_view text) {
  size_t pos = text.find(u'[');
  if (pos == std::u16string_view::npos) return 0;
  for (;;) {
    size_t feed = text.find(u'\n', pos);
    bool last = feed == std::u16string_view::npos;
    size_t end = last ? text.size() : feed + 1;
    if (!ProcessLine(text.substr(pos, end - pos))) return 0;
    if (last) return 1;
    pos = end;
  }
}

bool IniFile::ProcessLine(std::u16string_view line) {
  line = TrimLine(line);
  if (line.empty()) return true;
  if (line.size() >= 2 && line.front() == u'[' && line.back() == u']') {
    std::u16string_view name = TrimSpaces(line.substr(1, line.size() - 2));
    if (name.empty()) return false;
    m_currentSection.assign(name);
    AsciiLowerInPlace(&m_currentSection);
    return true;
  }
  size_t equals = line.find(u'=');
  if (equals == std::u16string_view::npos) return false;
  std::u16string_view key = line.substr(0, equals);
  while (!key.empty() && key.back() == u' ') key.remove_suffix(1);
  if (key.empty()) return false;
  std::u16string_view value = line.substr(equals + 1);
  while (!value.empty() && value.front() == u' ') value.remove_prefix(1);
  SetValue(m_currentSection, key, value);
  return true;
}

void IniFile::SetValue(std::u16string_view section, std::u16string_view key,
                       std::u16string_view value) {
  std::u16string sectionName = Lowered(section);
  auto found = m_sections.find(sectionName);
  if (found == m_sections.end())
    found = m_sections.emplace(std::move(sectionName), KeyMap()).first;
  found->second.insert_or_assign(Lowered(key), std::u16string(value));
}

const char16_t* IniFile::GetString(std::u16string_view section, std::u16string_view key,
                                   const char16_t* def) const {
  auto s = m_sections.find(Lowered(section));
  if (s == m_sections.end()) return def;
  auto k = s->second.find(Lowered(key));
  if (k == s->second.end()) return def;
  return k->second.c_str();
}
