// The channel's index: fetching the top index and its sub-indexes, reading them into items and
// comparing every item with the installed file.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/server_walk.h"
#include "engine/tevlive_update.h"
#include "engine/transfers_ahead.h"
#include "formats/checksum.h"
#include "formats/ini_file.h"
#include "log/log_writer.h"
#include "net/download_helper.h"
#include "util/ascii_case.h"
#include "util/decimal_text.h"
#include "util/exception_barrier.h"
#include "util/file_name_rule.h"
#include "util/path_util.h"
#include "util/work_ahead.h"
#include "win/crt.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/sync.h"
#include "win/text.h"
#include "win/version.h"

namespace {

constexpr const char16_t* kInfoSection = u"info";
constexpr const char16_t* kSubIndexContainer = u"index.dat";
constexpr const char16_t* kSubIndexText = u"index.txt";
// Sub-indexes nest at most this deep below the top index; a deeper chain (an index that names
// itself through an empty folder, say) fails the fetch instead of recursing for ever.
constexpr int32_t kMaxSubIndexDepth = 16;

std::u16string WithBackslashes(std::u16string path) {
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  return path;
}

// Sub-index folders the channel never fetches nor reads.
bool IsSkippedFolder(const std::u16string& p) {
  return win::EqualsNoCase(p, u"oem/") || win::EqualsNoCase(p, u"lang/");
}

std::u16string EntryKey(const char16_t* prefix, int32_t i) { return prefix + DecimalText(i); }

// The size and last write time of the file at path; false when there is none.
bool FileStamp(const std::u16string& path, uint64_t* size, uint64_t* writeTime) {
  win::WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!win::GetFileAttributesExW(path.c_str(), win::GetFileExInfoStandard, &data)) return false;
  *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  *writeTime = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
               data.ftLastWriteTime.dwLowDateTime;
  return true;
}

// The bytes of the file at path; 0 when there is none.
uint64_t FileBytes(const std::u16string& path) {
  uint64_t size = 0, writeTime = 0;
  return FileStamp(path, &size, &writeTime) ? size : 0;
}

// How a text path is looked up among the fetched sub-indexes: paths name files without regard
// to case.
std::u16string FetchedKey(const std::u16string& path) {
  std::u16string key = path;
  AsciiLowerInPlace(&key);
  return key;
}

// The local path an "LP" value names: "%P\<folder>%" stands for "<folder>\".
std::u16string LocalPathOf(const std::u16string& value) {
  const std::u16string_view prefix = u"%P\\";
  if (value.size() > prefix.size() && value.compare(0, prefix.size(), prefix) == 0 &&
      value.back() == u'%') {
    return value.substr(prefix.size(), value.size() - prefix.size() - 1) + u"\\";
  }
  return value;
}

// Appends the items of a sub-index text in the order of its sections: every section with a
// file name, a CRC text and a server file name. An item's remote path holds only its "RP"
// value (empty without one) and its local sub-folder is empty: the caller completes both.
void ListSectionItems(const IniFile& index, std::vector<IndexItem>* items) {
  for (const auto& [section, keys] : index.Sections()) {
    IndexItem item;
    item.fileName = section;
    bool compareVersion = false;
    for (const auto& [key, value] : keys) {
      if (key == u"fn") {
        item.fileName = value;
      } else if (key == u"lp") {
        item.localPath = LocalPathOf(value);
      } else if (key == u"cv") {
        compareVersion = value == u"0";
      } else if (key == u"ver") {
        item.version = value;
      } else if (key == u"c") {
        item.crc = value;
      } else if (key == u"sfn") {
        item.serverFileName = value;
      } else if (key == u"rp") {
        item.remotePath = value;
      } else if (key == u"fs") {
        item.fileSize = win::_wtoi(value.c_str());
      } else if (key == u"sfs") {
        item.serverFileSize = win::_wtoi(value.c_str());
      } else if (key == u"up") {
        item.updateFlag = win::_wtoi(value.c_str());
      } else if (key == u"pvs") {
        item.pvs = value;
      } else if (key == u"h") {
        item.sha256 = value;
      }
    }
    if (!compareVersion) item.version.clear();
    if (item.fileName.empty() || item.crc.empty() || item.serverFileName.empty()) continue;
    items->push_back(std::move(item));
  }
}

// The fetch of one channel's index levels: made by DownloadIndex for one run. The whole tree
// is bounded: at most maxSubIndexes sub-indexes are fetched, and the index files (containers
// and texts, the top index's too) take at most maxBytes; a container is not downloaded past
// what is left of that.
class IndexFetcher {
 public:
  // The items of every first-level sub-index text read go to *fetched.
  // What a level must pass before it is used is check's (nothing, without publisher keys).
  // The transfers watch transferEvent (set by a cancel, and by a level that ends early to stop
  // what it fetched ahead); the walks look for a cancel at cancelEvent. Up to parallel
  // sub-indexes of one level are fetched at once.
  IndexFetcher(win::HANDLE cancelEvent, win::HANDLE transferEvent, uint32_t parallel,
               uint32_t maxSubIndexes, uint64_t maxBytes, FetchedSubIndexes* fetched,
               const RReleaseCheck& check)
      : m_cancelEvent(cancelEvent),
        m_transferEvent(transferEvent),
        m_parallel(parallel),
        m_maxSubIndexes(maxSubIndexes),
        m_maxBytes(maxBytes),
        m_fetched(fetched),
        m_check(check) {}

  // How the helpers of the fetch are set up (the run's proxy).
  void SetHelperSetup(void (*setup)(const void*, RDownloadHelper&), const void* context) {
    m_setup = setup;
    m_setupContext = context;
    if (m_setup) m_setup(m_setupContext, m_helper);
  }

  // Fetches <server><name>.dat (name: the server's index name when it and the checksum are both
  // given, else the index name) into <folder><index name>.dat, unpacked to .txt and checked
  // against the container CRC, then every sub-index below it. 0 or -1.
  int32_t FetchIndex(const std::u16string& indexName, const std::u16string& serverIndexName,
                     const std::u16string& checksum, const std::vector<std::u16string>& servers,
                     const std::u16string& folder) {
    const std::u16string& name =
        (serverIndexName.empty() || checksum.empty()) ? indexName : serverIndexName;
    m_indexName = indexName;
    m_servers = servers;
    m_folder = folder;
    EnsureTrailingSeparator(m_folder);
    const std::u16string container = m_folder + m_indexName + u".dat";
    const std::u16string text = m_folder + m_indexName + u".txt";
    // A cancel seen after a server that failed ends the walk; one that delivered stands.
    RServerWalk walk;
    walk.cancel = RServerWalk::Cancel::kAfterFailure;
    const int32_t fetched = WalkServers(
        m_servers, walk,
        [&](const std::u16string& server) {
          const std::u16string url = server + name + u".dat";
          if (m_helper.DownloadFileAndDecompressCrc2(url.c_str(), container.c_str(), text.c_str(),
                                                     checksum.c_str(), m_transferEvent,
                                                     Limits()) != 0) {
            return -1;
          }
          // With publisher keys the container must carry a signature of theirs.
          if (m_check.CheckTopIndex(m_helper, url, container, m_transferEvent)) return 0;
          RReleaseCheck::Discard(container, text);
          return -1;
        },
        [&] { return Cancelled(); });
    if (fetched != 0 || !Count(container, text)) return -1;
    return FetchSubIndexes(text, u"", 0);
  }

 private:
  // Fetches the sub-indexes that the index text at path names, below the relative URL folder
  // remote ("" or ending in '/'), and theirs in turn. 0 or -1.
  int32_t FetchSubIndexes(const std::u16string& path, const std::u16string& remote, int32_t depth) {
    // The file's stamp is taken before it is read, so a change while it is read shows.
    FetchedSubIndexes::Text fetched;
    const bool stamped = depth == 1 && FileStamp(path, &fetched.size, &fetched.writeTime);
    IniFile index;
    if (!index.Load(path.c_str(), IniFile::kAnsi)) return -1;
    if (depth == 0 && !m_check.CheckExpires(index, path)) return -1;
    if (stamped) {
      fetched.begin = m_fetched->items.size();
      ListSectionItems(index, &m_fetched->items);
      fetched.count = m_fetched->items.size() - fetched.begin;
      m_fetched->texts[FetchedKey(path)] = fetched;
    }
    const int32_t count = index.GetInt(kInfoSection, u"c", 0);
    if (count == 0) return 0;
    if (depth >= kMaxSubIndexDepth) {
      LogWriter().Write("IndexFetcher::FetchSubIndexes too deep at '%ws'", path.c_str());
      return -1;
    }
    // The entries the walk below reaches, fetched ahead while it takes them in order.
    LevelFetch level(this, remote, index, count);
    for (int32_t i = 0; i < count; ++i) {
      std::u16string p = index.GetString(kInfoSection, EntryKey(u"p", i), u"");
      AsciiLowerInPlace(&p);
      if (IsSkippedFolder(p)) continue;
      if (!IsContainedRelativePath(p)) {
        LogWriter().Write("IndexFetcher::FetchSubIndexes folder '%ws' leaves the download folder",
                          p.c_str());
        return -1;
      }
      if (m_subIndexes >= m_maxSubIndexes) {
        LogWriter().Write("IndexFetcher::FetchSubIndexes more than %u sub-indexes, at '%ws'",
                          m_maxSubIndexes, path.c_str());
        return -1;
      }
      ++m_subIndexes;
      const SubIndex& entry = level.Next();
      const std::u16string& container = entry.container;
      const std::u16string& text = entry.text;
      if (level.Take(&m_helper) != 0 || Cancelled()) return -1;
      // With publisher keys its text must be the one its signed parent names.
      if (!m_check.CheckSubIndex(index, i, text)) {
        RReleaseCheck::Discard(container, text);
        return -1;
      }
      if (!Count(container, text)) return -1;
      if (FetchSubIndexes(text, remote + p, depth + 1) != 0) return -1;
    }
    level.Finished();
    return 0;
  }

  // One sub-index entry of a level: where it is fetched from and to.
  struct SubIndex {
    std::u16string path;  // remote + p
    std::u16string md5;
    std::u16string container;
    std::u16string text;
  };

  // Fetches a sub-index from each server in turn with helper, within limits; a cancel seen
  // after any server ends the walk. 0, or the last server's code.
  int32_t FetchSubIndex(const SubIndex& entry, RDownloadHelper& helper,
                        const RDownloadLimits& limits) const {
    RServerWalk walk;
    walk.cancel = RServerWalk::Cancel::kAfterEveryAsk;
    return WalkServers(
        m_servers, walk,
        [&](const std::u16string& server) {
          const std::u16string url = server + entry.path + entry.md5;
          return helper.DownloadFileAndDecompress(url.c_str(), entry.container.c_str(),
                                                  entry.text.c_str(), entry.md5.c_str(),
                                                  m_transferEvent, limits);
        },
        [&] { return Cancelled(); });
  }

  // The sub-indexes of one level as the walk over its entries reaches them: those not
  // skipped, up to the first that would leave the download folder. With more than one, and
  // no outer level fetching ahead, they are fetched ahead of the walk (within the bytes left
  // when the level began), and what was fetched ahead and not taken goes when the level ends
  // before its last entry.
  class LevelFetch {
   public:
    LevelFetch(IndexFetcher* fetcher, const std::u16string& remote, const IniFile& index,
               int32_t count)
        : m_fetcher(fetcher), m_ahead(&LevelFetch::Fetch, this) {
      m_limits = fetcher->Limits();
      for (int32_t i = 0; i < count; ++i) {
        std::u16string p = index.GetString(kInfoSection, EntryKey(u"p", i), u"");
        AsciiLowerInPlace(&p);
        if (IsSkippedFolder(p)) continue;
        if (!IsContainedRelativePath(p)) break;
        SubIndex entry;
        entry.path = remote + p;
        entry.md5 = index.GetString(kInfoSection, EntryKey(u"m", i), u"");
        const std::u16string folder = fetcher->m_folder + WithBackslashes(entry.path);
        entry.container = folder + kSubIndexContainer;
        entry.text = folder + kSubIndexText;
        m_entries.push_back(std::move(entry));
      }
      // Without workers (one at a time, a level below one fetching ahead, or nothing to
      // start) every fetch is made in its turn.
      std::vector<RTransfersAhead::Files> files;
      for (const SubIndex& entry : m_entries) files.push_back({entry.container, entry.text});
      const uint32_t parallel = fetcher->m_fetchingAhead ? 1 : fetcher->m_parallel;
      m_started = m_ahead.Start(std::move(files), parallel);
      if (m_started) fetcher->m_fetchingAhead = true;
    }
    // A level that ends early stops what runs ahead at once.
    ~LevelFetch() {
      if (!m_started) return;
      if (!m_finished) win::SetEvent(m_fetcher->m_transferEvent);
      m_ahead.Stop();
      m_fetcher->m_fetchingAhead = false;
    }
    LevelFetch(const LevelFetch&) = delete;
    LevelFetch& operator=(const LevelFetch&) = delete;

    // The entry the walk reaches next. REQUIRES: the walk reaches no more entries than listed.
    const SubIndex& Next() const { return m_entries[m_next]; }
    // Its fetch's result: taken from the one made ahead, or made now with helper.
    int32_t Take(RDownloadHelper* helper) { return m_ahead.Take(m_next++, *helper); }
    void Finished() { m_finished = true; }

   private:
    static int32_t Fetch(void* context, size_t index, RDownloadHelper& helper) {
      auto* self = static_cast<LevelFetch*>(context);
      const IndexFetcher* fetcher = self->m_fetcher;
      if (fetcher->m_setup && &helper != &self->m_fetcher->m_helper)
        fetcher->m_setup(fetcher->m_setupContext, helper);
      // Made ahead, within what the level began with; made in turn, within what is left now.
      const bool inTurn = &helper == &self->m_fetcher->m_helper;
      return fetcher->FetchSubIndex(self->m_entries[index], helper,
                                    inTurn ? fetcher->Limits() : self->m_limits);
    }

    IndexFetcher* m_fetcher;
    RTransfersAhead m_ahead;
    std::vector<SubIndex> m_entries;
    size_t m_next = 0;
    RDownloadLimits m_limits;
    bool m_started = false;
    bool m_finished = false;
  };

  bool Cancelled() const {
    return m_cancelEvent && win::WaitForSingleObject(m_cancelEvent, 0) == win::WAIT_OBJECT_0;
  }

  // A container may take what is left of the byte bound, and no more than any container.
  RDownloadLimits Limits() const {
    RDownloadLimits limits;
    limits.maxBody = std::min<uint64_t>(kMaxContainerSize, m_maxBytes - m_bytes);
    return limits;
  }

  // Adds an index level's files to the bytes taken; false (logged) past the bound.
  bool Count(const std::u16string& container, const std::u16string& text) {
    m_bytes += FileBytes(container) + FileBytes(text);
    if (m_bytes <= m_maxBytes) return true;
    LogWriter().Write("IndexFetcher::FetchIndex index files past %llu bytes, at '%ws'",
                      static_cast<unsigned long long>(m_maxBytes), text.c_str());
    return false;
  }

  RDownloadHelper m_helper;
  void (*m_setup)(const void*, RDownloadHelper&) = nullptr;
  const void* m_setupContext = nullptr;
  std::u16string m_folder;
  std::u16string m_indexName;
  std::vector<std::u16string> m_servers;
  win::HANDLE m_cancelEvent;
  win::HANDLE m_transferEvent;
  uint32_t m_parallel;
  bool m_fetchingAhead = false;  // a level fetches ahead: the levels below it do not
  uint32_t m_maxSubIndexes;
  uint64_t m_maxBytes;
  FetchedSubIndexes* m_fetched;
  const RReleaseCheck& m_check;
  uint32_t m_subIndexes = 0;
  uint64_t m_bytes = 0;
};

// The size of the file opened for reading; false when it cannot be opened or sized.
bool GetLocalFileSize(const std::u16string& path, int32_t* size) {
  const win::ScopedHandle file(win::CreateFileW(path.c_str(), win::GENERIC_READ,
                                                win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                                nullptr, win::OPEN_EXISTING, 0, nullptr));
  if (!file.Valid()) return false;
  win::LARGE_INTEGER bytes{};
  const bool ok = win::GetFileSizeEx(file.Get(), &bytes) != 0;
  if (ok) *size = static_cast<int32_t>(bytes.QuadPart);
  return ok;
}

// The fixed file version of the file's version resource as "a.b.c.d"; false without one.
bool GetLocalFileVersion(const std::u16string& path, std::u16string* version) {
  const win::DWORD size = win::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  if (size == 0) return false;
  std::vector<unsigned char> block(size);
  if (!win::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return false;
  void* fixed = nullptr;
  win::UINT length = 0;
  if (!win::VerQueryValueW(block.data(), u"\\", &fixed, &length) ||
      length < sizeof(win::VS_FIXEDFILEINFO)) {
    return false;
  }
  const auto* info = static_cast<const win::VS_FIXEDFILEINFO*>(fixed);
  const auto part = [](win::DWORD half, int shift) {
    return DecimalText(static_cast<int32_t>((half >> shift) & 0xFFFF));
  };
  *version = part(info->dwFileVersionMS, 16) + u"." + part(info->dwFileVersionMS, 0) + u"." +
             part(info->dwFileVersionLS, 16) + u"." + part(info->dwFileVersionLS, 0);
  return true;
}

// What comparing an installed file with its item found, before anything is logged about it.
struct FileVerdict {
  enum class Kind : uint8_t {
    kNotJudged,       // comparing failed before it ended (memory ran out)
    kDiffers,         // missing, or its CRC could not be read
    kMatches,         // same version, or same CRC
    kSizeDiffers,     // localSize is the installed file's
    kVersionDiffers,  // localText is the installed file's version
    kCrcDiffers,      // localText is the installed file's CRC text
  };
  Kind kind = Kind::kNotJudged;
  int32_t localSize = 0;
  std::u16string localText;
};

// The size, version and CRC steps of IsItemDiffFromFile for an existing file: sized says
// whether its size could be read; the CRC is read from opened when given, else from the file at
// path opened anew.
FileVerdict JudgeExistingFile(const IndexItem& item, const std::u16string& path, bool sized,
                              int32_t size, win::HANDLE opened) {
  FileVerdict verdict;
  if (sized && size != item.fileSize) {
    verdict.kind = FileVerdict::Kind::kSizeDiffers;
    verdict.localSize = size;
    return verdict;
  }
  if (!item.version.empty() && GetLocalFileVersion(path, &verdict.localText)) {
    verdict.kind = verdict.localText == item.version ? FileVerdict::Kind::kMatches
                                                     : FileVerdict::Kind::kVersionDiffers;
    return verdict;
  }
  uint32_t crc = 0;
  // The file opened for the size step ends where that size says, without a read of nothing.
  int32_t computed = 0;
  if (!opened) {
    computed = FileCrc32(path.c_str(), &crc);
  } else if (sized && size >= 0) {
    computed = HandleCrc32OfSize(opened, static_cast<uint64_t>(size), &crc);
  } else {
    computed = HandleCrc32(opened, &crc);
  }
  if (!computed) {
    verdict.kind = FileVerdict::Kind::kDiffers;
    return verdict;
  }
  verdict.localText = ItemCrcText(crc);
  verdict.kind =
      verdict.localText == item.crc ? FileVerdict::Kind::kMatches : FileVerdict::Kind::kCrcDiffers;
  return verdict;
}

// IsItemDiffFromFile's comparison, logging nothing.
FileVerdict JudgeInstalledFile(const IndexItem& item, const std::u16string& path) {
  // One open serves the existence, size and CRC steps when the file opens as the CRC step
  // opens it (the size step's more widely shared open would then have opened it too). A file
  // that does not open so takes the steps one by one, each with its own open.
  win::ScopedHandle file(win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ,
                                          nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL,
                                          nullptr));
  int32_t size = 0;
  if (!file.Valid()) {
    const win::DWORD error = win::GetLastError();
    FileVerdict missing;
    missing.kind = FileVerdict::Kind::kDiffers;
    if (error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND) return missing;
    if (win::_waccess(path.c_str(), 0) != 0) return missing;
    const bool sized = GetLocalFileSize(path, &size);
    return JudgeExistingFile(item, path, sized, size, nullptr);
  }
  win::LARGE_INTEGER bytes{};
  const bool sized = win::GetFileSizeEx(file.Get(), &bytes) != 0;
  return JudgeExistingFile(item, path, sized, static_cast<int32_t>(bytes.QuadPart), file.Get());
}

// Logs what a comparison found as IsItemDiffFromFile does; 1 when the file differs, 0 when it
// matches.
int32_t ReportVerdict(const IndexItem& item, const FileVerdict& verdict) {
  switch (verdict.kind) {
    case FileVerdict::Kind::kMatches:
      return 0;
    case FileVerdict::Kind::kSizeDiffers:
      LogWriter().Write("IsItemDiffFromFile File Size, local:%d, server:%d, path:%ws",
                        verdict.localSize, item.fileSize, item.fileName.c_str());
      return 1;
    case FileVerdict::Kind::kVersionDiffers:
      LogWriter().Write("IsItemDiffFromFile Version, local:%ws, server:%ws, path:%ws",
                        verdict.localText.c_str(), item.version.c_str(), item.fileName.c_str());
      return 1;
    case FileVerdict::Kind::kCrcDiffers:
      LogWriter().Write("IsItemDiffFromFile CRC, local:%ws, server:%ws, path:%ws",
                        verdict.localText.c_str(), item.crc.c_str(), item.fileName.c_str());
      return 1;
    default:
      return 1;
  }
}

// The items of a list compared with their installed files ahead of the thread that lists the
// ones to update: reading and checksumming many files is what the no-change check costs, and
// it takes as many processors as there are to take.
struct AheadComparison {
  const RTevliveUpdate* channel;
  const std::vector<IndexItem>* items;
  std::vector<FileVerdict>* verdicts;

  static void Judge(void* context, size_t index) noexcept {
    auto* self = static_cast<AheadComparison*>(context);
    const IndexItem& item = (*self->items)[index];
    FileVerdict& verdict = (*self->verdicts)[index];
    // Memory that runs out here leaves the item to the listing thread, which compares it anew.
    ExceptionBarrier(false, [&] {
      verdict = JudgeInstalledFile(item, self->channel->InstalledPath(item));
      return true;
    });
  }
};

// Worker threads for the comparison besides the listing thread (more add little: the reads
// then wait on memory).
constexpr uint32_t kComparisonWorkers = 3;

// Places an item of a sub-index text below the sub-index folder; false (logged) for an item
// whose path would leave its folder or holds a name Windows does not keep as written (see
// BrokenNameRule), which is dropped: the other items update.
bool CompleteItem(IndexItem* item, const std::u16string& localSubFolder,
                  const std::u16string& remoteSubFolder) {
  item->remotePath.insert(0, remoteSubFolder);
  item->localSubFolder = localSubFolder;
  // A '/' of a local path separates folders, as Windows reads it.
  item->localPath = WithBackslashes(std::move(item->localPath));
  if (!IsContainedRelativePath(item->localPath) || !IsContainedRelativePath(item->fileName)) {
    LogWriter().Write("ParseInnerIndex item '%ws' in '%ws' leaves its folder, dropped",
                      item->fileName.c_str(), item->localPath.c_str());
    return false;
  }
  std::u16string_view name = item->fileName;
  const char* rule = BrokenNameRule(name);
  if (!rule) rule = BrokenPathRule(item->localPath, &name);
  if (!rule) return true;
  LogWriter().Write("ParseInnerIndex item '%ws' in '%ws' dropped: '%ws' %s", item->fileName.c_str(),
                    item->localPath.c_str(), std::u16string(name).c_str(), rule);
  return false;
}

}  // namespace

bool IsContainedRelativePath(std::u16string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view part = path.substr(start, end - start);
    if (part.find(u':') != std::u16string_view::npos) return false;
    // Windows drops trailing dots and spaces, so "..", "..." and ".. " all climb.
    const size_t last = part.find_last_not_of(u' ');
    if (last != std::u16string_view::npos && last >= 1 &&
        part.substr(0, last + 1).find_first_not_of(u'.') == std::u16string_view::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

int32_t RTevliveUpdate::DownloadIndex() {
  m_fetched = FetchedSubIndexes();
  m_indexVerified = false;
  RearmTransfers();
  IndexFetcher fetcher(m_cancelEvent.Get(), m_transferEvent.Get(), m_settings.ParallelTransfers(),
                       m_maxSubIndexes, m_maxIndexBytes, &m_fetched, m_releaseCheck);
  fetcher.SetHelperSetup(
      [](const void* channel, RDownloadHelper& helper) {
        static_cast<const RTevliveUpdate*>(channel)->PrepareHelper(helper);
      },
      this);
  const int32_t result = fetcher.FetchIndex(m_indexName, m_serverIndexName, m_indexChecksum,
                                            m_serverList, m_downloadFolder);
  RearmTransfers();
  if (result != 0) {
    LogWriter().Write("In RTevliveUpdate::DownloadIndex:Download return %d", result);
    // Nothing of a refused tree may be parsed later: its top index goes.
    if (m_releaseCheck.Active()) {
      RReleaseCheck::Discard(m_downloadFolder + m_indexName + u".dat",
                             m_downloadFolder + m_indexName + u".txt");
    }
  }
  m_indexVerified = result == 0;
  return result;
}

int32_t RTevliveUpdate::ParseIndex() {
  if (IsCancelled()) {
    LogWriter().Write("%s:User canceled.", "RTevliveUpdate::ParseIndex");
    return kChannelCancelled;
  }
  if (m_releaseCheck.Active() && !m_indexVerified) {
    LogWriter().Write("RTevliveUpdate::ParseIndex no index verified by this run's DownloadIndex");
    return kChannelFailed;
  }
  // Each parse lists the index afresh; a second call must not list its items twice. The
  // fetched items become the list's storage, each sub-index keeping its own in place.
  m_allItems.clear();
  m_allItems.swap(m_fetched.items);
  m_fetchedInUse = true;
  m_listedItems = 0;
  m_nextFetched = 0;
  m_itemsToUpdate.clear();
  m_totalSize = 0;

  const std::u16string path = m_downloadFolder + m_indexName + u".txt";
  IniFile index;
  if (!index.Load(path.c_str(), IniFile::kAnsi)) {
    LogWriter().Write("Load IndexFile '%ws' error!", path.c_str());
    EndFetchedItems();
    return kChannelFailed;
  }
  IniFile installed;
  if (installed.Load((path + u".old").c_str(), IniFile::kAnsi) &&
      index.GetInt(kInfoSection, u"v", 0) < installed.GetInt(kInfoSection, u"v", 0)) {
    LogWriter().Write("v < v(old)");
    EndFetchedItems();
    return kChannelOk;
  }

  int32_t result = kChannelOk;
  const int32_t count = index.GetInt(kInfoSection, u"c", 0);
  for (int32_t i = 0; i < count && result == kChannelOk; ++i) {
    const std::u16string p = index.GetString(kInfoSection, EntryKey(u"p", i), u"");
    if (p.empty()) {
      // Fewer entries than declared: the index is incomplete.
      result = kChannelFailed;
    } else if (IsSkippedFolder(p)) {
      continue;
    } else if (!IsContainedRelativePath(p)) {
      LogWriter().Write("ParseIndex folder '%ws' leaves the download folder", p.c_str());
      result = kChannelFailed;
    } else {
      const std::u16string localSubFolder = WithBackslashes(p);
      result =
          ParseInnerIndex(m_downloadFolder + localSubFolder + kSubIndexText, localSubFolder, p);
      if (result != kChannelOk) LogWriter().Write("ParseInnerIndex error(%d)", result);
    }
  }
  EndFetchedItems();
  if (result == kChannelOk) ListItemsToUpdate();
  if (result != kChannelOk) LogWriter().Write("RTevliveUpdate::ParseIndex return:%d", result);
  return result;
}

void RTevliveUpdate::ListItemsToUpdate() {
  const size_t count = m_allItems.size();
  std::vector<FileVerdict> verdicts(count);
  AheadComparison comparison{this, &m_allItems, &verdicts};
  RWorkAhead ahead(count, count, kComparisonWorkers, &AheadComparison::Judge, &comparison);
  // Listed and logged in the list's order, as one comparison after the other would.
  for (size_t i = 0; i < count; ++i) {
    ahead.Take(i);
    const IndexItem& item = m_allItems[i];
    const int32_t differs = verdicts[i].kind == FileVerdict::Kind::kNotJudged
                                ? IsItemDiffFromFile(item, InstalledPath(item))
                                : ReportVerdict(item, verdicts[i]);
    if (differs) {
      m_itemsToUpdate.push_back(item);
      m_totalSize += static_cast<uint32_t>(item.serverFileSize);
    }
  }
}

int32_t RTevliveUpdate::ParseInnerIndex(const std::u16string& path,
                                        const std::u16string& localSubFolder,
                                        const std::u16string& remoteSubFolder) {
  if (!ListFetchedItems(path, localSubFolder, remoteSubFolder)) {
    IniFile index;
    if (!index.Load(path.c_str(), IniFile::kAnsi)) {
      LogWriter().Write("In RTevliveUpdate::ParseInnerIndex:LoadFile '%ws' error!", path.c_str());
      return kChannelFailed;
    }
    std::vector<IndexItem> items;
    ListSectionItems(index, &items);
    for (IndexItem& item : items) {
      if (CompleteItem(&item, localSubFolder, remoteSubFolder))
        m_allItems.push_back(std::move(item));
    }
  }
  LogWriter().Write("RTevliveUpdate::ParseIndex return:%d", 0);
  return kChannelOk;
}

bool RTevliveUpdate::ListFetchedItems(const std::u16string& path,
                                      const std::u16string& localSubFolder,
                                      const std::u16string& remoteSubFolder) {
  if (!m_fetchedInUse) return false;
  auto found = m_fetched.texts.find(FetchedKey(path));
  uint64_t size = 0, writeTime = 0;
  if (found == m_fetched.texts.end() || found->second.begin != m_nextFetched ||
      !FileStamp(path, &size, &writeTime) || size != found->second.size ||
      writeTime != found->second.writeTime) {
    EndFetchedItems();
    return false;
  }
  const size_t end = found->second.begin + found->second.count;
  m_fetched.texts.erase(found);
  for (; m_nextFetched < end; ++m_nextFetched) {
    IndexItem& item = m_allItems[m_nextFetched];
    if (!CompleteItem(&item, localSubFolder, remoteSubFolder)) continue;
    if (m_listedItems != m_nextFetched) m_allItems[m_listedItems] = std::move(item);
    ++m_listedItems;
  }
  return true;
}

void RTevliveUpdate::EndFetchedItems() {
  if (!m_fetchedInUse) return;
  m_allItems.resize(m_listedItems);
  m_fetched = FetchedSubIndexes();
  m_fetchedInUse = false;
}

int32_t RTevliveUpdate::IsItemDiffFromFile(const IndexItem& item, const std::u16string& path) {
  return ReportVerdict(item, JudgeInstalledFile(item, path));
}
