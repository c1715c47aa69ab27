#include "support/tally_journal.h"

#include <filesystem>
#include <fstream>

#include "support/temp_prefix.h"
#include "win/holder.h"
#include "win/registry.h"

namespace rctest {

std::vector<std::string> ReadTallyJournal(const std::string& hostFolder) {
  std::vector<std::string> lines;
  std::ifstream journal(hostFolder + "/rtally.journal");
  for (std::string line; std::getline(journal, line);) lines.push_back(line);
  return lines;
}

bool CopyBuiltFile(const std::string& name, const std::string& target) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(target).parent_path(), error);
  std::string source = BuildPath("bin/" + name);
  if (!std::filesystem::exists(source)) source = BuildPath("standin/" + name);
  return std::filesystem::copy_file(source, target,
                                    std::filesystem::copy_options::overwrite_existing, error);
}

bool InstallLibrary(const std::string& hostFolder, const std::u16string& winFolder) {
  return CopyBuiltFile("rcomponent.dll", hostFolder + "/rcomponent.dll") &&
         CopyBuiltFile("rtally.dll", hostFolder + "/rtally.dll") && SetInstallPath(winFolder);
}

bool SetInstallPath(const std::u16string& folder, win::DWORD type) {
  win::ScopedKey key;
  if (win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock", 0, nullptr,
                           win::REG_OPTION_NON_VOLATILE, win::KEY_ALL_ACCESS, nullptr,
                           key.Receive(), nullptr) != win::ERROR_SUCCESS) {
    return false;
  }
  win::LONG status = win::RegSetValueExW(
      key.Get(), u"Install Path", 0, type, reinterpret_cast<const win::BYTE*>(folder.c_str()),
      static_cast<win::DWORD>((folder.size() + 1) * sizeof(char16_t)));
  return status == win::ERROR_SUCCESS;
}

}  // namespace rctest
