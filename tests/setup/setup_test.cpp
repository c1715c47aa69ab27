// The setup object end to end: a product host copied into the test machine as
// C:\pocketdock\pocketdock.exe loads the built rcomponent.dll from there and calls Install and
// Uninstall, the way the product's installer does. The machine around it (registry, files,
// shortcuts, pins, running programs, the statistics stand-in) is prepared and inspected from
// this test through the platform layer of the same prefix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "component/component_registry.h"
#include "setup/setup.h"
#include "setup_fixture.h"
#include "support/temp_prefix.h"
#include "util/reg_key.h"
#include "win/emu/file.h"
#include "win/emu/shell.h"

namespace {

using rctest::FolderEntries;
using rctest::KeyExists;
using rctest::MachineFileExists;
using rctest::MachineProcess;
using rctest::MakeKey;
using rctest::ReadValue;
using rctest::WriteMachineFile;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

constexpr char16_t kInstall[] = u"C:\\pocketdock";
constexpr char16_t kHost[] = u"C:\\pocketdock\\pocketdock.exe";
constexpr char16_t kProductKey[] = u"SOFTWARE\\Velbrook\\pocketdock";
constexpr char16_t kSiblingKey[] = u"SOFTWARE\\Cellmora";
const std::u16string kUninstallRoot = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::u16string kPhoneEntry =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\Namespace\\"
    u"{0F59F2BC-4FF0-44ac-8A3E-3E307CCE656C}";
const std::u16string kPhoneClass =
    u"SOFTWARE\\Classes\\CLSID\\{0F59F2BC-4FF0-44ac-8A3E-3E307CCE656C}";

// Path of a special folder in the test machine, without a final separator, so callers append
// "\\name". EXPECT is used because the ASSERT macros return without a value and do not compile in
// a function that returns one.
std::u16string Folder(int csidl) {
  char16_t path[win::MAX_PATH] = {};
  EXPECT_TRUE(win::SHGetSpecialFolderPathW(nullptr, path, csidl, win::FALSE)) << csidl;
  return path;
}

void WriteValue(const std::u16string& key, const char16_t* name, const std::u16string& text) {
  RRegKey holder;
  ASSERT_TRUE(holder.Create(win::HKEY_LOCAL_MACHINE, key.c_str()));
  ASSERT_TRUE(holder.WriteString(name, text.c_str()));
}

// Subkeys and values of HKLM\key; {-1, -1} when it does not open.
std::pair<int, int> KeyShape(const std::u16string& key) {
  win::HKEY handle = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, key.c_str(), 0, win::KEY_READ, &handle) != 0) {
    return {-1, -1};
  }
  // Only the two counts are asked for. A product key with just "Install Path" in it gives {0, 1};
  // a leftover subkey such as UpdateDev would make it {1, 1}.
  win::DWORD subkeys = 0, values = 0;
  win::RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                        nullptr, nullptr, nullptr, nullptr);
  win::RegCloseKey(handle);
  return {static_cast<int>(subkeys), static_cast<int>(values)};
}

// A machine with the product installed in C:\pocketdock: the host, the library, one more
// program and some files; the statistics stand-in in the system folder (so that its journal
// outlives the install folder).
class SetupTest : public ::testing::Test {
 protected:
  // The default argument lets GoogleTest build the fixture without parameters. The machine is made
  // here because SetUp already resolves paths in it.
  explicit SetupTest(const char* version = "10.0") : m_prefix(rctest::MachineOf(version)) {}

  void SetUp() override {
    ASSERT_TRUE(rctest::InstallBuiltProgram("rc_helper_setup_host", kHost));
    ASSERT_TRUE(rctest::InstallBuiltProgram("rcomponent.dll", u"C:\\pocketdock\\rcomponent.dll"));
    // The sleeper runs until its input closes, so tool.exe serves as a running program of the
    // install folder that is not the host.
    ASSERT_TRUE(rctest::InstallBuiltProgram("rc_helper_sleeper", u"C:\\pocketdock\\tool.exe"));
    ASSERT_TRUE(rctest::InstallBuiltProgram("rtally.dll", SystemFolder() + u"\\rtally.dll"));
    WriteMachineFile(u"C:\\pocketdock\\a.dll", "a");
    WriteMachineFile(u"C:\\pocketdock\\b.dll", "b");
    WriteMachineFile(u"C:\\pocketdock\\data\\phones.db", "p");
  }

  static std::u16string SystemFolder() { return Folder(win::CSIDL_SYSTEM); }

  // Runs the host with the library and commands; its output lines after "ready".
  std::vector<std::string> RunHost(const std::vector<std::string>& commands) {
    // The host hands this argument straight to dlopen, so it must be a host path and not a Windows
    // path. The commands follow it in the order in which they are to run.
    std::vector<std::string> args{rctest::HostPathOf(u"C:\\pocketdock\\rcomponent.dll")};
    args.insert(args.end(), commands.begin(), commands.end());
    // Each call starts a new process from kHost, so calls share nothing but the state of the
    // machine. While its commands run, the host's own executable and the loaded library are in
    // use, which is what the uninstall tests need.
    MachineProcess host(kHost, args);
    EXPECT_EQ(host.FirstLine(), "ready");
    std::vector<std::string> lines;
    // The host prints no blank lines, so the first empty string is taken as the end of its output.
    for (std::string line = host.ReadLine(); !line.empty(); line = host.ReadLine()) {
      lines.push_back(line);
    }
    // The host returns 0 only after running each command; a missing library, export or object, or
    // an unknown command, gives 2.
    EXPECT_EQ(host.Finish(), 0);
    return lines;
  }

  // Registers component id with files of the install folder.
  static void Register(int32_t id, const char16_t* files) {
    // Runs in the test process, not through the host. The file names are relative to kInstall and
    // separated by commas, as in "a.dll,b.dll".
    RComponent registry;
    ASSERT_EQ(registry.RegisterComponent(id, u"Part", files, kInstall), 0);
  }

  // Shortcuts, pins, Start menu folders, the icon folder and the phone folder, as the
  // product's installer leaves them.
  void PlaceShellEntries() {
    // The common desktop comes first and the user's second, so m_shellFiles.back() after the loop
    // is the user's shortcut, and that is the one pinned. With the pin of the host itself this
    // makes two pins, the number RemainTest expects to survive.
    for (int csidl : {win::CSIDL_COMMON_DESKTOPDIRECTORY, win::CSIDL_DESKTOPDIRECTORY}) {
      const std::u16string link = Folder(csidl) + u"\\VelbrookPocketDock.lnk";
      ASSERT_TRUE(win::ShellCreateShortcut(link.c_str(), kHost));
      m_shellFiles.push_back(link);
    }
    ASSERT_TRUE(win::ShellPinToTaskbar(m_shellFiles.back().c_str()));
    ASSERT_TRUE(win::ShellPinToTaskbar(kHost));
    for (int csidl : {win::CSIDL_COMMON_PROGRAMS, win::CSIDL_PROGRAMS}) {
      // The folder is recorded, not the shortcut in it, so the later checks also notice an empty
      // folder left behind.
      m_shellFiles.push_back(Folder(csidl) + u"\\VelbrookPocketDock");
      WriteMachineFile(m_shellFiles.back() + u"\\PocketDock.lnk", "x");
    }
    // Only the icons folder is recorded. Its parent, pocketdock, is expected to outlive the
    // uninstall.
    m_shellFiles.push_back(Folder(win::CSIDL_APPDATA) + u"\\pocketdock\\icons");
    WriteMachineFile(m_shellFiles.back() + u"\\phone.ico", "i");
    MakeKey(win::HKEY_CURRENT_USER, kPhoneEntry);
    // The subkey makes the class key non-empty, so its removal has to take a whole tree.
    MakeKey(win::HKEY_CURRENT_USER, kPhoneClass + u"\\DefaultIcon");
  }

  rctest::TempPrefix m_prefix;
  // Filled by PlaceShellEntries only; in a test that does not call it, a loop over this list
  // checks nothing.
  std::vector<std::u16string> m_shellFiles;
};

// --- Install
// ---------------------------------------------------------------------------------------

TEST_F(SetupTest, InstallRecordsTheHostsFolderForTheProductAndTheSibling) {
  const std::vector<std::string> installed = FolderEntries(kInstall);
  EXPECT_THAT(RunHost({"install", "reserved"}),
              ElementsAre("install=1", "reserved=0", "release=0"));
  EXPECT_EQ(ReadValue(kProductKey, u"Install Path"), kInstall);
  EXPECT_EQ(ReadValue(kSiblingKey, u"Install Path"), kInstall);
  EXPECT_EQ(FolderEntries(kInstall), installed) << "nothing of the product was removed";

  // The sibling key now names the product's own folder, which holds no cellmora.exe: a second
  // Install removes nothing.
  EXPECT_THAT(RunHost({"install"}), ElementsAre("install=1", "release=0"));
  EXPECT_EQ(FolderEntries(kInstall), installed);
}

// Without cellmora.exe in the recorded folder the sibling does not count as installed: its files
// and uninstall entry stay. Its recorded path is replaced by the product's folder all the same.
TEST_F(SetupTest, InstallLeavesASiblingFolderWithoutItsExecutable) {
  WriteValue(kSiblingKey, u"Install Path", u"C:\\Cellmora");
  WriteMachineFile(u"C:\\Cellmora\\readme.txt", "r");
  MakeKey(win::HKEY_LOCAL_MACHINE, kUninstallRoot + u"Cellmora");
  EXPECT_THAT(RunHost({"install"}), ElementsAre("install=1", "release=0"));
  EXPECT_TRUE(MachineFileExists(u"C:\\Cellmora\\readme.txt"));
  EXPECT_TRUE(KeyExists(win::HKEY_LOCAL_MACHINE, kUninstallRoot + u"Cellmora"));
  EXPECT_EQ(ReadValue(kSiblingKey, u"Install Path"), kInstall);
}

TEST_F(SetupTest, InstallClearsAwayAnInstalledSibling) {
  WriteValue(kSiblingKey, u"Install Path", u"C:\\Cellmora");
  ASSERT_TRUE(rctest::InstallBuiltProgram("rc_helper_sleeper", u"C:\\Cellmora\\cellmora.exe"));
  WriteMachineFile(u"C:\\Cellmora\\lib\\engine.dll", "e");
  MakeKey(win::HKEY_LOCAL_MACHINE, kUninstallRoot + u"VelbrookCellmora\\Extra");
  MakeKey(win::HKEY_LOCAL_MACHINE, kUninstallRoot + u"Cellmora");
  MakeKey(win::HKEY_LOCAL_MACHINE, kUninstallRoot + u"Unrelated");
  std::vector<std::u16string> gone;
  for (int csidl : {win::CSIDL_COMMON_DESKTOPDIRECTORY, win::CSIDL_DESKTOPDIRECTORY}) {
    for (const char16_t* name : {u"\\VelbrookCellmora.lnk", u"\\VelbrookPocketDock.lnk"}) {
      gone.push_back(Folder(csidl) + name);
      ASSERT_TRUE(win::ShellCreateShortcut(gone.back().c_str(), u"C:\\Cellmora\\cellmora.exe"));
    }
  }
  for (int csidl : {win::CSIDL_COMMON_PROGRAMS, win::CSIDL_PROGRAMS}) {
    for (const char16_t* name : {u"\\VelbrookCellmora", u"\\VelbrookPocketDock"}) {
      gone.push_back(Folder(csidl) + name);
      WriteMachineFile(gone.back() + u"\\Start.lnk", "x");
    }
  }
  ASSERT_TRUE(win::ShellPinToTaskbar(u"C:\\Cellmora\\cellmora.exe"));
  MachineProcess sibling(u"C:\\Cellmora\\cellmora.exe");
  ASSERT_EQ(sibling.FirstLine(), "ready");

  EXPECT_THAT(RunHost({"install"}), ElementsAre("install=1", "release=0"));
  EXPECT_EQ(sibling.Finish(), 128 + SIGKILL);
  EXPECT_FALSE(MachineFileExists(u"C:\\Cellmora"));
  for (const std::u16string& path : gone)
    EXPECT_FALSE(MachineFileExists(path)) << win::Utf16ToUtf8(path);
  EXPECT_FALSE(KeyExists(win::HKEY_LOCAL_MACHINE, kUninstallRoot + u"VelbrookCellmora"));
  EXPECT_FALSE(KeyExists(win::HKEY_LOCAL_MACHINE, kUninstallRoot + u"Cellmora"));
  EXPECT_TRUE(KeyExists(win::HKEY_LOCAL_MACHINE, kUninstallRoot + u"Unrelated"));
  EXPECT_THAT(win::ShellTaskbarPins(), IsEmpty());
  EXPECT_EQ(ReadValue(kSiblingKey, u"Install Path"), kInstall);
  EXPECT_EQ(ReadValue(kProductKey, u"Install Path"), kInstall);
}

// --- Uninstall while components remain
// ------------------------------------------------------------

struct RemainCase {
  const char* name;
  // Passed to the host in decimal: 0x10000 becomes "uninstall:65536", which the host reads back
  // with atoi.
  int32_t id;
  // Whether uninstalling this id deletes both phone folder keys even though another component
  // remains.
  bool phoneFolderGoes;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages,
// so it must stay in the namespace of RemainCase.
void PrintTo(const RemainCase& c, std::ostream* os) { *os << c.name; }

const RemainCase kRemainCases[] = {
    {"OrdinaryComponent", 5, false},
    {"PhoneFolderComponent", 0x10000, true},
};

class RemainTest : public SetupTest, public ::testing::WithParamInterface<RemainCase> {};

TEST_P(RemainTest, OnlyTheRegistrationAndThePhoneFolderMayGo) {
  const RemainCase& c = GetParam();
  ASSERT_THAT(RunHost({"install"}), Contains("install=1"));
  Register(c.id, u"a.dll");
  Register(9, u"b.dll");
  PlaceShellEntries();
  MachineProcess tool(u"C:\\pocketdock\\tool.exe");
  const std::vector<std::string> installed = FolderEntries(kInstall);

  EXPECT_THAT(RunHost({"uninstall:" + std::to_string(c.id)}),
              ElementsAre("uninstall=1", "release=0"));
  EXPECT_FALSE(KeyExists(win::HKEY_LOCAL_MACHINE, RComponent::ComponentKey(c.id)));
  EXPECT_TRUE(KeyExists(win::HKEY_LOCAL_MACHINE, RComponent::ComponentKey(9)));
  EXPECT_EQ(KeyExists(win::HKEY_CURRENT_USER, kPhoneEntry), !c.phoneFolderGoes);
  EXPECT_EQ(KeyExists(win::HKEY_CURRENT_USER, kPhoneClass), !c.phoneFolderGoes);
  for (const std::u16string& path : m_shellFiles)
    EXPECT_TRUE(MachineFileExists(path)) << win::Utf16ToUtf8(path);
  EXPECT_EQ(win::ShellTaskbarPins().size(), 2u);
  EXPECT_EQ(FolderEntries(kInstall), installed);
  EXPECT_TRUE(tool.Running());
  EXPECT_THAT(rctest::PendingLines(), IsEmpty());
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, RemainTest, ::testing::ValuesIn(kRemainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Uninstall of the last component
// ---------------------------------------------------------------

TEST_F(SetupTest, LastComponentRemovesTheProduct) {
  ASSERT_THAT(RunHost({"install"}), Contains("install=1"));
  Register(5, u"a.dll,b.dll");
  WriteValue(std::u16string(kProductKey) + u"\\UpdateDev", u"UpdateHost", u"http://127.0.0.1:1");
  WriteValue(u"SOFTWARE\\Velbrook\\Other", u"Keep", u"1");
  PlaceShellEntries();
  MachineProcess tool(u"C:\\pocketdock\\tool.exe");
  MachineProcess secondHost(kHost, {"wait"});
  ASSERT_EQ(tool.FirstLine(), "ready");
  ASSERT_EQ(secondHost.FirstLine(), "ready");
  ASSERT_TRUE(win::ClearShellJournal());

  EXPECT_THAT(RunHost({"uninstall:5"}), ElementsAre("uninstall=1", "release=0"));

  // Running copies: the other program is stopped, the host's own executable never.
  EXPECT_FALSE(tool.Running());
  EXPECT_TRUE(secondHost.Running());

  // The product key holds nothing but the install path again; its neighbours stay.
  EXPECT_EQ(KeyShape(kProductKey), std::make_pair(0, 1));
  EXPECT_EQ(ReadValue(kProductKey, u"Install Path"), kInstall);
  EXPECT_EQ(ReadValue(u"SOFTWARE\\Velbrook\\Other", u"Keep"), u"1");

  // Shell entries and the phone folder.
  for (const std::u16string& path : m_shellFiles)
    EXPECT_FALSE(MachineFileExists(path)) << win::Utf16ToUtf8(path);
  EXPECT_TRUE(MachineFileExists(Folder(win::CSIDL_APPDATA) + u"\\pocketdock"));
  EXPECT_THAT(win::ShellTaskbarPins(), IsEmpty());
  EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, kPhoneEntry));
  EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, kPhoneClass));
  std::vector<std::string> calls;
  for (const win::ShellJournalEntry& entry : win::ReadShellJournal()) {
    calls.push_back(entry.call + " " +
                    (entry.call == "SHChangeNotify" ? entry.Field("item1") : entry.Field("file")));
  }
  EXPECT_THAT(calls, ElementsAre(HasSubstr("::{0F59F2BC-4FF0-44ac-8A3E-3E307CCE656C}"),
                                 HasSubstr("Public\\Desktop\\VelbrookPocketDock.lnk"),
                                 HasSubstr("user\\Desktop\\VelbrookPocketDock.lnk"),
                                 HasSubstr("Roaming\\Microsoft"), HasSubstr("Local\\Microsoft"),
                                 "ShellExecuteW C:\\pocketdock\\pocketdock.exe"));

  // The install folder keeps only the files in use, renamed, and goes at the restart after them.
  const std::vector<std::string> left = FolderEntries(kInstall);
  ASSERT_THAT(left, ElementsAre(MatchesRegex("pocketdock\\.exe[0-9]+"),
                                MatchesRegex("rcomponent\\.dll[0-9]+")));
  std::vector<std::string> pending = rctest::PendingLines();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending.back(), "C:\\pocketdock -> ") << "the folder goes after its files";
  pending.pop_back();
  EXPECT_THAT(pending, UnorderedElementsAre("C:\\pocketdock\\" + left[0] + " -> ",
                                            "C:\\pocketdock\\" + left[1] + " -> "));
  secondHost.Finish();
  ASSERT_TRUE(win::RunPendingRenames(nullptr));
  EXPECT_FALSE(MachineFileExists(kInstall));

  // The uninstall record and notification after the module-load record.
  const std::vector<std::string> journal =
      rctest::ReadTallyJournal(rctest::HostPathOf(SystemFolder()));
  EXPECT_THAT(journal, Contains(HasSubstr("mobile_module_load")));
  EXPECT_THAT(journal, Contains("{\"record\": \"mobile_install\", \"fields\": {\"update\": 0, "
                                "\"cover\": 0, \"install\": 0, \"oldver\": 0, \"trigger\": 0}}"));
  EXPECT_EQ(journal.back(), "{\"notify\": \"mobile_install\"}");
}

TEST_F(SetupTest, LastComponentWithoutAnInstallPathRemovesNoFolder) {
  Register(5, u"a.dll");
  PlaceShellEntries();
  MachineProcess tool(u"C:\\pocketdock\\tool.exe");
  const std::vector<std::string> installed = FolderEntries(kInstall);

  EXPECT_THAT(RunHost({"uninstall:5"}), ElementsAre("uninstall=1", "release=0"));
  EXPECT_TRUE(tool.Running());
  EXPECT_EQ(FolderEntries(kInstall), installed);
  EXPECT_THAT(rctest::PendingLines(), IsEmpty());
  EXPECT_EQ(KeyShape(kProductKey), std::make_pair(0, 1));
  EXPECT_EQ(ReadValue(kProductKey, u"Install Path"), u"");
  // What does not depend on the install folder still goes.
  for (const std::u16string& path : m_shellFiles)
    EXPECT_FALSE(MachineFileExists(path)) << win::Utf16ToUtf8(path);
  EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, kPhoneClass));
}

// The install path as the registry holds it decides which folder the library is removed from:
// with or without a final separator it is the install folder itself, and nothing of a special
// folder is touched.
struct SelfRemovalCase {
  const char* name;
  std::u16string installPath;
  // One regex for each expected line, in order; an empty list means that nothing may be scheduled.
  std::vector<std::string> pending;  // regexes of the restart entries
};
void PrintTo(const SelfRemovalCase& c, std::ostream* os) { *os << c.name; }

const SelfRemovalCase kSelfRemovalCases[] = {
    {"NoSeparator",
     u"C:\\pd\\app",
     {"C:\\\\pd\\\\app\\\\rcomponent\\.dll[0-9]+ -> ", "C:\\\\pd\\\\app -> "}},
    {"FinalSeparator",
     u"C:\\pd\\app\\",
     {"C:\\\\pd\\\\app\\\\rcomponent\\.dll[0-9]+ -> ", "C:\\\\pd\\\\app -> "}},
    {"SpecialFolder", u"C:\\ProgramData", {}},  // nothing of a guarded folder is touched
    {"Relative", u"pd\\app", {}},
};

class SelfRemovalTest : public rctest::PrefixTest,
                        public ::testing::WithParamInterface<SelfRemovalCase> {};

TEST_P(SelfRemovalTest, ActsOnTheLibraryInTheInstallFolder) {
  const SelfRemovalCase& c = GetParam();
  // One copy in the folder above, one in the install folder and one in a special folder, so that a
  // wrongly derived folder shows up as a wrong or additional entry.
  for (const char16_t* file : {u"C:\\pd\\rcomponent.dll", u"C:\\pd\\app\\rcomponent.dll",
                               u"C:\\ProgramData\\rcomponent.dll"}) {
    WriteMachineFile(file, "library");
    // A library that could be deleted at once would leave no restart entry to compare; the
    // attribute forces the rename and the scheduled deletion.
    ASSERT_TRUE(win::SetFileAttributesW(file, win::FILE_ATTRIBUTE_READONLY));  // not deletable
  }
  ASSERT_TRUE(rctest::SetInstallPath(c.installPath));
  RSetup setup;
  // Must come before ScheduleSelfRemoval, which works from the path read here. The path is kept
  // exactly as stored, including a final separator.
  setup.ReadInstallPath();
  ASSERT_EQ(setup.InstallPath(), c.installPath);
  setup.ScheduleSelfRemoval();

  std::vector<::testing::Matcher<std::string>> expected;
  for (const std::string& pattern : c.pending) expected.push_back(MatchesRegex(pattern));
  // The order counts: the library's entry has to precede that of its folder, which can only go
  // once it is empty.
  EXPECT_THAT(rctest::PendingLines(), ElementsAreArray(expected));
  EXPECT_TRUE(MachineFileExists(u"C:\\pd\\rcomponent.dll")) << "the folder above is not looked at";
  // In the SpecialFolder case this folder is the install path itself, and the library must still
  // be there under its own name.
  EXPECT_TRUE(MachineFileExists(u"C:\\ProgramData\\rcomponent.dll"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SelfRemovalTest, ::testing::ValuesIn(kSelfRemovalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
