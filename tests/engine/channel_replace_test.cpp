// Putting downloaded items in place: plain copies, files in use renamed aside and deleted at
// the next restart, the library's own file first, restart moves once the server group changed,
// and the index kept as the reference of the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/channel_fixture.h"
#include "engine/tevlive_update.h"
#include "win/pathapi.h"
#include "support/child_process.h"
#include "support/scoped_fault.h"
#include "support/tally_journal.h"
#include "support/test_server.h"
#include "win/file.h"
#include "win/prefix.h"
#include "win/text.h"

namespace {

using rctest::ChannelSiteTest;
using rctest::HostPathOf;
using rctest::MachineFileExists;
using rctest::ReadMachineFile;
using rctest::RRecordingSink;
using rctest::RTestServer;
using rctest::WriteMachineFile;

using Events = std::vector<std::string>;

// A helper process that holds an installed file until it is stopped: open with the given
// access and sharing, or running as its image.
class FileHolder {
 public:
  static std::unique_ptr<FileHolder> Open(const std::u16string& path, const std::string& access,
                                          const std::string& share) {
    return std::unique_ptr<FileHolder>(new FileHolder(
        "rc_helper_file_holder", {"open", win::Utf16ToUtf8(path), access, share}));
  }
  // Installs the holder program at path and runs it from there.
  static std::unique_ptr<FileHolder> Run(const std::u16string& path) {
    EXPECT_TRUE(rctest::CopyBuiltFile("rc_helper_file_holder", HostPathOf(path)));
    return std::unique_ptr<FileHolder>(new FileHolder(HostPathOf(path), {"run"}));
  }
  ~FileHolder() { Stop(); }
  const std::string& FirstLine() const { return m_firstLine; }
  void Stop() {
    m_child.CloseInput();
    m_child.Wait();
  }

 private:
  FileHolder(const std::string& program, const std::vector<std::string>& args)
      : m_child(program, args), m_firstLine(m_child.ReadLine()) {}
  rctest::ChildProcess m_child;
  std::string m_firstLine;
};

// The files of a folder whose names hold part.
std::vector<std::string> FilesNamedWith(const std::u16string& folder, const std::string& part) {
  std::vector<std::string> found;
  std::error_code missing;
  for (const auto& entry : std::filesystem::directory_iterator(HostPathOf(folder), missing)) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) found.push_back(name);
  }
  return found;
}
// Installed files renamed aside, and new files not yet renamed into place.
std::vector<std::string> AsideFiles(const std::u16string& folder) {
  return FilesNamedWith(folder, "_del_");
}
std::vector<std::string> StagedFiles(const std::u16string& folder) {
  return FilesNamedWith(folder, "~new");
}

std::vector<std::string> PendingRenames() {
  std::vector<std::string> listed;
  for (const win::PendingRename& r : win::GetPendingRenames()) {
    listed.push_back(win::Utf16ToUtf8(r.source) + " -> " + win::Utf16ToUtf8(r.target) +
                     (r.replace ? " (replace)" : ""));
  }
  return listed;
}

class ChannelReplaceTest : public ChannelSiteTest {
 protected:
  // Init, ParseIndex and DownloadFiles over files, all published on m_server.
  void Downloaded(RTevliveUpdate& channel, const std::vector<SiteFile>& files,
                  IRUpdateProcess* sink = nullptr) {
    for (const SiteFile& f : files) Publish(m_server, f);
    Site(channel, files, {&m_server}, sink);
    ASSERT_EQ(channel.DownloadFiles(), 0);
  }
  static std::u16string Installed(const SiteFile& f) {
    return ModuleFile(win::Utf8ToUtf16(f.localPath + f.name));
  }
  static std::string U8(const std::u16string& text) { return win::Utf16ToUtf8(text); }

  RTestServer m_server;
  RRecordingSink m_sink;
  const SiteFile m_a{"a.dll", "", "new a"};
  const SiteFile m_b{"b.txt", "data\\sub\\", "new b, in folders made for it"};
};

TEST_F(ChannelReplaceTest, EveryItemIsCopiedInPlaceAndTheIndexKept) {
  WriteMachineFile(ModuleFile(u"a.dll"), "old a");
  win::SetFileAttributesW(ModuleFile(u"a.dll").c_str(), win::FILE_ATTRIBUTE_READONLY);
  WriteMachineFile(ModuleFile(u"a.dll0"), "left by an earlier restart move");
  RTevliveUpdate channel;
  Downloaded(channel, {m_a, m_b}, &m_sink);
  m_sink.events.clear();

  EXPECT_EQ(channel.UpdateFiles(), 0);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), m_a.content);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"data\\sub\\b.txt")), m_b.content);
  EXPECT_FALSE(MachineFileExists(ModuleFile(u"a.dll0")));
  EXPECT_TRUE(AsideFiles(rctest::kModuleFolder).empty());
  EXPECT_TRUE(PendingRenames().empty());
  EXPECT_EQ(m_sink.events, (Events{"updateBegin a.dll", "progress 90", "updateEnd a.dll 0",
                                   "updateBegin b.txt", "progress 95", "updateEnd b.txt 0"}));
  EXPECT_EQ(ReadMachineFile(DownloadFile(u"index.txt.old")),
            ReadMachineFile(DownloadFile(u"index.txt")));
  // The next parse compares against what is installed now: nothing is left to do.
  ASSERT_EQ(channel.ParseIndex(), 0);
  EXPECT_FALSE(channel.HasItems());
}

TEST_F(ChannelReplaceTest, AFileInUseIsRenamedAsideAndDeletedAtRestart) {
  struct Case {
    const char* label;
    bool running;               // a running image, else a file held open
    const char* share;          // sharing of the open holder
    win::DWORD want;            // 0: replaced
    bool aside;                 // replaced by way of an aside file
  };
  const Case cases[] = {
      {"running image", true, "", 0, true},
      // A holder that lets the file be deleted does not keep the new one from taking its name.
      {"open without write sharing", false, "rd", 0, false},
      {"open without delete sharing", false, "r", win::ERROR_SHARING_VIOLATION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RemoveMachineFile(ModuleFile(u"a.dll"));
    for (const std::string& aside : AsideFiles(rctest::kModuleFolder)) {
      std::filesystem::remove(HostPathOf(rctest::kModuleFolder) + aside);
    }
    win::RunPendingRenames(nullptr);
    std::unique_ptr<FileHolder> holder;
    if (c.running) {
      holder = FileHolder::Run(ModuleFile(u"a.dll"));
    } else {
      WriteMachineFile(ModuleFile(u"a.dll"), "old a");
      holder = FileHolder::Open(ModuleFile(u"a.dll"), "r", c.share);
    }
    ASSERT_EQ(holder->FirstLine(), "ok");
    const std::string old = ReadMachineFile(ModuleFile(u"a.dll"));
    RemoveMachineFile(DownloadFile(u"index.txt.old"));

    RTevliveUpdate channel;
    Downloaded(channel, {m_a});
    const int32_t result = channel.UpdateFiles();
    const std::vector<std::string> asides = AsideFiles(rctest::kModuleFolder);
    if (c.want != 0) {
      EXPECT_EQ(result, static_cast<int32_t>(c.want));
      EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), old);
      EXPECT_TRUE(asides.empty());
      EXPECT_FALSE(MachineFileExists(DownloadFile(u"index.txt.old")));
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), m_a.content);
    EXPECT_TRUE(StagedFiles(rctest::kModuleFolder).empty());
    if (!c.aside) {
      EXPECT_TRUE(asides.empty());
      EXPECT_TRUE(PendingRenames().empty());
      continue;
    }
    ASSERT_EQ(asides.size(), 1u);
    const std::u16string aside = ModuleFile(win::Utf8ToUtf16(asides[0]));
    EXPECT_EQ(asides[0].rfind("a.dll_del_", 0), 0u);
    EXPECT_EQ(ReadMachineFile(aside), old);
    EXPECT_EQ(PendingRenames(), (std::vector<std::string>{U8(aside) + " -> "}));
    holder->Stop();
    ASSERT_TRUE(win::RunPendingRenames(nullptr));
    EXPECT_FALSE(MachineFileExists(aside));
    EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), m_a.content);
  }
}

TEST_F(ChannelReplaceTest, ANewFileThatCannotBeMadeOrPlacedLeavesTheFileInUseAsItWas) {
  struct Case {
    const char* label;
    win::FileOp operation;  // the step refused, on the file named below
    bool staged;            // on the staged copy, else on the downloaded file
    int nth;
    win::DWORD error;
  };
  const Case cases[] = {
      {"the copy finds the disk full", win::FileOp::kCopy, false, 1, win::ERROR_DISK_FULL},
      {"the flush fails", win::FileOp::kOpen, true, 2, win::ERROR_WRITE_PROTECT},
      // The first rename meets the running image; the one after the rename aside is refused.
      {"the rename into place fails", win::FileOp::kRename, true, 2, win::ERROR_WRITE_PROTECT},
  };
  std::unique_ptr<FileHolder> running = FileHolder::Run(ModuleFile(u"a.dll"));
  ASSERT_EQ(running->FirstLine(), "ok");
  const std::string old = ReadMachineFile(ModuleFile(u"a.dll"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RTevliveUpdate channel;
    Downloaded(channel, {m_a});
    const std::u16string path =
        c.staged ? ModuleFile(u"a.dll") + u"~new" : DownloadFile(u"bin\\a.dll");
    int seen = 0;
    int32_t result = 0;
    {
      rctest::ScopedFault fault(
          c.operation,
          [&](const std::u16string& p) { return win::EqualsNoCase(p, path) && ++seen == c.nth; },
          c.error);
      result = channel.UpdateFiles();
    }
    EXPECT_EQ(result, static_cast<int32_t>(c.error));
    EXPECT_EQ(seen, c.nth);
    EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), old);
    EXPECT_TRUE(AsideFiles(rctest::kModuleFolder).empty());
    EXPECT_TRUE(StagedFiles(rctest::kModuleFolder).empty());
    EXPECT_TRUE(PendingRenames().empty());
  }
}

// The library's own file and executable images reach the disk before they take their name (the
// flush opens the staged copy a second time); any other file is compared again by the next run.
TEST_F(ChannelReplaceTest, OnlyFilesThatCouldKeepTheProductFromStartingWaitForTheDisk) {
  const SiteFile self{"rcomponent.dll", "", "new library"};
  const SiteFile host{"pocketdock.EXE", "", "new host"};
  const SiteFile data{"strings.dat", "lang\\", "new strings"};
  RTevliveUpdate channel;
  Downloaded(channel, {self, m_a, host, data, m_b});
  std::map<std::string, int> opens;  // staged copy -> opens of it
  {
    rctest::ScopedFault count([&](win::FileOp operation, const std::u16string& p) {
      if (operation == win::FileOp::kOpen && p.size() > 4 && p.substr(p.size() - 4) == u"~new")
        ++opens[U8(win::PathFindFileNameW(p.c_str()))];
      return win::ERROR_SUCCESS;
    });
    EXPECT_EQ(channel.UpdateFiles(), 0);
  }
  // Names are installed as the index spells them (lower case); the kept index is data too.
  const std::map<std::string, int> expected = {
      {"rcomponent.dll~new", 2}, {"a.dll~new", 2},     {"pocketdock.exe~new", 2},
      {"strings.dat~new", 1},    {"b.txt~new", 1},     {"index.txt.old~new", 1}};
  EXPECT_EQ(opens, expected);
  for (const SiteFile& f : {self, m_a, host, data, m_b}) {
    EXPECT_EQ(ReadMachineFile(Installed(f)), f.content) << f.name;
  }
}

TEST_F(ChannelReplaceTest, WhatAKilledRunLeftBesideAFileInUseIsReusedOrRemoved) {
  std::unique_ptr<FileHolder> running = FileHolder::Run(ModuleFile(u"a.dll"));
  ASSERT_EQ(running->FirstLine(), "ok");
  // A staged copy cut short (read-only, as a copy of a read-only download would be), an aside
  // file never scheduled, and a file of someone else's whose name only looks like one.
  WriteMachineFile(ModuleFile(u"a.dll~new"), "cut sho");
  win::SetFileAttributesW(ModuleFile(u"a.dll~new").c_str(), win::FILE_ATTRIBUTE_READONLY);
  WriteMachineFile(ModuleFile(u"a.dll_del_1f2e"), "an older a");
  WriteMachineFile(ModuleFile(u"a.dll_del_notes"), "not an aside file");
  RTevliveUpdate channel;
  Downloaded(channel, {m_a});

  EXPECT_EQ(channel.UpdateFiles(), 0);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), m_a.content);
  EXPECT_TRUE(StagedFiles(rctest::kModuleFolder).empty());
  EXPECT_FALSE(MachineFileExists(ModuleFile(u"a.dll_del_1f2e")));
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll_del_notes")), "not an aside file");
  std::vector<std::string> asides = AsideFiles(rctest::kModuleFolder);
  asides.erase(std::remove(asides.begin(), asides.end(), "a.dll_del_notes"), asides.end());
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(PendingRenames(),
            (std::vector<std::string>{U8(ModuleFile(win::Utf8ToUtf16(asides[0]))) + " -> "}));
}

TEST_F(ChannelReplaceTest, RestartMovesNeedTheRightToScheduleThem) {
  const SiteFile group{"phoneupcfg.dat", "", "[common]\ngroup=2\n"};
  WriteMachineFile(ModuleFile(u"phoneupcfg.dat"), "[common]\ngroup=1\n");
  RTevliveUpdate channel;
  Downloaded(channel, {group, m_a}, &m_sink);
  m_sink.events.clear();
  win::MachineFacts facts = win::Facts();
  facts.elevated = false;
  ASSERT_TRUE(win::SetFacts(facts));
  EXPECT_EQ(channel.UpdateFiles(), -1);
  EXPECT_EQ(m_sink.events, (Events{"updateBegin a.dll", "progress 90", "updateEnd a.dll -1"}));
  EXPECT_FALSE(MachineFileExists(ModuleFile(u"a.dll")));
  EXPECT_TRUE(PendingRenames().empty());
  EXPECT_FALSE(MachineFileExists(DownloadFile(u"index.txt.old")));
}

TEST_F(ChannelReplaceTest, TheLibrarysOwnFileGoesFirstAndWithoutEvents) {
  const SiteFile self{"rcomponent.dll", "", "the library, next build"};
  std::unique_ptr<FileHolder> loaded = FileHolder::Run(ModuleFile(u"rcomponent.dll"));
  ASSERT_EQ(loaded->FirstLine(), "ok");
  WriteMachineFile(ModuleFile(u"a.dll"), "old a");
  // a.dll cannot be replaced: the run ends there, but the library's file is new already.
  std::unique_ptr<FileHolder> held = FileHolder::Open(ModuleFile(u"a.dll"), "r", "r");
  ASSERT_EQ(held->FirstLine(), "ok");
  RTevliveUpdate channel;
  Downloaded(channel, {self, m_a}, &m_sink);
  m_sink.events.clear();

  EXPECT_NE(channel.UpdateFiles(), 0);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"rcomponent.dll")), self.content);
  // The items go in index order (a.dll, then rcomponent.dll, skipped here).
  EXPECT_EQ(m_sink.events, (Events{"updateBegin a.dll", "progress 90", "updateEnd a.dll 32"}));
  EXPECT_EQ(AsideFiles(rctest::kModuleFolder).size(), 1u);

  // Installed and unchanged now, it is not replaced again.
  held->Stop();
  m_sink.events.clear();
  win::RunPendingRenames(nullptr);
  EXPECT_EQ(channel.UpdateFiles(), 0);
  EXPECT_TRUE(AsideFiles(rctest::kModuleFolder).empty());
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), m_a.content);
}

TEST_F(ChannelReplaceTest, AnOwnFileThatCannotBeReplacedStopsBeforeAnyItem) {
  const SiteFile self{"RComponent.dll", "", "the library, next build"};
  WriteMachineFile(ModuleFile(u"rcomponent.dll"), "the library");
  std::unique_ptr<FileHolder> held = FileHolder::Open(ModuleFile(u"rcomponent.dll"), "r", "r");
  ASSERT_EQ(held->FirstLine(), "ok");
  RTevliveUpdate channel;
  Downloaded(channel, {self, m_a}, &m_sink);
  m_sink.events.clear();
  EXPECT_EQ(channel.UpdateFiles(), static_cast<int32_t>(win::ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(m_sink.events.empty());
  EXPECT_FALSE(MachineFileExists(ModuleFile(u"a.dll")));
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"rcomponent.dll")), "the library");
}

TEST_F(ChannelReplaceTest, AChangedGroupMovesEveryItemInAtTheNextRestart) {
  const SiteFile self{"rcomponent.dll", "", "the library, next build"};
  const SiteFile group{"phoneupcfg.dat", "", "[common]\ngroup=2\n"};
  WriteMachineFile(ModuleFile(u"phoneupcfg.dat"), "[common]\ngroup=1\n");
  WriteMachineFile(ModuleFile(u"data\\sub\\b.txt"), "old b");
  std::unique_ptr<FileHolder> loaded = FileHolder::Run(ModuleFile(u"rcomponent.dll"));
  ASSERT_EQ(loaded->FirstLine(), "ok");
  RTevliveUpdate channel;
  Downloaded(channel, {self, group, m_b}, &m_sink);
  m_sink.events.clear();

  EXPECT_EQ(channel.UpdateFiles(), 0);
  EXPECT_EQ(channel.IsGroupChanged(), 1);
  // The library's own file is copied at once; every other file waits beside its target.
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"rcomponent.dll")), self.content);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"data\\sub\\b.txt")), "old b");
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"data\\sub\\b.txt0")), m_b.content);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"phoneupcfg.dat0")), group.content);
  const std::vector<std::string> asides = AsideFiles(rctest::kModuleFolder);
  ASSERT_EQ(asides.size(), 1u);
  const std::string folder = U8(rctest::kModuleFolder);
  EXPECT_EQ(PendingRenames(),
            (std::vector<std::string>{
                folder + asides[0] + " -> ",
                folder + "data\\sub\\b.txt0 -> " + folder + "data\\sub\\b.txt (replace)",
                folder + "phoneupcfg.dat0 -> " + folder + "phoneupcfg.dat (replace)"}));
  EXPECT_EQ(m_sink.events, (Events{"updateBegin b.txt", "progress 90", "updateEnd b.txt 0",
                                   "updateBegin phoneupcfg.dat", "progress 93",
                                   "updateEnd phoneupcfg.dat 0"}));

  loaded->Stop();
  ASSERT_TRUE(win::RunPendingRenames(nullptr));
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"data\\sub\\b.txt")), m_b.content);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"phoneupcfg.dat")), group.content);
  EXPECT_FALSE(MachineFileExists(ModuleFile(u"data\\sub\\b.txt0")));
  EXPECT_TRUE(AsideFiles(rctest::kModuleFolder).empty());
}

TEST_F(ChannelReplaceTest, ACancelOrAFailureKeepsTheEarlierReference) {
  struct Case {
    const char* label;
    bool cancelAtFirstItem;  // the cancel is seen before the next item; else b's download is gone
    int32_t want;
    Events events;
  };
  const Case cases[] = {
      {"sink cancels", true, -1, {"updateBegin a.dll", "progress 90", "updateEnd a.dll 0"}},
      {"download file missing", false, static_cast<int32_t>(win::ERROR_FILE_NOT_FOUND),
       {"updateBegin a.dll", "progress 90", "updateEnd a.dll 0", "updateBegin b.txt", "progress 95",
        "updateEnd b.txt 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RemoveMachineFile(ModuleFile(u"a.dll"));
    WriteMachineFile(DownloadFile(u"index.txt.old"), "[info]\nv=1\n");
    RRecordingSink sink;
    RTevliveUpdate channel;
    Downloaded(channel, {m_a, m_b}, &sink);
    sink.events.clear();
    sink.answer = c.cancelAtFirstItem ? 1 : 0;
    if (!c.cancelAtFirstItem) RemoveMachineFile(DownloadFile(u"bin\\data\\sub\\b.txt"));
    EXPECT_EQ(channel.UpdateFiles(), c.want);
    EXPECT_EQ(sink.events, c.events);
    EXPECT_EQ(ReadMachineFile(DownloadFile(u"index.txt.old")), "[info]\nv=1\n");
    // Items replaced before stay replaced.
    EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), m_a.content);
    EXPECT_FALSE(MachineFileExists(ModuleFile(u"data\\sub\\b.txt")));
  }
}

TEST_F(ChannelReplaceTest, OneItemIsDownloadedAndPutAtTheDestinationGiven) {
  WriteMachineFile(ModuleFile(u"elsewhere\\a.dll"), "old a");
  RTevliveUpdate channel;
  Publish(m_server, m_a);
  Site(channel, {m_a}, {&m_server}, &m_sink);
  EXPECT_EQ(channel.DownloadAndUpdateFile(u"a.dll", ModuleFile(u"elsewhere\\a.dll").c_str()), 0);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"elsewhere\\a.dll")), m_a.content);
  EXPECT_FALSE(MachineFileExists(ModuleFile(u"a.dll")));
  EXPECT_TRUE(m_sink.events.empty());
  // Matching now, it is not fetched again.
  const size_t fetched = m_server.Requests().size();
  EXPECT_EQ(channel.DownloadAndUpdateFile(u"a.dll", ModuleFile(u"elsewhere\\a.dll").c_str()), 0);
  EXPECT_EQ(m_server.Requests().size(), fetched);
}

}  // namespace
