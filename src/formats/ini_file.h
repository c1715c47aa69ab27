// IniFile reads the system's section/key/value texts ("uplive.svr", index files, the version
// answer) into memory. It only reads: nothing is written back.
//
// Section names and keys are stored lower-cased, values as written. Both maps are ordered by
// the UTF-16 code units of the lower-cased names, so walking Sections() yields them in that
// order, not in file order. There is no comment syntax: a line that is neither empty, nor a
// section header, nor key=value ends the parse with failure, keeping what was filed before it.
// One object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

class IniFile {
 public:
  using KeyMap = std::map<std::u16string, std::u16string>;
  using SectionMap = std::map<std::u16string, KeyMap>;

  // Text encodings of Load.
  static constexpr int32_t kAnsi = 1;   // the machine's ANSI code page
  static constexpr int32_t kUtf8 = 2;   // up to the first zero byte
  static constexpr int32_t kUtf16 = 3;  // up to the first zero character

  // Empties the sections, reads the whole file (at most 2 MiB), turns it into text in the given
  // encoding, makes every carriage return a line feed and parses it. Returns 1 when the whole
  // text was parsed; 0 when the file cannot be read, holds 2 bytes or fewer, the encoding is
  // unknown or gives no text, or the parse fails (what was filed before the failing line stays).
  int32_t Load(const char16_t* path, int32_t encoding);

  // Parses text from its first '[' (everything before it is ignored), adding to the sections
  // already present. Returns 1 when every line was processed, 0 when there is no '[' or a line
  // fails (an empty section name, a line without '=', an empty key); the lines before it stay.
  int32_t Parse(std::u16string_view text);

  // The stored value, or def itself when the section or the key is absent. The pointer stays
  // valid until the next Load, Parse, SetValue of that key, or destruction.
  const char16_t* GetString(std::u16string_view section, std::u16string_view key,
                            const char16_t* def) const;
  // The stored value converted as _wtoi converts it (0 for an empty or non-numeric value), or
  // def when the section or the key is absent.
  int32_t GetInt(std::u16string_view section, std::u16string_view key, int32_t def) const;

  const SectionMap& Sections() const { return m_sections; }

  // Files value under the lower-cased section and key, replacing an existing value and creating
  // the section when it is absent.
  void SetValue(std::u16string_view section, std::u16string_view key, std::u16string_view value);

 private:
  // *keys caches the current section's keys between lines of one parse (null: not looked up).
  bool ProcessLine(std::u16string_view line, KeyMap** keys);

  std::u16string m_currentSection;  // kept between loads
  SectionMap m_sections;
};
