#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "formats/ini_file.h"
#include "win/emu/prefix.h"

namespace rcfuzz {

namespace {

struct Machine {
  std::string hostInput;
  std::u16string input;

  Machine() {
    std::string root =
        (std::filesystem::temp_directory_path() / ("rcfuzz-" + std::to_string(::getpid())))
            .string();
    std::string error;
    if (!win::InitPrefix(root, win::MachineFacts(), &error)) {
      std::fprintf(stderr, "cannot make a prefix at %s: %s\n", root.c_str(), error.c_str());
      std::abort();
    }
    win::SetPrefixRoot(root);
    hostInput = root + "/input";
    input = win::HostToWindowsPath(hostInput);
  }
  ~Machine() {
    std::error_code ignored;
    std::filesystem::remove_all(win::PrefixRoot(), ignored);
  }
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

}  // namespace

const std::u16string& InputPath() { return TheMachine().input; }

void WriteInput(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(TheMachine().hostInput.c_str(), "wb");
  if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) std::abort();
}

void CheckIni(const IniFile& ini) {
  auto lowered = [](const std::u16string& name) {
    for (char16_t c : name)
      if (c >= u'A' && c <= u'Z') return false;
    return true;
  };
  for (const auto& [section, keys] : ini.Sections()) {
    if (keys.empty() || !lowered(section)) std::abort();
    for (const auto& [key, value] : keys) {
      if (key.empty() || !lowered(key)) std::abort();
      if (ini.GetString(section, key, nullptr) != value.c_str()) std::abort();
    }
  }
}

}  // namespace rcfuzz
