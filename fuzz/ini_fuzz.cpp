// Fuzzes IniFile::Parse with arbitrary UTF-16 text (the bytes taken two at a time) and checks
// what every parse must leave: non-empty, lower-cased section names and keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "formats/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  text.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  IniFile ini;
  ini.Parse(text);
  for (const auto& [section, keys] : ini.Sections()) {
    if (keys.empty()) std::abort();  // a section exists only with a key
    for (char16_t c : section)
      if (c >= u'A' && c <= u'Z') std::abort();
    for (const auto& [key, value] : keys) {
      if (key.empty()) std::abort();
      for (char16_t c : key)
        if (c >= u'A' && c <= u'Z') std::abort();
      if (ini.GetString(section, key, nullptr) != value.c_str()) std::abort();
    }
  }
  return 0;
}
