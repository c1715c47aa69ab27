// Fuzzes IniFile::Load on a file: the first input byte chooses the encoding (ANSI, UTF-8 or
// UTF-16 by its value modulo 3; the machine's ANSI code page is 936), the rest is the file.
// Checks what every load must leave (rcfuzz::CheckIni) and that a load keeps nothing of an
// earlier one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "formats/ini_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr int32_t kEncodings[] = {IniFile::kAnsi, IniFile::kUtf8, IniFile::kUtf16};
  const int32_t encoding = kEncodings[data[0] % 3];
  rcfuzz::WriteInput(data + 1, size - 1);
  IniFile ini;
  ini.SetValue(u"Earlier", u"Load", u"1");
  int32_t loaded = ini.Load(rcfuzz::InputPath().c_str(), encoding);
  if (loaded != 0 && loaded != 1) std::abort();
  // Load starts afresh: only a file with a key of its own ("load=") can file this key again.
  if (ini.GetString(u"earlier", u"load", nullptr) && !std::memchr(data + 1, '=', size - 1))
    std::abort();
  rcfuzz::CheckIni(ini);
  return 0;
}
