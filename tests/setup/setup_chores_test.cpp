// The removal chores of the setup object on a test machine: unpinning on Windows 5 and later,
// desktop shortcuts and Start menu folders, folder trees with files in use, running executables
// of a folder, folders that must never be removed, and the library's own removal at restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/setup.h"
#include "setup_fixture.h"
#include "support/temp_prefix.h"
#include "win/module.h"
#include "win/shell.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using rctest::MachineFileExists;
using rctest::WriteMachineFile;

constexpr char16_t kShortcut[] = u"VelbrookPocketDock.lnk";

std::vector<std::string> JournalLines() {
  std::vector<std::string> lines;
  for (const win::ShellJournalEntry& entry : win::ReadShellJournal()) {
    std::string line = entry.call;
    for (const auto& [name, value] : entry.fields) line += " " + name + "=" + value;
    lines.push_back(line);
  }
  return lines;
}

// A special folder of the test machine.
std::u16string Folder(int csidl) {
  char16_t path[win::MAX_PATH] = {};
  EXPECT_TRUE(win::SHGetSpecialFolderPathW(nullptr, path, csidl, win::FALSE)) << csidl;
  return path;
}

std::string Unpinned(const std::string& file) {
  return "ShellExecuteW verb=taskbarunpin file=" + file + " params= dir= show=0";
}

// --- pins --------------------------------------------------------------------------------------

TEST(Unpin, Windows5DeletesTheQuickLaunchShortcutAndRunsNoVerb) {
  rctest::TempPrefix prefix(rctest::MachineOf("5.1"));
  const std::u16string quickLaunch =
      u"C:\\Documents and Settings\\user\\Application Data\\Microsoft\\Internet Explorer\\Quick "
      u"Launch\\VelbrookPocketDock.lnk";
  ASSERT_TRUE(win::ShellCreateShortcut(quickLaunch.c_str(), u"C:\\pocketdock\\pocketdock.exe"));
  WriteMachineFile(u"C:\\pocketdock\\pocketdock.exe", "exe");

  EXPECT_EQ(RSetup::UnpinShortcut(kShortcut), 1);
  RSetup::UnpinExecutable(u"C:\\pocketdock", u"pocketdock.exe");
  EXPECT_FALSE(MachineFileExists(quickLaunch));
  EXPECT_THAT(win::ReadShellJournal(), IsEmpty());
}

TEST(Unpin, LaterWindowsAskTheShellForEveryPlaceAndTheExecutable) {
  for (const char* version : {"6.1", "10.0"}) {
    SCOPED_TRACE(version);
    rctest::TempPrefix prefix(rctest::MachineOf(version));
    const std::u16string desktopLink = u"C:\\Users\\user\\Desktop\\VelbrookPocketDock.lnk";
    WriteMachineFile(u"C:\\pocketdock\\pocketdock.exe", "exe");
    ASSERT_TRUE(win::ShellCreateShortcut(desktopLink.c_str(), u"C:\\pocketdock\\pocketdock.exe"));
    ASSERT_TRUE(win::ShellPinToTaskbar(desktopLink.c_str()));
    ASSERT_TRUE(win::ShellPinToTaskbar(u"C:\\pocketdock\\pocketdock.exe"));
    ASSERT_EQ(win::ShellTaskbarPins().size(), 2u);

    EXPECT_EQ(RSetup::UnpinShortcut(kShortcut), 1);
    RSetup::UnpinExecutable(u"C:\\pocketdock", u"pocketdock.exe");
    RSetup::UnpinExecutable(u"", u"pocketdock.exe");  // no folder: nothing relative is asked for

    std::vector<std::string> lines = JournalLines();
    for (std::string& line : lines) line = line.substr(0, line.find(" result="));
    const std::string pinned = "Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\TaskBar\\";
    EXPECT_THAT(lines,
                ElementsAre(Unpinned("C:\\Users\\Public\\Desktop\\VelbrookPocketDock.lnk"),
                            Unpinned("C:\\Users\\user\\Desktop\\VelbrookPocketDock.lnk"),
                            Unpinned("C:\\Users\\user\\AppData\\Roaming\\" + pinned + "VelbrookPocketDock.lnk"),
                            Unpinned("C:\\Users\\user\\AppData\\Local\\" + pinned + "VelbrookPocketDock.lnk"),
                            Unpinned("C:\\pocketdock\\pocketdock.exe")));
    EXPECT_THAT(win::ShellTaskbarPins(), IsEmpty());
    EXPECT_TRUE(MachineFileExists(desktopLink)) << "unpinning deletes no shortcut";
  }
}

// --- shortcuts and Start menu folders ------------------------------------------------------------

TEST(Shortcuts, DesktopShortcutsAndProgramFoldersGoFromBothProfiles) {
  for (const char* version : {"5.1", "10.0"}) {
    SCOPED_TRACE(version);
    rctest::TempPrefix prefix(rctest::MachineOf(version));
    std::vector<std::u16string> links, folders;
    for (int csidl : {win::CSIDL_COMMON_DESKTOPDIRECTORY, win::CSIDL_DESKTOPDIRECTORY}) {
      links.push_back(Folder(csidl) + u"\\" + kShortcut);
      WriteMachineFile(links.back(), "[Shortcut]\r\n");
    }
    for (int csidl : {win::CSIDL_COMMON_PROGRAMS, win::CSIDL_PROGRAMS}) {
      folders.push_back(Folder(csidl) + u"\\VelbrookPocketDock");
      WriteMachineFile(folders.back() + u"\\Uninstall.lnk", "x");
      WriteMachineFile(folders.back() + u"\\Tools\\Help.lnk", "x");
      ASSERT_TRUE(win::SetFileAttributesW((folders.back() + u"\\Uninstall.lnk").c_str(),
                                          win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_HIDDEN));
    }
    const std::u16string otherLink = Folder(win::CSIDL_DESKTOPDIRECTORY) + u"\\Other.lnk";
    WriteMachineFile(otherLink, "x");

    RSetup::DeleteDesktopShortcut(kShortcut);
    RSetup::RemoveProgramsFolder(u"VelbrookPocketDock");
    for (const auto& gone : {links[0], links[1], folders[0], folders[1]}) {
      EXPECT_FALSE(MachineFileExists(gone)) << win::Utf16ToUtf8(gone);
    }
    EXPECT_TRUE(MachineFileExists(otherLink));
    EXPECT_TRUE(MachineFileExists(Folder(win::CSIDL_PROGRAMS)));
  }
}

// --- folder trees ------------------------------------------------------------------------------

class TreeTest : public rctest::PrefixTest {};

TEST_F(TreeTest, FilesInUseStayUnderATickNameForTheRestartAndKeepTheFolder) {
  const std::u16string tree = u"C:\\tree";
  ASSERT_TRUE(rctest::InstallBuiltProgram("rc_helper_sleeper", tree + u"\\bin\\tool.exe"));
  WriteMachineFile(tree + u"\\bin\\data.dat", "d");
  WriteMachineFile(tree + u"\\deep\\er\\locked.txt", "r");
  WriteMachineFile(tree + u"\\top.ini", "t");
  ASSERT_TRUE(win::SetFileAttributesW((tree + u"\\deep\\er\\locked.txt").c_str(),
                                      win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(win::SetFileAttributesW((tree + u"\\deep").c_str(), win::FILE_ATTRIBUTE_READONLY));
  rctest::MachineProcess tool(tree + u"\\bin\\tool.exe");
  ASSERT_EQ(tool.FirstLine(), "ready");

  EXPECT_EQ(RSetup::RemoveTree(tree), 0);
  EXPECT_THAT(rctest::FolderEntries(tree), ElementsAre("bin"));
  const std::vector<std::string> bin = rctest::FolderEntries(tree + u"\\bin");
  ASSERT_THAT(bin, ElementsAre(MatchesRegex("tool\\.exe[0-9]+")));
  EXPECT_THAT(rctest::PendingLines(), ElementsAre("C:\\tree\\bin\\" + bin[0] + " -> "))
      << "the folders get no restart entry of their own";
  EXPECT_TRUE(tool.Running());

  tool.Finish();
  ASSERT_TRUE(win::RunPendingRenames(nullptr));
  EXPECT_EQ(RSetup::RemoveTree(tree), 1);
  EXPECT_FALSE(MachineFileExists(tree));
}

TEST_F(TreeTest, ReadOnlyFileIsDeletedInATreeButDeferredOnItsOwn) {
  WriteMachineFile(u"C:\\tree\\a.dll", "a");
  WriteMachineFile(u"C:\\single\\a.dll", "a");
  for (const char16_t* file : {u"C:\\tree\\a.dll", u"C:\\single\\a.dll"}) {
    ASSERT_TRUE(win::SetFileAttributesW(file, win::FILE_ATTRIBUTE_READONLY));
  }
  EXPECT_EQ(RSetup::RemoveTree(u"C:\\tree"), 1);
  EXPECT_FALSE(MachineFileExists(u"C:\\tree"));

  RSetup::DeleteOrDefer(u"C:\\single\\a.dll");
  const std::vector<std::string> left = rctest::FolderEntries(u"C:\\single");
  ASSERT_THAT(left, ElementsAre(MatchesRegex("a\\.dll[0-9]+")));
  EXPECT_THAT(rctest::PendingLines(), ElementsAre("C:\\single\\" + left[0] + " -> "));

  RSetup::DeleteOrDefer(u"C:\\single");   // a folder
  RSetup::DeleteOrDefer(u"C:\\missing");  // nothing there
  EXPECT_EQ(rctest::PendingLines().size(), 1u);
  EXPECT_TRUE(MachineFileExists(u"C:\\single"));
}

// --- folders that are never removed ------------------------------------------------------------

TEST(RemovableFolder, RootsSpecialFoldersAndRelativePathsAreRefused) {
  rctest::TempPrefix prefix(rctest::MachineOf("10.0", 64));
  struct Case {
    const char16_t* path;
    bool removable;
  };
  const Case cases[] = {
      {u"", false},
      {u"C:\\", false},
      {u"\\\\server\\share", false},
      {u"pocketdock", false},
      {u"C:\\Program Files (x86)", false},
      {u"c:\\program files (x86)", false},
      {u"C:\\Windows", false},
      {u"C:\\Users\\user\\AppData\\Roaming", false},
      {u"C:\\ProgramData", false},
      {u"C:\\Windows\\", true},  // textual comparison: the separator makes it another text
      {u"C:\\Program Files (x86)\\pocketdock", true},
      {u"C:\\pocketdock", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RSetup::IsRemovableFolder(c.path), c.removable) << win::Utf16ToUtf8(c.path);
  }
  EXPECT_EQ(RSetup::RemoveFolderIfSafe(u"C:\\ProgramData"), 0);
  EXPECT_TRUE(MachineFileExists(u"C:\\ProgramData"));
}

// --- running executables -----------------------------------------------------------------------

class ProcessTest : public rctest::PrefixTest {
 protected:
  void SetUp() override {
    for (const char16_t* exe : {u"C:\\PocketDock\\pocketdock.exe", u"C:\\PocketDock\\Tool.exe",
                                u"C:\\Other\\Tool.exe"}) {
      ASSERT_TRUE(rctest::InstallBuiltProgram("rc_helper_sleeper", exe));
    }
    WriteMachineFile(u"C:\\PocketDock\\readme.txt", "x");
    // This test program plays the host started from C:\PocketDock\pocketdock.exe.
    win::SetModulePathOverride(nullptr, rctest::HostPathOf(u"C:\\PocketDock\\pocketdock.exe"));
  }
  void TearDown() override { win::ClearModulePathOverrides(); }
};

TEST_F(ProcessTest, StopsTheFoldersExecutablesButNeverCopiesOfTheHost) {
  rctest::MachineProcess host1(u"C:\\PocketDock\\pocketdock.exe");
  rctest::MachineProcess host2(u"C:\\PocketDock\\pocketdock.exe");
  rctest::MachineProcess tool(u"C:\\PocketDock\\Tool.exe");
  rctest::MachineProcess elsewhere(u"C:\\Other\\Tool.exe");
  for (auto* p : {&host1, &host2, &tool, &elsewhere}) ASSERT_EQ(p->FirstLine(), "ready");

  RSetup setup;
  setup.CollectExecutables(u"C:\\POCKETDOCK");  // spelled in other letter case than the files
  EXPECT_THAT(setup.Executables(), ElementsAre(u"C:\\POCKETDOCK\\Tool.exe"));
  EXPECT_EQ(setup.IsListedExecutable(u"c:\\pocketdock\\tool.EXE"), 1);
  EXPECT_EQ(setup.IsListedExecutable(u"C:\\Other\\Tool.exe"), 0);
  EXPECT_EQ(setup.StopProcesses(), 1);

  EXPECT_FALSE(tool.Running()) << "a stopped process has ended when StopProcesses returns";
  EXPECT_EQ(tool.Finish(), 128 + SIGKILL);
  EXPECT_TRUE(host1.Running());
  EXPECT_TRUE(host2.Running());
  EXPECT_TRUE(elsewhere.Running());
}

TEST_F(ProcessTest, AFolderWithoutExecutablesOrWithoutAPathListsNothing) {
  rctest::MachineProcess tool(u"C:\\PocketDock\\Tool.exe");
  RSetup setup;
  setup.CollectExecutables(u"C:\\PocketDock");
  ASSERT_EQ(setup.Executables().size(), 1u);
  for (const char16_t* folder : {u"C:\\Other\\none", u"", u"PocketDock"}) {
    setup.CollectExecutables(folder);
    EXPECT_THAT(setup.Executables(), IsEmpty()) << win::Utf16ToUtf8(folder);
  }
  EXPECT_EQ(setup.StopProcesses(), 1);
  EXPECT_TRUE(tool.Running());
}

}  // namespace
