// Writes into the registry of the prefix in WIN_PREFIX while another process may do the same:
//   rc_helper_reg_writer TAG COUNT
// creates HKCU\Software\Race, then for i in 0..COUNT-1 sets its value TAG_i (REG_DWORD i) and
// creates its subkey TAG_i. Exit status 0 when every call succeeded, else 1 (the failing call is
// printed on stderr).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "win/holder.h"
#include "win/registry.h"
#include "win/text.h"

using namespace win;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rc_helper_reg_writer TAG COUNT\n");
    return 2;
  }
  std::string tag = argv[1];
  int count = std::atoi(argv[2]);
  ScopedKey race;
  LONG rc =
      RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Race", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, race.Receive(), nullptr);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "create Race: %d\n", static_cast<int>(rc));
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    std::u16string name = Utf8ToUtf16(tag + "_" + std::to_string(i));
    DWORD value = static_cast<DWORD>(i);
    rc = RegSetValueExW(race.Get(), name.c_str(), 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&value), sizeof value);
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "set %d: %d\n", i, static_cast<int>(rc));
      return 1;
    }
    ScopedKey sub;
    rc = RegCreateKeyExW(race.Get(), name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS, nullptr, sub.Receive(), nullptr);
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "create %d: %d\n", i, static_cast<int>(rc));
      return 1;
    }
  }
  return 0;
}
