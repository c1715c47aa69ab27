// Fuzzes IniFile::Parse with arbitrary UTF-16 text (the bytes taken two at a time) and checks
// what every parse must leave (rcfuzz::CheckIni).
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/ini_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  text.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2)
    text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  IniFile ini;
  ini.Parse(text);
  rcfuzz::CheckIni(ini);
  return 0;
}
