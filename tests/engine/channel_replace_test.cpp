// Putting downloaded items in place: plain copies, files in use renamed aside and deleted at
// the next restart, the library's own file first, restart moves once the server group changed,
// and the index kept as the reference of the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/channel_fixture.h"
#include "engine/stage_ahead.h"
#include "engine/tevlive_update.h"
#include "support/child_process.h"
#include "support/one_processor.h"
#include "support/scoped_fault.h"
#include "support/tally_journal.h"
#include "support/test_server.h"
#include "util/path_util.h"
#include "win/emu/file.h"
#include "win/emu/prefix.h"
#include "win/emu/sync.h"
#include "win/pathapi.h"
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
    return std::unique_ptr<FileHolder>(
        new FileHolder("rc_helper_file_holder", {"open", win::Utf16ToUtf8(path), access, share}));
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

// A placed file's reboot copy "<target>0" goes, but a file of that name that is itself an item of
// the index ("res1" and "res10") is that item's file: it stays, listed before or after the
// other, changed or not, in a short list and in a long one (whose folders are listed once).
TEST_F(ChannelReplaceTest, AnItemNamedAsAnotherItemsRebootCopyIsNeverDeleted) {
  struct Case {
    const char* label;
    bool changed;  // res10 differs from its item too, and is listed first
    int fillers;   // more items, enough for the staging workers from 8 on
  };
  const Case cases[] = {
      {"unchanged, short list", false, 0},
      {"changed and placed first, short list", true, 0},
      {"unchanged, long list", false, 10},
      {"changed and placed first, long list", true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SiteFile one{"res1", "", "new res1"};
    const SiteFile ten{"res10", "", "res10 as released"};
    const SiteFile copied{"a.txt", "", "new a.txt"};
    WriteMachineFile(ModuleFile(u"res1"), "old res1");
    WriteMachineFile(ModuleFile(u"res10"), c.changed ? "old res10" : ten.content);
    WriteMachineFile(ModuleFile(u"a.txt"), "old a.txt");
    WriteMachineFile(ModuleFile(u"a.txt0"), "left by an earlier restart move");
    std::vector<SiteFile> files = {ten, one, copied};
    for (int i = 0; i < c.fillers; ++i) {
      files.push_back({"f" + std::to_string(i) + ".txt", "", "filler " + std::to_string(i)});
      RemoveMachineFile(ModuleFile(win::Utf8ToUtf16(files.back().name)));
    }
    RemoveMachineFile(DownloadFile(u"index.txt.old"));
    RTevliveUpdate channel;
    Downloaded(channel, files);
    ASSERT_EQ(channel.ItemsToUpdate().size(), files.size() - (c.changed ? 0 : 1));

    EXPECT_EQ(channel.UpdateFiles(), 0);
    EXPECT_EQ(ReadMachineFile(ModuleFile(u"res1")), one.content);
    ASSERT_TRUE(MachineFileExists(ModuleFile(u"res10")));
    EXPECT_EQ(ReadMachineFile(ModuleFile(u"res10")), ten.content);
    EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.txt")), copied.content);
    EXPECT_FALSE(MachineFileExists(ModuleFile(u"a.txt0")));
  }
}

TEST_F(ChannelReplaceTest, AFileInUseIsRenamedAsideAndDeletedAtRestart) {
  struct Case {
    const char* label;
    bool running;       // a running image, else a file held open
    const char* share;  // sharing of the open holder
    win::DWORD want;    // 0: replaced
    bool aside;         // replaced by way of an aside file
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
  const std::map<std::string, int> expected = {{"rcomponent.dll~new", 2}, {"a.dll~new", 2},
                                               {"pocketdock.exe~new", 2}, {"strings.dat~new", 1},
                                               {"b.txt~new", 1},          {"index.txt.old~new", 1}};
  EXPECT_EQ(opens, expected);
  for (const SiteFile& f : {self, m_a, host, data, m_b}) {
    EXPECT_EQ(ReadMachineFile(Installed(f)), f.content) << f.name;
  }
}

TEST_F(ChannelReplaceTest, WhatAKilledRunLeftBesideAFileInUseIsReusedOrRemoved) {
  std::unique_ptr<FileHolder> running = FileHolder::Run(ModuleFile(u"a.dll"));
  ASSERT_EQ(running->FirstLine(), "ok");
  // Staged copies cut short under both forms of the name, one made alone and one made ahead
  // in a long list (read-only, as a copy of a read-only download would be), an aside file never
  // scheduled, and files of someone else's whose names only look like those.
  for (const char16_t* staged : {u"a.dll~new", u"a.dll~3~new"}) {
    WriteMachineFile(ModuleFile(staged), "cut sho");
    win::SetFileAttributesW(ModuleFile(staged).c_str(), win::FILE_ATTRIBUTE_READONLY);
  }
  WriteMachineFile(ModuleFile(u"a.dll~x~new"), "not a staged copy");
  WriteMachineFile(ModuleFile(u"notes.txt~new"), "not a staged copy of an item");
  WriteMachineFile(ModuleFile(u"a.dll_del_1f2e"), "an older a");
  WriteMachineFile(ModuleFile(u"a.dll_del_notes"), "not an aside file");
  RTevliveUpdate channel;
  Downloaded(channel, {m_a});

  EXPECT_EQ(channel.UpdateFiles(), 0);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), m_a.content);
  std::vector<std::string> staged = StagedFiles(rctest::kModuleFolder);
  std::sort(staged.begin(), staged.end());
  EXPECT_EQ(staged, (std::vector<std::string>{"a.dll~x~new", "notes.txt~new"}));
  EXPECT_FALSE(MachineFileExists(ModuleFile(u"a.dll_del_1f2e")));
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll_del_notes")), "not an aside file");
  std::vector<std::string> asides = AsideFiles(rctest::kModuleFolder);
  asides.erase(std::remove(asides.begin(), asides.end(), "a.dll_del_notes"), asides.end());
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(PendingRenames(),
            (std::vector<std::string>{U8(ModuleFile(win::Utf8ToUtf16(asides[0]))) + " -> "}));
}

// Items that name one installed file by different spellings, or through a folder link, each have
// a staged copy of their own: the file ends as the last of them in list order, whole. Each
// spelling comes from a sub-index of its own (so each has a download of its own), with two more
// items beside it: enough for the workers to run.
TEST_F(ChannelReplaceTest, ItemsNamingOneFileBySeveralSpellingsEndAsTheLastOfThem) {
  const std::vector<std::string> spellings = {"sub\\", "sub\\.\\", "SUB\\", "sub\\\\", "alias\\"};
  enum class Workers { kOn, kOnOneProcessor, kOff };
  const std::pair<const char*, Workers> cases[] = {
      {"workers", Workers::kOn},
      {"workers on one processor", Workers::kOnOneProcessor},
      {"no workers", Workers::kOff}};
  for (const auto& [label, workers] : cases) {
    SCOPED_TRACE(label);
    for (const char* folder : {"sub", "alias", "more"}) {
      std::filesystem::remove_all(HostPathOf(ModuleFile(win::Utf8ToUtf16(folder))));
    }
    std::filesystem::remove_all(HostPathOf(rctest::kDownloadFolder));
    WriteMachineFile(ModuleFile(u"sub\\dup.dll"), "old dup");
    std::filesystem::create_directory_symlink(HostPathOf(ModuleFile(u"sub")),
                                              HostPathOf(ModuleFile(u"alias")));
    std::map<std::string, std::string> contents;  // by CRC text
    std::string top = "[info]\nv=1\nc=" + std::to_string(spellings.size()) + "\n";
    for (size_t k = 0; k < spellings.size(); ++k) {
      const std::string sub = "s" + std::to_string(k);
      top += "p" + std::to_string(k) + "=" + sub + "/\n";
      std::string text = "[info]\nc=0\n";
      for (const auto& [name, localPath] :
           {std::pair<std::string, std::string>{"dup.dll", spellings[k]},
            {"f" + std::to_string(k) + "a.txt", "more\\"},
            {"f" + std::to_string(k) + "b.txt", "more\\"}}) {
        const std::string content = name + " from " + sub;
        contents[rctest::ItemCrcOf(content)] = content;
        text += "[" + name + "]\nLP=" + localPath + "\nC=" + rctest::ItemCrcOf(content) +
                "\nSFN=" + name + ".z\nFS=" + std::to_string(content.size()) + "\n";
      }
      WriteMachineFile(DownloadFile(win::Utf8ToUtf16(sub + "\\index.txt")), text);
    }
    WriteMachineFile(DownloadFile(u"index.txt"), top);
    UseServers({&m_server});
    RRecordingSink sink;
    RTevliveUpdate channel;
    ASSERT_EQ(channel.Init(u"rmobile", &sink), 0);
    ASSERT_EQ(channel.ParseIndex(), 0);
    ASSERT_EQ(channel.ItemsToUpdate().size(), 3 * spellings.size());
    ASSERT_GE(channel.ItemsToUpdate().size(), RStageAhead::kMinItems);
    for (const IndexItem& item : channel.ItemsToUpdate()) {
      WriteMachineFile(channel.DownloadFilePath(item), contents.at(U8(item.crc)));
    }
    // The spelling whose download path is a copy's source, or none.
    const auto spellingCopied = [&](const std::u16string& path) -> std::optional<size_t> {
      if (!win::EqualsNoCase(win::PathFindFileNameW(path.c_str()), u"dup.dll")) return {};
      for (size_t k = 0; k < spellings.size(); ++k) {
        const std::u16string folder =
            DownloadFile(u"s" + win::Utf8ToUtf16(std::to_string(k)) + u"\\");
        if (win::EqualsNoCase(std::u16string_view(path).substr(0, folder.size()), folder)) return k;
      }
      return {};
    };

    // Where the workers run, this thread renames nothing into place and stages nothing itself
    // until the copies of the second and the last spelling are whole (each staged copy of an
    // image is opened twice on its thread after the copy of its source: the copy's open and the
    // flush).
    std::mutex lock;
    std::condition_variable ended;
    std::map<win::DWORD, std::pair<size_t, int>> copying;  // thread -> spelling, opens since
    std::set<size_t> whole;
    bool waited = false;
    bool ordered = false;  // the copies were whole before this thread went on
    const win::DWORD self = win::GetCurrentThreadId();
    rctest::ScopedFault order([&](win::FileOp operation, const std::u16string& path) {
      if (workers == Workers::kOff) return win::ERROR_SUCCESS;
      const win::DWORD thread = win::GetCurrentThreadId();
      std::unique_lock<std::mutex> guard(lock);
      if (thread == self) {
        if (!waited && (operation == win::FileOp::kCopy || operation == win::FileOp::kRename)) {
          waited = true;
          // Bounded only so that a fault shows as a failed expectation rather than a hang.
          ordered = ended.wait_for(guard, std::chrono::seconds(10), [&] {
            return whole.count(1) && whole.count(spellings.size() - 1);
          });
        }
        return win::ERROR_SUCCESS;
      }
      if (operation == win::FileOp::kCopy) {
        copying.erase(thread);
        if (const std::optional<size_t> k = spellingCopied(path)) copying[thread] = {*k, 0};
      } else if (operation == win::FileOp::kOpen && path.size() > 4 &&
                 path.substr(path.size() - 4) == u"~new") {
        auto it = copying.find(thread);
        if (it != copying.end() && ++it->second.second == 2) {
          whole.insert(it->second.first);
          ended.notify_all();
        }
      }
      return win::ERROR_SUCCESS;
    });
    std::optional<rctest::ScopedOneProcessor> one;
    if (workers == Workers::kOnOneProcessor) one.emplace();
    if (workers == Workers::kOff) win::FailNextCreateThreads(64);
    const int32_t result = channel.UpdateFiles();
    win::FailNextCreateThreads(0);
    one.reset();

    EXPECT_EQ(ordered, workers != Workers::kOff);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadMachineFile(ModuleFile(u"sub\\dup.dll")), "dup.dll from s4");
    EXPECT_TRUE(std::filesystem::is_symlink(HostPathOf(ModuleFile(u"alias"))));
    for (size_t k = 0; k < spellings.size(); ++k) {
      EXPECT_EQ(
          ReadMachineFile(ModuleFile(win::Utf8ToUtf16("more\\f" + std::to_string(k) + "a.txt"))),
          "f" + std::to_string(k) + "a.txt from s" + std::to_string(k));
    }
    size_t replaced = 0;
    for (const std::string& event : sink.events) {
      if (event.rfind("updateEnd ", 0) == 0) {
        EXPECT_EQ(event.substr(event.size() - 2), " 0") << event;
        ++replaced;
      }
    }
    EXPECT_EQ(replaced, 3 * spellings.size());
    EXPECT_TRUE(StagedFiles(ModuleFile(u"sub\\")).empty());
    EXPECT_TRUE(StagedFiles(ModuleFile(u"more\\")).empty());
    EXPECT_TRUE(AsideFiles(ModuleFile(u"sub\\")).empty());
    EXPECT_TRUE(PendingRenames().empty());
  }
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
  const SiteFile last{"z.txt", "", "listed after the library"};
  std::unique_ptr<FileHolder> loaded = FileHolder::Run(ModuleFile(u"rcomponent.dll"));
  ASSERT_EQ(loaded->FirstLine(), "ok");
  WriteMachineFile(ModuleFile(u"a.dll"), "old a");
  // a.dll cannot be replaced: the run ends there, but the library's file is new already.
  std::unique_ptr<FileHolder> held = FileHolder::Open(ModuleFile(u"a.dll"), "r", "r");
  ASSERT_EQ(held->FirstLine(), "ok");
  RTevliveUpdate channel;
  Downloaded(channel, {self, m_a, last}, &m_sink);
  m_sink.events.clear();

  std::vector<std::string> touched;  // the installed files' names, as each file step meets them
  {
    rctest::ScopedFault watch([&](win::FileOp, const std::u16string& p) {
      if (win::EqualsNoCase(GetDirectoryPart(p), rctest::kModuleFolder)) {
        touched.push_back(U8(win::PathFindFileNameW(p.c_str())));
      }
      return win::ERROR_SUCCESS;
    });
    EXPECT_NE(channel.UpdateFiles(), 0);
  }
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"rcomponent.dll")), self.content);
  // Every step on the library's files comes before the first on any other item's.
  const auto firstOther = std::find_if(touched.begin(), touched.end(), [](const std::string& name) {
    return name.rfind("rcomponent.dll", 0) != 0;
  });
  ASSERT_NE(firstOther, touched.begin());
  EXPECT_EQ(
      std::find_if(firstOther, touched.end(),
                   [](const std::string& name) { return name.rfind("rcomponent.dll", 0) == 0; }),
      touched.end())
      << ::testing::PrintToString(touched);
  // The items go in index order (a.dll, then rcomponent.dll, skipped here).
  EXPECT_EQ(m_sink.events, (Events{"updateBegin a.dll", "progress 90", "updateEnd a.dll 32"}));
  EXPECT_EQ(AsideFiles(rctest::kModuleFolder).size(), 1u);

  // Installed and unchanged now, it is not replaced again; the items around it are, and the
  // library's place in the list goes by without an event.
  held->Stop();
  m_sink.events.clear();
  win::RunPendingRenames(nullptr);
  EXPECT_EQ(channel.UpdateFiles(), 0);
  EXPECT_TRUE(AsideFiles(rctest::kModuleFolder).empty());
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), m_a.content);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"z.txt")), last.content);
  EXPECT_EQ(m_sink.events, (Events{"updateBegin a.dll", "progress 90", "updateEnd a.dll 0",
                                   "updateBegin z.txt", "progress 96", "updateEnd z.txt 0"}));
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
  EXPECT_EQ(m_sink.events,
            (Events{"updateBegin b.txt", "progress 90", "updateEnd b.txt 0",
                    "updateBegin phoneupcfg.dat", "progress 93", "updateEnd phoneupcfg.dat 0"}));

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
      {"download file missing",
       false,
       static_cast<int32_t>(win::ERROR_FILE_NOT_FOUND),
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

// Long lists: while one item is renamed into place, the next ones are copied under their staging
// names by other threads. The list below is forty items over eight folders that do not exist
// yet, every other one an executable image, with older copies of some installed.
class ManyItemsReplaceTest : public ChannelReplaceTest {
 protected:
  static constexpr int kItems = 40;
  static constexpr int kPerFolder = 5;

  ManyItemsReplaceTest() {
    for (int i = 0; i < kItems; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, i % 2 ? "i%02d.txt" : "i%02d.dll", i);
      m_items.push_back({name, Folder(i) + "\\deep\\", "new " + std::string(name)});
    }
  }
  static std::string Folder(int i) { return "f" + std::to_string(i / kPerFolder); }
  static std::string HostFolder(int i) {
    return HostPathOf(ModuleFile(win::Utf8ToUtf16(Folder(i))));
  }
  std::u16string Target(int i) const { return Installed(m_items[i]); }
  // The staged copy of the item at position i of the list: its own name beside its target.
  std::string StagedName(int i) const { return m_items[i].name + "~" + std::to_string(i) + "~new"; }
  std::u16string Download(int i) const {
    return DownloadFile(u"bin\\" + win::Utf8ToUtf16(m_items[i].localPath + m_items[i].name));
  }
  // What a sequential run shows for the items up to last: begin, progress and end of each.
  Events EventsUpTo(int last, int32_t lastResult) const {
    Events events;
    for (int i = 0; i <= last; ++i) {
      events.push_back("updateBegin " + m_items[i].name);
      events.push_back("progress " + std::to_string(90 + (i * 100 / kItems) * 10 / 100));
      events.push_back("updateEnd " + m_items[i].name + " " +
                       std::to_string(i == last ? lastResult : 0));
    }
    return events;
  }
  // Every file below the module folder whose name holds "~new".
  static std::vector<std::string> StagedFilesBelow() {
    std::vector<std::string> found;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(HostPathOf(rctest::kModuleFolder))) {
      const std::string name = entry.path().filename().string();
      if (name.find("~new") != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }

  std::vector<SiteFile> m_items;
};

TEST_F(ManyItemsReplaceTest, StagedCopiesAreMadeAheadAndRenamedInPlaceInListOrder) {
  for (int i = 0; i < kItems; i += 3) WriteMachineFile(Target(i), "old " + m_items[i].name);
  win::SetFileAttributesW(Target(9).c_str(), win::FILE_ATTRIBUTE_READONLY);
  // What killed runs left of staged copies, under the name of one made alone and under that of
  // another position in a list.
  WriteMachineFile(Target(5) + u"~new", "cut sho");
  win::SetFileAttributesW((Target(5) + u"~new").c_str(), win::FILE_ATTRIBUTE_READONLY);
  WriteMachineFile(Target(7) + u"~2~new", "cut sho");
  WriteMachineFile(Target(12) + u"0", "left by an earlier restart move");
  // A running image among the items goes aside, as in a short list.
  std::unique_ptr<FileHolder> running = FileHolder::Run(Target(14));
  ASSERT_EQ(running->FirstLine(), "ok");
  RRecordingSink sink;
  RTevliveUpdate channel;
  Downloaded(channel, m_items, &sink);
  sink.events.clear();

  std::mutex lock;
  std::vector<std::string> renamedInPlace;  // staged copies renamed over their targets, in order
  std::map<std::string, int> stagedOpens;   // staged copy -> opens of it
  std::set<win::DWORD> copyThreads;         // threads that copied the downloads
  const win::DWORD self = win::GetCurrentThreadId();
  {
    rctest::ScopedFault watch([&](win::FileOp operation, const std::u16string& p) {
      const std::string name = U8(win::PathFindFileNameW(p.c_str()));
      const bool staged = name.size() > 4 && name.substr(name.size() - 4) == "~new";
      std::lock_guard<std::mutex> guard(lock);
      if (operation == win::FileOp::kRename && staged) renamedInPlace.push_back(name);
      if (operation == win::FileOp::kOpen && staged) ++stagedOpens[name];
      if (operation == win::FileOp::kCopy && p.find(u"\\bin\\") != std::u16string::npos)
        copyThreads.insert(win::GetCurrentThreadId());
      return win::ERROR_SUCCESS;
    });
    EXPECT_EQ(channel.UpdateFiles(), 0);
  }
  EXPECT_EQ(sink.events, EventsUpTo(kItems - 1, 0));
  std::vector<std::string> expectedRenames;
  std::map<std::string, int> expectedOpens;
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(ReadMachineFile(Target(i)), m_items[i].content) << m_items[i].name;
    const std::string staged = StagedName(i);
    expectedRenames.push_back(staged);
    // The image in use meets its first rename refused and takes its name after going aside;
    // the read-only target meets it refused and takes its name once its attributes are cleared.
    if (i == 14 || i == 9) expectedRenames.push_back(staged);
    expectedOpens[staged] = i % 2 ? 1 : 2;  // images wait for the disk
  }
  expectedRenames.push_back("index.txt.old~new");
  expectedOpens["index.txt.old~new"] = 1;
  EXPECT_EQ(renamedInPlace, expectedRenames);
  EXPECT_EQ(stagedOpens, expectedOpens);
  EXPECT_EQ(copyThreads.count(self), 0u);
  EXPECT_FALSE(copyThreads.empty());
  EXPECT_TRUE(StagedFilesBelow().empty());
  EXPECT_FALSE(MachineFileExists(Target(12) + u"0"));
  const std::u16string folder14 = GetDirectoryPart(Target(14));
  const std::vector<std::string> asides = AsideFiles(folder14);
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(PendingRenames(), (std::vector<std::string>{U8(folder14) + asides[0] + " -> "}));
  EXPECT_EQ(ReadMachineFile(DownloadFile(u"index.txt.old")),
            ReadMachineFile(DownloadFile(u"index.txt")));
}

// A run that ends at an item in the middle, whatever ends it, leaves what the same run one item
// after another leaves: the items before it replaced, the later ones untouched, none of their
// folders made and no staged copy anywhere.
TEST_F(ManyItemsReplaceTest, AListThatEndsInTheMiddleLeavesTheLaterItemsUntouched) {
  enum class End { kDownloadMissing, kSinkCancels, kDiskFull, kFlushFails, kTargetHeld };
  struct Case {
    const char* label;
    End end;
    bool threads;  // worker threads can start
    int32_t want;
  };
  const Case cases[] = {
      {"the item's download is missing", End::kDownloadMissing, true,
       static_cast<int32_t>(win::ERROR_FILE_NOT_FOUND)},
      {"the sink cancels at the item", End::kSinkCancels, true, -1},
      {"every copy of the item finds the disk full", End::kDiskFull, true,
       static_cast<int32_t>(win::ERROR_DISK_FULL)},
      {"every flush of the item fails", End::kFlushFails, true,
       static_cast<int32_t>(win::ERROR_WRITE_PROTECT)},
      {"the target is open without delete sharing", End::kTargetHeld, true,
       static_cast<int32_t>(win::ERROR_SHARING_VIOLATION)},
      {"no thread can start, and the download is missing", End::kDownloadMissing, false,
       static_cast<int32_t>(win::ERROR_FILE_NOT_FOUND)},
  };
  constexpr int kEnd = 22;  // an executable image, in the fifth folder; folders 6 to 8 are new
  // Cancels the channel at the item's begin event.
  class RCancellingSink : public RRecordingSink {
   public:
    explicit RCancellingSink(std::string name) : m_name(std::move(name)) {}
    int32_t OnUpdateBegin(const char16_t* name) override {
      if (name && win::Utf16ToUtf8(name) == m_name) answer = 1;
      return RRecordingSink::OnUpdateBegin(name);
    }

   private:
    std::string m_name;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (int i = 0; i < kItems; i += kPerFolder) std::filesystem::remove_all(HostFolder(i));
    RemoveMachineFile(DownloadFile(u"index.txt.old"));
    for (int i = 0; i < kEnd; i += 3) WriteMachineFile(Target(i), "old " + m_items[i].name);
    WriteMachineFile(Target(kEnd), "old " + m_items[kEnd].name);
    RCancellingSink sink(c.end == End::kSinkCancels ? m_items[kEnd].name : "");
    RTevliveUpdate channel;
    Downloaded(channel, m_items, &sink);
    sink.events.clear();
    if (c.end == End::kDownloadMissing) RemoveMachineFile(Download(kEnd));
    std::unique_ptr<FileHolder> held;
    if (c.end == End::kTargetHeld) {
      held = FileHolder::Open(Target(kEnd), "r", "r");
      ASSERT_EQ(held->FirstLine(), "ok");
    }
    const std::u16string source = Download(kEnd);
    const std::u16string staged =
        GetDirectoryPart(Target(kEnd)) + win::Utf8ToUtf16(StagedName(kEnd));
    std::atomic<int> stagedOpens{0};
    rctest::ScopedFault diskFull(
        win::FileOp::kCopy,
        [&](const std::u16string& p) {
          return c.end == End::kDiskFull && win::EqualsNoCase(p, source);
        },
        win::ERROR_DISK_FULL);
    // The second open of a staged copy is its flush (the first is the copy's).
    rctest::ScopedFault flush(
        win::FileOp::kOpen,
        [&](const std::u16string& p) {
          return c.end == End::kFlushFails && win::EqualsNoCase(p, staged) &&
                 ++stagedOpens % 2 == 0;
        },
        win::ERROR_WRITE_PROTECT);
    if (!c.threads) win::FailNextCreateThreads(64);
    const int32_t result = channel.UpdateFiles();
    win::FailNextCreateThreads(0);

    EXPECT_EQ(result, c.want);
    const bool endReplaced = c.end == End::kSinkCancels;
    EXPECT_EQ(sink.events, EventsUpTo(kEnd, endReplaced ? 0 : c.want));
    for (int i = 0; i < kItems; ++i) {
      const std::string got = MachineFileExists(Target(i)) ? ReadMachineFile(Target(i)) : "(none)";
      std::string want = "(none)";
      if (i < kEnd || (i == kEnd && endReplaced)) {
        want = m_items[i].content;
      } else if (i == kEnd || (i < kEnd && i % 3 == 0)) {
        want = "old " + m_items[i].name;
      }
      EXPECT_EQ(got, want) << m_items[i].name;
    }
    EXPECT_TRUE(StagedFilesBelow().empty());
    for (int i = kEnd + 1; i < kItems; ++i) {
      if (Folder(i) == Folder(kEnd)) continue;
      EXPECT_FALSE(std::filesystem::exists(HostFolder(i))) << Folder(i);
    }
    EXPECT_TRUE(AsideFiles(GetDirectoryPart(Target(kEnd))).empty());
    EXPECT_TRUE(PendingRenames().empty());
    EXPECT_FALSE(MachineFileExists(DownloadFile(u"index.txt.old")));
  }
}

}  // namespace
