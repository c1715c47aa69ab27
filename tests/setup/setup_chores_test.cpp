// The removal chores of the setup object on a test machine: unpinning on Windows 5 and later,
// desktop shortcuts and Start menu folders, folder trees with files in use, running executables
// of a folder, folders that must never be removed, and the library's own removal at restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "setup/setup.h"
#include "setup/setup_paths.h"
#include "setup_fixture.h"
#include "support/temp_prefix.h"
#include "util/reg_key.h"
#include "win/emu/file.h"
#include "win/emu/module.h"
#include "win/emu/shell.h"

namespace {

using rctest::MachineFileExists;
using rctest::WriteMachineFile;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr char16_t kShortcut[] = u"VelbrookPocketDock.lnk";

// Turns each entry into one line, the call followed by its fields as name=value in the order
// recorded. Unpinned spells out the same form, so a change to the order of the fields breaks the
// comparison.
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
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
  // after a failure the zeroed buffer gives an empty string.
  EXPECT_TRUE(win::SHGetSpecialFolderPathW(nullptr, path, csidl, win::FALSE)) << csidl;
  return path;
}

// The line expected for one unpin request, without the result field, which the caller cuts off.
// Empty params and dir still leave their names in the line.
std::string Unpinned(const std::string& file) {
  return "ShellExecuteW verb=taskbarunpin file=" + file + " params= dir= show=0";
}

// --- pins --------------------------------------------------------------------------------------

TEST(Unpin, Windows5DeletesTheQuickLaunchShortcutAndRunsNoVerb) {
  // The version of the simulated machine selects the branch under test, so the prefix has to stand
  // before the first call into the shell or the setup object.
  rctest::TempPrefix prefix(rctest::MachineOf("5.1"));
  const std::u16string quickLaunch =
      u"C:\\Documents and Settings\\user\\Application Data\\Microsoft\\Internet Explorer\\Quick "
      u"Launch\\VelbrookPocketDock.lnk";
  ASSERT_TRUE(win::ShellCreateShortcut(quickLaunch.c_str(), u"C:\\pocketdock\\pocketdock.exe"));
  WriteMachineFile(u"C:\\pocketdock\\pocketdock.exe", "exe");

  EXPECT_EQ(RSetup::UnpinShortcut(kShortcut), 1);
  RSetup::UnpinExecutable(u"C:\\pocketdock", u"pocketdock.exe");
  EXPECT_FALSE(MachineFileExists(quickLaunch));
  // An empty journal shows that neither call asked the shell for a verb: on 5.1 the shortcut goes
  // by plain deletion.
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
    EXPECT_THAT(
        lines,
        ElementsAre(
            Unpinned("C:\\Users\\Public\\Desktop\\VelbrookPocketDock.lnk"),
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
      ASSERT_TRUE(
          win::SetFileAttributesW((folders.back() + u"\\Uninstall.lnk").c_str(),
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
  // A real program is installed because the test needs a process that runs from the file and so
  // keeps it in use.
  ASSERT_TRUE(rctest::InstallBuiltProgram("rc_helper_sleeper", tree + u"\\bin\\tool.exe"));
  WriteMachineFile(tree + u"\\bin\\data.dat", "d");
  WriteMachineFile(tree + u"\\deep\\er\\locked.txt", "r");
  WriteMachineFile(tree + u"\\top.ini", "t");
  // A read-only system file two levels down and a read-only folder above it: both must go in the
  // first pass, attributes or not.
  ASSERT_TRUE(win::SetFileAttributesW((tree + u"\\deep\\er\\locked.txt").c_str(),
                                      win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(win::SetFileAttributesW((tree + u"\\deep").c_str(), win::FILE_ATTRIBUTE_READONLY));
  rctest::MachineProcess tool(tree + u"\\bin\\tool.exe");
  // Waits until the program has really started; without this RemoveTree could find tool.exe not
  // yet in use and delete it.
  ASSERT_EQ(tool.FirstLine(), "ready");

  // 0 means that something was left. Everything not in use is already gone, so of bin, deep and
  // top.ini only bin remains, held by the renamed program.
  EXPECT_EQ(RSetup::RemoveTree(tree), 0);
  EXPECT_THAT(rctest::FolderEntries(tree), ElementsAre("bin"));
  const std::vector<std::string> bin = rctest::FolderEntries(tree + u"\\bin");
  // The file in use keeps its name with digits added, such as tool.exe123, which frees the
  // original name at once.
  ASSERT_THAT(bin, ElementsAre(MatchesRegex("tool\\.exe[0-9]+")));
  // An empty target after the arrow stands for deletion at the restart.
  EXPECT_THAT(rctest::PendingLines(), ElementsAre("C:\\tree\\bin\\" + bin[0] + " -> "))
      << "the folders get no restart entry of their own";
  EXPECT_TRUE(tool.Running());

  // The order matters: the process has to end before the pending entries are carried out, as they
  // would be at a restart. They remove only the file, so a second RemoveTree is needed for the
  // empty folders, and it now returns 1.
  tool.Finish();
  ASSERT_TRUE(win::RunPendingRenames(nullptr));
  EXPECT_EQ(RSetup::RemoveTree(tree), 1);
  EXPECT_FALSE(MachineFileExists(tree));
}

// The same read-only file meets two rules: RemoveTree deletes it at once, whereas DeleteOrDefer
// renames it and leaves its deletion to the restart.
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
  // Still the one entry of a.dll: a folder or a missing path is neither scheduled nor touched.
  EXPECT_EQ(rctest::PendingLines().size(), 1u);
  EXPECT_TRUE(MachineFileExists(u"C:\\single"));
}

// --- folders that are never removed ------------------------------------------------------------

TEST(RemovableFolder, RootsSpecialFoldersAndRelativePathsAreRefused) {
  rctest::TempPrefix prefix(rctest::MachineOf("10.0", 64));
  WriteMachineFile(u"C:\\Program Files (x86)\\pocketdock\\a.dll", "a");
  WriteMachineFile(u"C:\\pocketdock\\a.dll", "a");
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
      {u"C:\\Windows\\", false},  // the same folder, however it is spelt
      {u"C:\\Program Files (x86)\\pocketdock", true},
      {u"C:\\pocketdock", true},
      {u"C:\\pocketdock\\a.dll", false},  // a file is no folder
      {u"C:\\missing", false},            // nothing to resolve
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RSetup::IsRemovableFolder(c.path), c.removable) << win::Utf16ToUtf8(c.path);
  }
  EXPECT_EQ(RSetup::RemoveFolderIfSafe(u"C:\\ProgramData"), 0);
  EXPECT_TRUE(MachineFileExists(u"C:\\ProgramData"));
}

// Install paths that name, under some spelling, a folder of the machine rather than the
// product's: the last Uninstall (and Install, through the sibling's key) must leave every
// canary of the machine where it is and schedule nothing, while the product's own folder goes.
struct GuardCase {
  const char* name;
  // Also selects the word size: a version that starts with 5 gives a 32-bit machine, the others a
  // 64-bit one.
  const char* version;
  std::u16string installPath;  // "<Z>" stands for the Z: spelling of the prefix's C: drive
  bool isProduct;              // the product's own folder, which is removed
};
// GoogleTest finds this through the namespace of GuardCase, so it must stay beside the type; a
// failed case is then reported by its name.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

// The product's folder on the 64-bit machines; the 32-bit 5.1 machine uses the one below, as it
// has a single Program Files.
constexpr char16_t kProductFolder[] = u"C:\\Program Files (x86)\\Velbrook\\pocketdock";
constexpr char16_t kOldProductFolder[] = u"C:\\Program Files\\Velbrook\\pocketdock";

// Most rows reach a protected folder by another spelling, so comparing text would not do:
// C:\Windows\..\Program Files (x86) has to be resolved to C:\Program Files (x86) before it is
// judged. The two product rows at the end make sure that the guard does not simply refuse
// everything.
const GuardCase kGuardCases[] = {
    {"ProgramFilesNativeSeparator", "10.0", u"C:\\Program Files\\", false},
    {"ProgramFilesNative", "10.0", u"C:\\Program Files", false},
    {"ProgramFilesNativeOn7", "6.1", u"C:\\Program Files", false},
    {"CommonFilesNative", "10.0", u"C:\\Program Files\\Common Files", false},
    {"Users", "10.0", u"C:\\Users", false},
    {"UsersSeparator", "10.0", u"C:\\Users\\", false},
    {"ProgramFilesSeparator", "10.0", u"C:\\Program Files (x86)\\", false},
    {"ProgramFilesSlash", "10.0", u"C:/Program Files (x86)", false},
    {"ProgramFilesThroughDotDot", "10.0", u"C:\\Windows\\..\\Program Files (x86)", false},
    {"ProgramFilesDot", "10.0", u"C:\\Program Files (x86)\\.", false},
    {"ProgramFilesDoubled", "10.0", u"C:\\\\Program Files (x86)\\\\", false},
    {"ProgramFilesLongPrefix", "10.0", u"\\\\?\\C:\\Program Files (x86)", false},
    {"ProgramFilesOtherCase", "10.0", u"c:\\PROGRAM FILES (X86)\\", false},
    {"ProgramFilesOtherDrive", "10.0", u"<Z>\\Program Files (x86)", false},
    {"Public", "10.0", u"C:\\Users\\Public", false},
    {"DocumentsThroughDotDot", "10.0", u"C:\\Users\\user\\Desktop\\..\\Documents", false},
    {"ProfileSeparator", "10.0", u"C:\\Users\\user\\", false},
    {"AppData", "10.0", u"C:\\Users\\user\\AppData", false},
    {"ProgramDataSeparator", "10.0", u"C:\\ProgramData\\", false},
    {"DriveSlash", "10.0", u"C:/", false},
    {"DriveDot", "10.0", u"C:\\.", false},
    {"DriveThroughDotDot", "10.0", u"C:\\Program Files (x86)\\..", false},
    {"DriveOtherSpelling", "10.0", u"<Z>", false},
    {"WindowsSeparator", "10.0", u"C:\\Windows\\", false},
    {"System32", "10.0", u"C:\\Windows\\System32", false},
    {"SysWow64", "10.0", u"C:\\WINDOWS\\syswow64\\", false},
    {"DocumentsAndSettings", "5.1", u"C:\\Documents and Settings\\", false},
    {"WindowsThroughDotDotOn5", "5.1", u"C:\\WINDOWS\\system32\\..", false},
    {"ProductFolder", "10.0", kProductFolder, true},
    {"ProductFolderOn5", "5.1", kOldProductFolder, true},
};

// The machine's canaries: a file in each folder a wrong install path reaches, and at the root.
const char16_t* const kCanaryFolders[] = {
    u"C:",
    u"C:\\Program Files",
    u"C:\\Program Files\\Common Files",
    u"C:\\Program Files (x86)",
    u"C:\\Program Files (x86)\\Velbrook",
    u"C:\\Users",
    u"C:\\Users\\Public",
    u"C:\\Users\\user",
    u"C:\\Users\\user\\Documents",
    u"C:\\Users\\user\\AppData",
    u"C:\\ProgramData",
    u"C:\\Windows",
    u"C:\\Windows\\System32",
    u"C:\\Windows\\SysWOW64",
    u"C:\\Documents and Settings",
    u"C:\\Documents and Settings\\user\\My Documents",
    u"C:\\WINDOWS\\system32",
};

class GuardTest : public ::testing::TestWithParam<GuardCase> {
 protected:
  GuardTest()
      : m_prefix(rctest::MachineOf(GetParam().version, GetParam().version[0] == '5' ? 32 : 64)) {}

  void SetUp() override {
    // All folders are filled whatever the version, so a folder that the machine would not have by
    // itself is created here.
    for (const char16_t* folder : kCanaryFolders) {
      WriteMachineFile(std::u16string(folder) + u"\\canary.txt", "canary");
      m_canaries.push_back(std::u16string(folder) + u"\\canary.txt");
    }
    m_product = GetParam().version[0] == '5' ? kOldProductFolder : kProductFolder;
    // One file lies in a subfolder, so removing the product takes a walk through the tree and not
    // just a list of files.
    for (const char16_t* name : {u"\\rcomponent.dll", u"\\a.dll", u"\\data\\phones.db"}) {
      WriteMachineFile(m_product + name, "product");
    }
    m_path = GetParam().installPath;
    // Z: leads to the root of the host's file system. With a prefix at /tmp/p, "<Z>\Program Files
    // (x86)" becomes Z:\tmp\p\drive_c\Program Files (x86), the same folder as on C:. The 3 is the
    // length of the placeholder.
    const size_t z = m_path.find(u"<Z>");
    if (z != std::u16string::npos) {
      std::u16string drive = u"Z:" + win::Utf8ToUtf16(m_prefix.Root() + "/drive_c");
      std::replace(drive.begin(), drive.end(), u'/', u'\\');
      m_path.replace(z, 3, drive);
    }
  }

  // The canaries that are gone.
  std::vector<std::string> LostCanaries() const {
    std::vector<std::string> lost;
    for (const std::u16string& canary : m_canaries) {
      // Looks at the host's file system directly and does not follow links, so the answer does not
      // depend on the path handling under test.
      if (!std::filesystem::exists(std::filesystem::symlink_status(rctest::HostPathOf(canary)))) {
        lost.push_back(win::Utf16ToUtf8(canary));
      }
    }
    return lost;
  }

  // Meant for the state after Uninstall. A product row must lose its folder; in any other row the
  // product's data stays too, since the install path did not name that folder.
  void ExpectOutcome() const {
    EXPECT_THAT(LostCanaries(), IsEmpty()) << win::Utf16ToUtf8(m_path);
    if (GetParam().isProduct) {
      EXPECT_FALSE(MachineFileExists(m_product));
      // Whatever waits for the restart lies in the product's folder.
      EXPECT_THAT(rctest::PendingLines(), Each(StartsWith(win::Utf16ToUtf8(m_product))));
    } else {
      EXPECT_THAT(rctest::PendingLines(), IsEmpty()) << win::Utf16ToUtf8(m_path);
      EXPECT_TRUE(MachineFileExists(m_product + u"\\data\\phones.db"));
    }
  }

  rctest::TempPrefix m_prefix;
  std::u16string m_product;
  std::u16string m_path;
  std::vector<std::u16string> m_canaries;
};

TEST_P(GuardTest, UninstallRemovesOnlyTheProductsFolder) {
  // Has to come before Uninstall, which takes the folder to remove from this registry value.
  ASSERT_TRUE(rctest::SetInstallPath(m_path));
  RSetup setup;
  EXPECT_EQ(setup.Uninstall(5), 1);  // no component is registered: the last one goes
  ExpectOutcome();
}

TEST_P(GuardTest, InstallRemovesOnlyTheSiblingsFolder) {
  // The sibling's key names the folder, which holds its executable.
  const std::u16string sibling = GetParam().isProduct ? m_product : m_path;
  std::u16string exe = sibling;
  ASSERT_TRUE(AppendPath(exe, u"cellmora.exe"));
  WriteMachineFile(exe, "exe");
  RRegKey key;
  ASSERT_TRUE(key.Create(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Cellmora"));
  ASSERT_TRUE(key.WriteString(u"Install Path", sibling.c_str()));
  RSetup setup;
  ASSERT_TRUE(setup.IsCellmoraInstalled());
  setup.Install(0);
  EXPECT_THAT(LostCanaries(), IsEmpty()) << win::Utf16ToUtf8(sibling);
  EXPECT_THAT(rctest::PendingLines(), IsEmpty());
  EXPECT_EQ(MachineFileExists(exe), !GetParam().isProduct);
  EXPECT_EQ(MachineFileExists(m_product + u"\\data\\phones.db"), !GetParam().isProduct);
}

INSTANTIATE_TEST_SUITE_P(Paths, GuardTest, ::testing::ValuesIn(kGuardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A link inside the product's folder goes as a link: the folder it leads to keeps its files.
TEST(GuardLink, RemovalTakesALinkButNotWhatItLeadsTo) {
  rctest::TempPrefix prefix(rctest::MachineOf("10.0", 64));
  WriteMachineFile(std::u16string(kProductFolder) + u"\\a.dll", "a");
  WriteMachineFile(u"C:\\Users\\user\\Documents\\keep\\canary.txt", "canary");
  WriteMachineFile(u"C:\\Users\\user\\Documents\\file.txt", "canary");
  const std::string product = rctest::HostPathOf(kProductFolder);
  // The links are made on the host, one to a folder and one to a file, because a removal could go
  // wrong differently for each: by descending into the first or by deleting the target of the
  // second.
  std::filesystem::create_directory_symlink(rctest::HostPathOf(u"C:\\Users\\user\\Documents\\keep"),
                                            product + "/data");
  std::filesystem::create_symlink(rctest::HostPathOf(u"C:\\Users\\user\\Documents\\file.txt"),
                                  product + "/file.lnk");
  ASSERT_TRUE(rctest::SetInstallPath(kProductFolder));

  RSetup setup;
  EXPECT_EQ(setup.Uninstall(5), 1);
  EXPECT_FALSE(MachineFileExists(kProductFolder));
  EXPECT_EQ(rctest::ReadMachineFile(u"C:\\Users\\user\\Documents\\keep\\canary.txt"), "canary");
  EXPECT_EQ(rctest::ReadMachineFile(u"C:\\Users\\user\\Documents\\file.txt"), "canary");

  // A folder that is itself a link: the link goes, its target stays whole.
  std::filesystem::create_directories(rctest::HostPathOf(u"C:\\pd"));
  std::filesystem::create_directory_symlink(rctest::HostPathOf(u"C:\\Users\\user\\Documents\\keep"),
                                            rctest::HostPathOf(u"C:\\pd\\linked"));
  // The target lies in the user's Documents, yet the call returns 1, because only the link is
  // removed.
  EXPECT_EQ(RSetup::RemoveFolderIfSafe(u"C:\\pd\\linked"), 1);
  EXPECT_FALSE(MachineFileExists(u"C:\\pd\\linked"));
  EXPECT_EQ(rctest::ReadMachineFile(u"C:\\Users\\user\\Documents\\keep\\canary.txt"), "canary");
}

// A host whose path is too long for the shell's buffers has no folder to record: Install
// refuses rather than writing the executable's own path as the install folder.
TEST(GuardLongPath, InstallRefusesAHostPathOfMaxPathOrMore) {
  rctest::TempPrefix prefix(rctest::MachineOf("10.0", 64));
  for (size_t length : {size_t{win::MAX_PATH} - 1, size_t{win::MAX_PATH}, size_t{300}}) {
    std::u16string folder = u"C:\\" + std::u16string(120, u'a') + u"\\";
    folder +=
        std::u16string(length - folder.size() - std::u16string(u"\\pocketdock.exe").size(), u'b');
    const std::u16string host = folder + u"\\pocketdock.exe";
    ASSERT_EQ(host.size(), length);
    std::string hostFile = win::Utf16ToUtf8(host.substr(3));
    std::replace(hostFile.begin(), hostFile.end(), '\\', '/');
    win::SetModulePathOverride(nullptr, prefix.DriveC() + hostFile);
    RSetup setup;
    RRegKey key;
    if (length < win::MAX_PATH) {
      EXPECT_EQ(setup.Install(0), 1) << length;
      setup.ReadInstallPath();
      EXPECT_EQ(setup.InstallPath(), folder) << length;
    } else {
      ASSERT_TRUE(key.Create(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock"));
      ASSERT_TRUE(key.WriteString(u"Install Path", u"C:\\before"));
      EXPECT_EQ(setup.Install(0), 0) << length;
      setup.ReadInstallPath();
      EXPECT_EQ(setup.InstallPath(), u"C:\\before") << length;
    }
    win::ClearModulePathOverrides();
  }
}

// --- running executables -----------------------------------------------------------------------

class ProcessTest : public rctest::PrefixTest {
 protected:
  void SetUp() override {
    for (const char16_t* exe :
         {u"C:\\PocketDock\\pocketdock.exe", u"C:\\PocketDock\\Tool.exe", u"C:\\Other\\Tool.exe"}) {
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
  // Each process must be running before the setup object looks for it, or the checks on who
  // survives would prove nothing.
  for (auto* p : {&host1, &host2, &tool, &elsewhere}) ASSERT_EQ(p->FirstLine(), "ready");

  RSetup setup;
  setup.CollectExecutables(u"C:\\POCKETDOCK");  // spelled in other letter case than the files
  // The entry keeps the folder as the caller spelled it and the file name as it is on disk. The
  // host's executable is left out although its folder is spelled differently, so that comparison
  // ignores letter case too.
  EXPECT_THAT(setup.Executables(), ElementsAre(u"C:\\POCKETDOCK\\Tool.exe"));
  EXPECT_EQ(setup.IsListedExecutable(u"c:\\pocketdock\\tool.EXE"), 1);
  EXPECT_EQ(setup.IsListedExecutable(u"C:\\Other\\Tool.exe"), 0);
  EXPECT_EQ(setup.StopProcesses(), 1);

  EXPECT_FALSE(tool.Running()) << "a stopped process has ended when StopProcesses returns";
  // 128 plus the signal number is the usual code for a process ended by a signal; SIGKILL is 9,
  // which gives 137.
  EXPECT_EQ(tool.Finish(), 128 + SIGKILL);
  EXPECT_TRUE(host1.Running());
  EXPECT_TRUE(host2.Running());
  EXPECT_TRUE(elsewhere.Running());
}

TEST_F(ProcessTest, AFolderWithoutExecutablesOrWithoutAPathListsNothing) {
  rctest::MachineProcess tool(u"C:\\PocketDock\\Tool.exe");
  RSetup setup;
  setup.CollectExecutables(u"C:\\PocketDock");
  // The list has to be filled first; only then do the empty results below show that each call
  // discards what the previous one collected.
  ASSERT_EQ(setup.Executables().size(), 1u);
  // A folder that does not exist, no path at all, and a relative path, which is not looked up even
  // though a folder of that name exists on C:.
  for (const char16_t* folder : {u"C:\\Other\\none", u"", u"PocketDock"}) {
    setup.CollectExecutables(folder);
    EXPECT_THAT(setup.Executables(), IsEmpty()) << win::Utf16ToUtf8(folder);
  }
  // With nothing listed there is nothing to stop, which counts as success, and the tool found by
  // the first call goes on running.
  EXPECT_EQ(setup.StopProcesses(), 1);
  EXPECT_TRUE(tool.Running());
}

}  // namespace
