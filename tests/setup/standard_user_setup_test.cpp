// The setup object run by a standard user: Install and Uninstall change nothing of the machine
// that only administrators may change, and leave the installation whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "component/component_registry.h"
#include "setup/setup.h"
#include "support/machine_files.h"
#include "support/temp_prefix.h"
#include "util/reg_key.h"
#include "win/emu/file.h"
#include "win/emu/prefix.h"
#include "win/registry.h"
#include "win/shell.h"
#include "win/text.h"

namespace {

using rctest::MachineFileExists;
using rctest::WriteMachineFile;

constexpr char16_t kProductKey[] = u"SOFTWARE\\Velbrook\\pocketdock";
constexpr char16_t kInstall[] = u"C:\\Program Files (x86)\\pocketdock";

std::u16string Folder(int csidl) {
  char16_t path[win::MAX_PATH] = {};
  EXPECT_TRUE(win::SHGetSpecialFolderPathW(nullptr, path, csidl, win::FALSE)) << csidl;
  return path;
}

std::u16string InstallPath() {
  RRegKey key;
  std::u16string path;
  if (key.Open(win::HKEY_LOCAL_MACHINE, kProductKey)) key.ReadString(u"Install Path", path);
  return path;
}

TEST(StandardUserSetup, ChangesNothingOnlyAdministratorsMayAndLeavesTheInstallationWhole) {
  rctest::TempPrefix prefix(rctest::MachineOf("10.0", 64));
  // What an elevated installer left: the product in Program Files, its key and one component,
  // shortcuts on both desktops and folders in both Start menus.
  const std::vector<std::u16string> installed = {std::u16string(kInstall) + u"\\rcomponent.dll",
                                                 std::u16string(kInstall) + u"\\b.dll"};
  for (const std::u16string& file : installed) WriteMachineFile(file, "installed");
  WriteMachineFile(std::u16string(kInstall) + u"\\a.dll", "the component's file");
  {
    RRegKey key;
    ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kProductKey), 1);
    ASSERT_EQ(key.WriteString(u"Install Path", kInstall), 1);
    RComponent components;
    ASSERT_EQ(components.RegisterComponent(5, u"Part", u"a.dll", kInstall), 0);
  }
  const std::u16string common[] = {
      Folder(win::CSIDL_COMMON_DESKTOPDIRECTORY) + u"\\VelbrookPocketDock.lnk",
      Folder(win::CSIDL_COMMON_PROGRAMS) + u"\\VelbrookPocketDock\\PocketDock.lnk"};
  const std::u16string own[] = {
      Folder(win::CSIDL_DESKTOPDIRECTORY) + u"\\VelbrookPocketDock.lnk",
      Folder(win::CSIDL_PROGRAMS) + u"\\VelbrookPocketDock\\PocketDock.lnk"};
  for (const auto& file : common) WriteMachineFile(file, "x");
  for (const auto& file : own) WriteMachineFile(file, "x");
  win::MachineFacts facts = win::Facts();
  facts.elevated = false;
  ASSERT_TRUE(win::SetFacts(facts));

  RSetup* setup = new RSetup;
  setup->AddRef();
  // Install cannot write the machine's keys: 0, and the recorded folder stays.
  EXPECT_EQ(setup->Install(0), 0);
  EXPECT_EQ(InstallPath(), kInstall);
  auto expectInstallationWhole = [&] {
    EXPECT_EQ(InstallPath(), kInstall);
    for (const std::u16string& file : installed) {
      EXPECT_EQ(rctest::ReadMachineFile(file), "installed") << win::Utf16ToUtf8(file);
    }
    for (const auto& file : common) EXPECT_TRUE(MachineFileExists(file)) << win::Utf16ToUtf8(file);
    // Nothing is scheduled for the restart, which only an elevated user may do.
    EXPECT_TRUE(win::GetPendingRenames().empty());
  };
  // Uninstall answers 1 as always. The component cannot be unregistered, so it still counts,
  // and nothing else happens.
  EXPECT_EQ(setup->Uninstall(5), 1);
  RComponent components;
  EXPECT_EQ(components.CountComponents(), 1);
  expectInstallationWhole();
  for (const auto& file : own) EXPECT_TRUE(MachineFileExists(file)) << win::Utf16ToUtf8(file);
  // With no component left the removal runs: only the user's own entries go.
  std::filesystem::remove(rctest::HostPathOf(std::u16string(kInstall) + u"\\a.dll"));
  EXPECT_EQ(components.CountComponents(), 0);
  EXPECT_EQ(setup->Uninstall(5), 1);
  expectInstallationWhole();
  for (const auto& file : own) EXPECT_FALSE(MachineFileExists(file)) << win::Utf16ToUtf8(file);
  EXPECT_EQ(setup->Release(), 0);
}

}  // namespace
