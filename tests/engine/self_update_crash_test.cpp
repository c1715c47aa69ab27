// A process killed while an update replaces the library's own file (loaded, as
// a host has it) and the other installed files: at every step the library's
// file is the old one or the whole new one, and the next run, in a fresh
// process, installs the release byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/channel_fixture.h"
#include "support/child_process.h"
#include "support/machine_files.h"
#include "support/temp_prefix.h"
#include "support/test_server.h"
#include "win/emu/file.h"
#include "win/text.h"

namespace {

using rctest::HostPathOf;
using rctest::ReadHostFile;
using rctest::ReadMachineFile;
using rctest::WriteMachineFile;
using ::testing::IsEmpty;

constexpr int kDied = 86;  // the helper's status when it died on purpose

// The names of the files below a folder, as paths relative to it.
std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      names.push_back(std::filesystem::relative(entry.path(), folder).string());
    }
  }
  return names;
}

// The library's own file and two plain files, installed over an older library
// (another loadable library) and an older readme; the new b.txt has no older
// copy.
class SelfUpdateCrashTest : public rctest::ChannelSiteTest {
 protected:
  void SetUp() override {
    ChannelSiteTest::SetUp();
    m_oldLibrary = ReadHostFile(rctest::BuildPath("standin/rtally.dll"));
    m_release = {{"rcomponent.dll", "", ReadHostFile(rctest::BuildPath("bin/rcomponent.dll"))},
                 {"readme.txt", "", "published\n"},
                 {"b.txt", "data\\sub\\", "new b, in folders made for it"}};
    m_old = {{"rcomponent.dll", m_oldLibrary}, {"readme.txt", "old readme\n"}};
    ASSERT_FALSE(m_oldLibrary.empty());
    ASSERT_GT(m_release[0].content.size(), 1u << 20);
    // The library is packed once, and fast: it is big.
    m_packedLibrary = rctest::Pack(m_release[0].content, 1);
    m_server.Route("/s/bin/" + m_release[0].name + ".z", rctest::Reply::Whole(m_packedLibrary));
    UseServers({&m_server});
    PublishRelease();
  }

  // Publishes m_release and writes its index into the working folder.
  void PublishRelease() {
    const SiteFile& library = m_release[0];
    const std::vector<SiteFile> others(m_release.begin() + 1, m_release.end());
    for (const SiteFile& f : others) Publish(m_server, f);
    WriteMachineFile(DownloadFile(u"index.txt"), "[info]\nv=1\nc=1\np0=bin/\n");
    WriteMachineFile(DownloadFile(u"bin\\index.txt"),
                     IndexText(others) + "[" + library.name +
                         "]\nC=" + rctest::ItemCrcOf(library.content) + "\nSFN=" + library.name +
                         ".z\nFS=" + std::to_string(library.content.size()) +
                         "\nSFS=" + std::to_string(m_packedLibrary.size()) + "\n");
  }

  // The machine before the update, after a restart: the old files installed,
  // nothing else beside them but the server list and the working folder with
  // the index.
  void InstallOldRelease() {
    win::RunPendingRenames(nullptr);
    const std::string folder = HostPathOf(rctest::kModuleFolder);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name != "rtool_update" && name != "uplive.svr") std::filesystem::remove_all(entry.path());
    }
    RemoveMachineFile(DownloadFile(u"index.txt.old"));
    for (const auto& [name, content] : m_old)
      WriteMachineFile(ModuleFile(win::Utf8ToUtf16(name)), content);
  }

  // Runs the helper; its status, and its output lines in *lines.
  static int Run(const std::string& mode, size_t nth, std::vector<std::string>* lines) {
    rctest::ChildProcess child("rc_helper_update_crash", {win::Utf16ToUtf8(rctest::kModuleFolder),
                                                          mode, std::to_string(nth)});
    lines->clear();
    for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) {
      lines->push_back(line);
    }
    return child.Wait();
  }

  // What the library's file holds: "old", "new", "absent" or "torn (<size>
  // bytes)".
  std::string LibraryState() const {
    const std::string path = HostPathOf(ModuleFile(u"rcomponent.dll"));
    if (!std::filesystem::exists(path)) return "absent";
    const std::string bytes = ReadHostFile(path);
    if (bytes == m_oldLibrary) return "old";
    if (bytes == m_release[0].content) return "new";
    return "torn (" + std::to_string(bytes.size()) + " bytes)";
  }
  // Whether a file renamed aside still holds the whole old library.
  bool OldLibraryIsAside() const {
    for (const std::string& name : FilesBelow(HostPathOf(rctest::kModuleFolder))) {
      if (name.rfind("rcomponent.dll_del_", 0) == 0 &&
          ReadHostFile(HostPathOf(ModuleFile(win::Utf8ToUtf16(name)))) == m_oldLibrary) {
        return true;
      }
    }
    return false;
  }
  // The release files installed neither as they were nor as released (nor
  // absent, when they were not installed before).
  std::vector<std::string> TornFiles() const {
    std::vector<std::string> torn;
    for (const SiteFile& f : m_release) {
      const std::string path = f.localPath + f.name;
      const std::u16string installed = ModuleFile(win::Utf8ToUtf16(path));
      const auto old = m_old.find(path);
      if (old == m_old.end() && !rctest::MachineFileExists(installed)) continue;
      const std::string bytes = ReadMachineFile(installed);
      if (bytes != f.content && (old == m_old.end() || bytes != old->second)) torn.push_back(path);
    }
    return torn;
  }
  // The release files that the installed ones differ from.
  std::vector<std::string> Differences() const {
    std::vector<std::string> differ;
    for (const SiteFile& f : m_release) {
      if (ReadMachineFile(ModuleFile(win::Utf8ToUtf16(f.localPath + f.name))) != f.content) {
        differ.push_back(f.localPath + f.name);
      }
    }
    return differ;
  }
  // Files beside the installed ones that no run installed or scheduled for
  // deletion.
  std::vector<std::string> Litter() const {
    std::vector<std::string> scheduled;
    for (const win::PendingRename& r : win::GetPendingRenames()) {
      scheduled.push_back(win::Utf16ToUtf8(r.source));
    }
    std::vector<std::string> litter;
    for (const std::string& name : FilesBelow(HostPathOf(rctest::kModuleFolder))) {
      if (name == "uplive.svr" || name.rfind("rtool_update", 0) == 0) continue;
      std::string windowsName = name;
      for (char& c : windowsName) c = c == '/' ? '\\' : c;
      bool known = false;
      for (const SiteFile& f : m_release) known = known || windowsName == f.localPath + f.name;
      for (const std::string& s : scheduled) {
        known = known ||
                win::EqualsNoCase(win::Utf8ToUtf16(s), ModuleFile(win::Utf8ToUtf16(windowsName)));
      }
      if (!known) litter.push_back(windowsName);
    }
    return litter;
  }

  rctest::RTestServer m_server;
  std::string m_oldLibrary;
  std::string m_packedLibrary;
  std::map<std::string, std::string> m_old;  // installed before the update, by path
  std::vector<SiteFile> m_release;
};

TEST_F(SelfUpdateCrashTest, AKillAtAnyStepLeavesAWholeLibraryAndTheNextRunInstallsTheRelease) {
  InstallOldRelease();
  std::vector<std::string> operations;
  ASSERT_EQ(Run("list", 0, &operations), 0) << ::testing::PrintToString(operations);
  ASSERT_THAT(Differences(), IsEmpty());
  ASSERT_GE(operations.size(), 6u) << ::testing::PrintToString(operations);

  // Every operation on the library's files, killed as it is about to run and,
  // unless its file is a download that nothing changes, as soon as its file
  // changes after it.
  std::vector<size_t> steps;
  for (size_t n = 1; n <= operations.size(); ++n) {
    if (operations[n - 1].find("\\rcomponent.dll") != std::string::npos) steps.push_back(n);
  }
  std::vector<std::string> broken;
  size_t points = 0, killed = 0, absent = 0, torn = 0, unhealed = 0;
  for (const std::string mode : {"before", "during"}) {
    for (const size_t n : steps) {
      if (mode == "during" && operations[n - 1].find("\\rdownload\\") != std::string::npos) {
        continue;
      }
      const std::string point = mode + " " + std::to_string(n) + " " + operations[n - 1];
      SCOPED_TRACE(point);
      InstallOldRelease();
      std::vector<std::string> output;
      const int status = Run(mode, n, &output);
      ++points;
      if (status != kDied && status != 0) {
        broken.push_back(point + ": the run ended with " + std::to_string(status));
        continue;
      }
      if (status == kDied) ++killed;
      const std::string state = LibraryState();
      if (state == "absent") {
        // Between the rename of a file in use aside and the new file taking its
        // name.
        ++absent;
        if (!OldLibraryIsAside()) broken.push_back(point + ": the library is gone, not aside");
      } else if (state != "old" && state != "new") {
        ++torn;
        broken.push_back(point + ": the library is " + state);
      }
      if (!TornFiles().empty() && TornFiles() != std::vector<std::string>{"rcomponent.dll"}) {
        broken.push_back(point + ": torn " + ::testing::PrintToString(TornFiles()));
      }
      const int healed = Run("heal", 0, &output);
      if (healed != 0) {
        ++unhealed;
        broken.push_back(point + ": the next run ended with " + std::to_string(healed) + " " +
                         ::testing::PrintToString(output));
      } else if (!Differences().empty()) {
        broken.push_back(
            point + ": after the next run, differing: " + ::testing::PrintToString(Differences()));
      } else if (!Litter().empty()) {
        broken.push_back(point + ": left " + ::testing::PrintToString(Litter()));
      }
    }
  }
  std::printf(
      "%zu kill points, %zu killed, %zu with the library aside, %zu "
      "with it torn, %zu where the "
      "next run failed, %zu faults\n",
      points, killed, absent, torn, unhealed, broken.size());
  EXPECT_THAT(broken, IsEmpty());
  EXPECT_GT(killed, steps.size());
}

// A release long enough for its staged copies to be made ahead by worker threads, killed at
// points spread over its steps: every file is whole, old or new, and the next run installs the
// release and leaves no staged copy behind, whatever name the killed run gave it.
TEST_F(SelfUpdateCrashTest, AKillInALongListLeavesWholeFilesAndTheNextRunNoStagedCopy) {
  for (int i = 0; i < 10; ++i) {
    m_release.push_back({"p" + std::to_string(i) + (i % 2 ? ".dll" : ".txt"), "lib\\",
                         "published p" + std::to_string(i) + "\n"});
  }
  PublishRelease();
  InstallOldRelease();
  std::vector<std::string> operations;
  ASSERT_EQ(Run("list", 0, &operations), 0) << ::testing::PrintToString(operations);
  ASSERT_THAT(Differences(), IsEmpty());
  constexpr size_t kPoints = 16;
  ASSERT_GT(operations.size(), kPoints);
  std::vector<std::string> broken;
  size_t killed = 0;
  for (size_t n = 1; n <= operations.size(); n += operations.size() / kPoints) {
    const std::string point = "before " + std::to_string(n);
    SCOPED_TRACE(point);
    InstallOldRelease();
    std::vector<std::string> output;
    const int status = Run("before", n, &output);
    if (status != kDied && status != 0) {
      broken.push_back(point + ": the run ended with " + std::to_string(status));
      continue;
    }
    if (status == kDied) ++killed;
    const std::string state = LibraryState();
    if (state != "old" && state != "new" && !(state == "absent" && OldLibraryIsAside())) {
      broken.push_back(point + ": the library is " + state);
    }
    if (!TornFiles().empty() && TornFiles() != std::vector<std::string>{"rcomponent.dll"}) {
      broken.push_back(point + ": torn " + ::testing::PrintToString(TornFiles()));
    }
    const int healed = Run("heal", 0, &output);
    if (healed != 0) {
      broken.push_back(point + ": the next run ended with " + std::to_string(healed) + " " +
                       ::testing::PrintToString(output));
    } else if (!Differences().empty()) {
      broken.push_back(
          point + ": after the next run, differing: " + ::testing::PrintToString(Differences()));
    } else if (!Litter().empty()) {
      broken.push_back(point + ": left " + ::testing::PrintToString(Litter()));
    }
  }
  EXPECT_THAT(broken, IsEmpty());
  EXPECT_GT(killed, kPoints / 2);
}

}  // namespace
