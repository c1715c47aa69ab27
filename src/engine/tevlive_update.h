// RTevliveUpdate: one update channel, the engine behind the channel operations of
// engine/update_channel.h.
//
// A channel has a name ("rmobile" for the program files, "index_apk" for the Android package
// set, or a name its owner picks), a list of server base URLs from "uplive.svr" beside the
// library (or a built-in default for the two known names), the index it fetched from those
// servers and the items of that index that differ from the installed files. Its working files
// live in the download folder, <module folder>rtool_update\rdownload\.
//
// Ownership and threads: the owner holds the channel by value; the progress sink is not owned.
// Every operation runs on the owner's thread except Cancel, which any thread may call at any
// time: it only signals the cancel event (which running transfers watch) and sets the flag
// (which the loops test between steps). UpdateFiles has a few worker threads of its own make
// the staged copies of the next items while it renames one; DownloadFiles and DownloadIndex
// have the next items' (and one index level's) transfers made on worker threads while the
// owner's thread takes them in order; all of them end before the operation returns.
//
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/index_item.h"
#include "engine/release_check.h"
#include "engine/update_channel.h"
#include "engine/update_settings.h"
#include "engine/update_sink.h"
#include "win/base.h"
#include "win/holder.h"

class RDownloadHelper;

// Files and folders beside the library.
inline constexpr const char16_t* kServerConfigFile = u"uplive.svr";
inline constexpr const char16_t* kGroupConfigFile = u"phoneupcfg.dat";
inline constexpr const char16_t* kDownloadSubFolder = u"rtool_update\\rdownload\\";
// The most sub-indexes one DownloadIndex fetches, and the most bytes its index files may take.
inline constexpr uint32_t kMaxSubIndexes = 1024;
inline constexpr uint64_t kMaxIndexBytes = 256ull << 20;

// Progress phases of the relay: the overall percentage is percent * 20 / 100 in kPhaseIndex,
// 20 + percent * 70 / 100 in kPhaseDownload, 90 + percent * 10 / 100 in kPhaseReplace, and 0
// for any other phase (whole numbers, truncating).
constexpr int32_t kPhaseIndex = 0;
constexpr int32_t kPhaseDownload = 1;
constexpr int32_t kPhaseReplace = 2;

// The items of the first-level sub-index texts as DownloadIndex read them, in the order read,
// and where each text's items lie among them, with the size and write time of its file then.
// An item's remote path holds only what its "RP" key adds to the sub-index folder and its
// local sub-folder is empty: both are completed where the text is parsed for a folder.
struct FetchedSubIndexes {
  struct Text {
    uint64_t size = 0;
    uint64_t writeTime = 0;
    size_t begin = 0;
    size_t count = 0;
  };
  std::vector<IndexItem> items;
  std::unordered_map<std::u16string, Text> texts;  // by path, lower-cased
};

class RTevliveUpdate : public IUpdateChannel {
 public:
  // Idle: no name, no servers, no items, no sink; the cancel event (manual reset) is created
  // non-signalled.
  RTevliveUpdate();
  // The events are closed by their holders.
  ~RTevliveUpdate();
  RTevliveUpdate(const RTevliveUpdate&) = delete;
  RTevliveUpdate& operator=(const RTevliveUpdate&) = delete;

  // Takes the run's settings (the owner reads them once per run); a channel never given any
  // reads the machine's at each Init.
  void Configure(const RUpdateSettings& settings);
  const RUpdateSettings& Settings() const { return m_settings; }

  // Clears the item lists, the total and the cancel state (the group-changed flag and the index
  // information stay), stores name and sink, derives the module and download folders and builds
  // the server list. kChannelOk, or kChannelFailed (logged) when no server URL was found.
  int32_t Init(const char16_t* name, IRUpdateProcess* sink) override;
  // Fetches the top index and, level by level, its sub-indexes into the download folder, each
  // unpacked and verified, trying the servers in order. kChannelOk, or kChannelFailed when a
  // level could not be fetched from any server, an entry names a folder outside the download
  // folder, the tree goes past its bounds, or the channel was cancelled. Files already fetched
  // stay. With publisher keys (ReleaseCheck) a server's level that fails its check is deleted
  // and the next server asked, and a failed fetch deletes the top index too.
  int32_t DownloadIndex() override;
  // Reads the fetched index (the first level of sub-indexes) into the full item list, replacing
  // what an earlier call listed, and lists the items that differ from the installed files.
  // kChannelOk, also when the index is older than the one installed last (nothing is listed
  // then); kChannelFailed when cancelled, when a file cannot be read or when the index is
  // incomplete (fewer sub-index entries than it declares), and, with publisher keys, unless the
  // last DownloadIndex since Init fetched and verified it.
  int32_t ParseIndex() override;
  int32_t DownloadAndUpdateFile(const char16_t* item, const char16_t* destination) override;
  bool HasItems() override { return !m_itemsToUpdate.empty(); }
  int32_t Cancel() override;
  int32_t DownloadFiles() override;
  int32_t UpdateFiles() override;

  // The "TryNo" of section "Common" of the module folder's "uplive.svr"; kDefaultTryNo when it
  // is missing or 0.
  int32_t GetTryNo() const;
  // The index name: the name given to Init, "index" in place of "rmobile".
  std::u16string GetIndexName() const { return m_indexName; }
  // The name given to Init, unchanged: the section of the version answer that serves the channel.
  std::u16string GetChannelName() const { return m_channelName; }
  // Stores the server's index name and the CRC text of its container for the next
  // DownloadIndex; both are used only when neither is empty.
  void SetIndexInfo(std::u16string_view serverIndexName, std::u16string_view indexChecksum);
  // The total compressed size and the number of listed items; either pointer may be null.
  // Returns 0.
  int32_t GetTotalInfo(uint32_t* totalSize, uint32_t* count) const;
  int32_t IsGroupChanged() const { return m_groupChanged; }
  // The bounds of the index tree DownloadIndex fetches (kMaxSubIndexes, kMaxIndexBytes unless
  // set); tests lower them.
  void SetIndexTreeLimits(uint32_t subIndexes, uint64_t bytes) {
    m_maxSubIndexes = subIndexes;
    m_maxIndexBytes = bytes;
  }
  // Sets the group-changed flag when the index lists "phoneupcfg.dat", its downloaded copy
  // exists and its common/group value differs from the installed copy's (-1 when absent).
  // Never clears the flag.
  void CheckGroupChange();

  // The item of the full list with this file name (compared without regard to case), or null.
  const IndexItem* FindItem(std::u16string_view fileName) const;
  // Where an item's download is unpacked: download folder + sub-folder + local path + name.
  std::u16string DownloadFilePath(const IndexItem& item) const;
  // Where an item is installed: module folder + local path + name.
  std::u16string InstalledPath(const IndexItem& item) const;
  // 1 when the installed file at path must be replaced: it is missing, its size differs, or
  // (with a version text) its version differs, or (without a version, or without a readable
  // version resource) its CRC differs or cannot be computed; else 0.
  static int32_t IsItemDiffFromFile(const IndexItem& item, const std::u16string& path);
  // ParseIndex's last step: every item of the full list compared with its installed file, the
  // ones that differ listed to update in the list's order, their sizes added to the total.
  void ListItemsToUpdate();

  // Downloads the item from each server in turn (server base URL + remote path + server file
  // name) into DownloadFilePath(item) + ".z", unpacked to DownloadFilePath(item) and checked
  // against the item's CRC and, with publisher keys, its SHA-256 (a mismatch or a missing one
  // is kDownloadCrcMismatch, both files deleted, and the next server is asked); stops at the
  // first server that delivers. 0, the download helper's code of the last attempt, or -1 when
  // cancelled (no further server is asked) or when there are no servers. The items of one
  // operation share one helper.
  // Any thread: the transfers of DownloadFiles may run on worker threads, several at once.
  int32_t DownloadItem(const IndexItem& item, RDownloadHelper& helper);
  // Sets up a helper for the channel's transfers: the run's proxy.
  void PrepareHelper(RDownloadHelper& helper) const;
  // Puts the downloaded file of the item at target: RebootUpdate once the server group has
  // changed, else RenameUpdate.
  int32_t ReplaceItem(const IndexItem& item, const std::u16string& target);
  // Replaces the library's own file (see IsSelfUpdateFile) when it is in the full item list and
  // differs from the installed copy, always with RenameUpdate. 0, or RenameUpdate's code.
  int32_t SelfUpdate();
  // Copies source over target (its folders made as needed). A target that cannot be overwritten
  // (in use) is renamed aside to "<target>_del_<tick count in hex>" first, the copy made again
  // and the aside file scheduled for deletion at the next restart; when that second copy fails
  // the aside file is renamed back. On success a reboot copy "<target>0" left by RebootUpdate
  // is deleted, unless that is the installed file of an item of the full list. 0, or the Win32
  // error code of the failing step.
  int32_t RenameUpdate(const std::u16string& source, const std::u16string& target);
  // The installed paths of the full list's items whose names could be reboot copies' (end in
  // '0'): files a rename of another item never deletes as its reboot copy.
  std::vector<std::u16string> InstalledPathsEndingAsRebootCopies() const;
  // Copies source beside target as "<target>0" (the source itself is used when that copy
  // fails) and schedules its move over target at the next restart; target stays as it is.
  // 0, or -1 when the source is missing or the move cannot be scheduled.
  int32_t RebootUpdate(const std::u16string& source, const std::u16string& target);
  // True for the file names the library itself is installed as ("rcomponent.dll"), compared
  // without regard to case.
  static bool IsSelfUpdateFile(std::u16string_view fileName);

  // Progress relay for the item operations: each call goes to the sink when there is one
  // (0 otherwise); a non-zero answer cancels the channel. Returns the sink's answer.
  int32_t Progress(int32_t phase, int32_t percent);
  int32_t OnDownloadBegin(const char16_t* fileName, int32_t size);
  int32_t OnDownloadEnd(const char16_t* fileName, int32_t result);
  int32_t OnUpdateBegin(const char16_t* fileName);
  int32_t OnUpdateEnd(const char16_t* fileName, int32_t result);
  static int32_t OverallPercent(int32_t phase, int32_t percent);

  const std::vector<std::u16string>& ServerList() const { return m_serverList; }
  const std::vector<IndexItem>& AllItems() const { return m_allItems; }
  const std::vector<IndexItem>& ItemsToUpdate() const { return m_itemsToUpdate; }
  const std::u16string& DownloadFolder() const { return m_downloadFolder; }
  const std::u16string& ModuleFolder() const { return m_moduleFolder; }
  bool IsCancelled() const { return m_cancelled.load() != 0; }
  // What Init found of publisher keys: inactive without any, so the channel checks nothing.
  const RReleaseCheck& ReleaseCheck() const { return m_releaseCheck; }

 private:
  void Reset();
  // Before and after transfers (those of an operation cut short by an exception included): the
  // transfers' event is set again only when the channel is cancelled.
  void RearmTransfers();
  // Builds the server list for the index name, the built-in ones on updateHost; kChannelOk when
  // it is not empty.
  int32_t InitUrlList(const std::u16string& updateHost);
  // Appends the servers of the first "uplive.svr" section serving name.
  void ReadServerList(const std::u16string& name, int32_t tryNo);
  // Adds the items of one sub-index text to the full list. kChannelOk, or kChannelFailed when
  // the file cannot be read.
  int32_t ParseInnerIndex(const std::u16string& path, const std::u16string& localSubFolder,
                          const std::u16string& remoteSubFolder);
  // Keeps the fetched items of the sub-index text at path in place in the full list when they
  // are the next ones there and the file still has the size and write time it had when it was
  // read; false otherwise, and the fetched items not listed yet are dropped.
  bool ListFetchedItems(const std::u16string& path, const std::u16string& localSubFolder,
                        const std::u16string& remoteSubFolder);
  // Drops the fetched items that no sub-index has listed, ending their use for this parse.
  void EndFetchedItems();
  int32_t Relay(int32_t answer);

  std::vector<std::u16string> m_serverList;
  // What DownloadIndex read of the sub-indexes, so that ParseIndex need not read the files
  // again while they are as they were then. While ParseIndex runs, the fetched items are the
  // storage of m_allItems: the first m_listedItems are listed, those from m_nextFetched on
  // wait for their sub-index (m_fetchedInUse).
  FetchedSubIndexes m_fetched;
  bool m_fetchedInUse = false;
  size_t m_listedItems = 0;
  size_t m_nextFetched = 0;
  std::vector<IndexItem> m_allItems;
  std::vector<IndexItem> m_itemsToUpdate;
  std::u16string m_downloadFolder;
  std::u16string m_indexName;
  std::u16string m_channelName;
  std::u16string m_moduleFolder;
  std::u16string m_serverIndexName;
  std::u16string m_indexChecksum;
  win::ScopedHandle m_cancelEvent;
  // What every transfer watches: signalled by Cancel, and by an operation that stops the
  // transfers it runs ahead (manual reset).
  win::ScopedHandle m_transferEvent;
  RUpdateSettings m_settings;
  bool m_configured = false;
  std::atomic<int32_t> m_cancelled{0};
  IRUpdateProcess* m_sink = nullptr;
  uint32_t m_totalSize = 0;
  int32_t m_groupChanged = 0;
  uint32_t m_maxSubIndexes = kMaxSubIndexes;
  uint64_t m_maxIndexBytes = kMaxIndexBytes;
  RReleaseCheck m_releaseCheck;
  bool m_indexVerified = false;  // the last DownloadIndex succeeded (its checks passed)
};

static_assert(UpdateChannel<RTevliveUpdate>);

// True when a relative path taken from an index stays below the folder it is appended to: '\'
// and '/' both separate its names (empty ones count for nothing), none holds a ':' and none
// climbs ("..", or dots followed by blanks, which Windows drops). Which names may be installed
// at all is BrokenNameRule's (util/file_name_rule.h) to say.
bool IsContainedRelativePath(std::u16string_view path);
