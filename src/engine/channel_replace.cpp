// Putting downloaded items in place of the installed files: the library's own file first, then
// every listed item, by a rename into place (renaming a file in use aside) or, once the server
// group changed, by a move at the next restart.
//
// No installed file is ever written in place: a new file is copied whole under a staging name
// beside its final name, flushed to disk, and renamed over that name, so that a process killed
// at any instant leaves the old file or the whole new one (a file in use is renamed aside first,
// and put back when the new one cannot take its name). While the caller's thread renames one
// item into place, worker threads make the staged copies of the next ones (engine/stage_ahead.h);
// every rename, event and log line stays on the caller's thread, in list order.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/stage_ahead.h"
#include "engine/tevlive_update.h"
#include "engine/write_probe.h"
#include "log/log_writer.h"
#include "util/decimal_text.h"
#include "util/exception_barrier.h"
#include "util/fs_util.h"
#include "util/path_util.h"
#include "win/crt.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/pathapi.h"
#include "win/sync.h"
#include "win/text.h"

namespace {

// The names the library's own file is installed as.
constexpr const char16_t* kSelfUpdateFiles[] = {u"rcomponent.dll"};

// What a file held by a restart move is copied to beside its target.
std::u16string RebootCopyOf(const std::u16string& target) { return target + u"0"; }

// What follows a target's name in the names of its aside files.
constexpr char16_t kAsideMark[] = u"_del_";

// "<target>_del_<tick count>", the count in lower-case hexadecimal without leading zeros.
std::u16string AsideNameOf(const std::u16string& target) {
  std::u16string digits;
  win::DWORD tick = win::GetTickCount();
  do {
    digits.insert(digits.begin(), u"0123456789abcdef"[tick & 0xf]);
    tick >>= 4;
  } while (tick != 0);
  return target + kAsideMark + digits;
}

// Whether text is made of 1 to 8 characters of digits (the hexadecimal ones too when hex).
bool IsNumberText(std::u16string_view text, bool hex) {
  return !text.empty() && text.size() <= 8 &&
         text.find_first_not_of(hex ? u"0123456789abcdef" : u"0123456789") ==
             std::u16string_view::npos;
}

// Deletes the files earlier runs renamed aside for target ("<target>_del_<hex>") that nothing
// holds any more: scheduled for deletion at the next restart, or left unscheduled by a run that
// died between the rename and the scheduling. Files still in use stay.
void DeleteEarlierAsides(const std::u16string& target) {
  const std::u16string prefix = target + kAsideMark;
  win::WIN32_FIND_DATAW found;
  const win::ScopedFind find(win::FindFirstFileW((prefix + u"*").c_str(), &found));
  if (!find.Valid()) return;
  const std::u16string folder = GetDirectoryPart(target);
  const std::u16string namePrefix = win::PathFindFileNameW(prefix.c_str());
  do {
    const std::u16string_view name = found.cFileName;
    const bool aside = name.size() > namePrefix.size() &&
                       win::EqualsNoCase(name.substr(0, namePrefix.size()), namePrefix) &&
                       IsNumberText(name.substr(namePrefix.size()), true);
    if (aside && !(found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY)) {
      win::DeleteFileW((folder + std::u16string(name)).c_str());
    }
  } while (win::FindNextFileW(find.Get(), &found));
}

// The last error of a step that failed, never 0: a failure must not read as success.
int32_t FailureCode() {
  const win::DWORD error = win::GetLastError();
  return static_cast<int32_t>(error != 0 ? error : win::ERROR_GEN_FAILURE);
}

// Where the new content of path is assembled before it takes that name. A replacement made while
// no other runs uses "<path>~new"; while workers stage a list's items at once, the item at
// position i uses "<path>~<i>~new", so that two items naming one file (by different spellings,
// or through a folder link) never share a staged copy. No installed file, aside file or restart
// copy ends in "~new".
constexpr char16_t kStagingMark[] = u"~new";
std::u16string StagingNameOf(const std::u16string& path) { return path + kStagingMark; }
std::u16string StagingNameOf(const std::u16string& path, size_t position) {
  return path + u"~" + DecimalText(static_cast<int32_t>(position)) + kStagingMark;
}

// Whether the installed file of an index item could end in its name as a reboot copy does.
bool EndsAsRebootCopy(std::u16string_view name) { return !name.empty() && name.back() == u'0'; }

// What one look at the folders of a list's targets finds, before anything of the list is
// staged: what killed runs left of the staged copies of targets, under either form of their
// staging names, is deleted (none of those it finds is being made; a file that is itself one of
// the targets stays), and the targets with a reboot copy beside them are noted, so that placing
// a target deletes its reboot copy only when there is one. A reboot copy that is the installed
// file of an index item (items "a" and "a0") is that item's file and is never noted.
class RTargetFolders {
 public:
  // itemPaths: the installed paths of the index's items whose names end as reboot copies do.
  void Scan(const std::vector<std::u16string>& targets,
            const std::vector<std::u16string>& itemPaths);
  // Whether target had a reboot copy that is nobody's installed file when the folders were scanned.
  bool HasRebootCopy(const std::u16string& target) const {
    return std::binary_search(m_withCopy.begin(), m_withCopy.end(), win::FoldCase(target));
  }

 private:
  std::vector<std::u16string> m_withCopy;  // folded targets, sorted
};

void RTargetFolders::Scan(const std::vector<std::u16string>& targets,
                          const std::vector<std::u16string>& itemPaths) {
  m_withCopy.clear();
  std::vector<std::u16string> items;
  items.reserve(itemPaths.size());
  for (const std::u16string& path : itemPaths) items.push_back(win::FoldCase(path));
  std::sort(items.begin(), items.end());
  // The targets by folder, names folded, so that each folder is listed once.
  struct Named {
    std::u16string folder;  // folded
    std::u16string name;    // folded
    const std::u16string* target;
    bool operator<(const Named& other) const {
      return folder != other.folder ? folder < other.folder : name < other.name;
    }
  };
  std::vector<Named> named;
  named.reserve(targets.size());
  for (const std::u16string& target : targets) {
    named.push_back({win::FoldCase(GetDirectoryPart(target)),
                     win::FoldCase(win::PathFindFileNameW(target.c_str())), &target});
  }
  std::sort(named.begin(), named.end());
  const size_t mark = std::char_traits<char16_t>::length(kStagingMark);
  for (auto group = named.begin(); group != named.end();) {
    auto end = group;
    while (end != named.end() && end->folder == group->folder) ++end;
    const auto isTarget = [&](std::u16string_view name) {
      return std::binary_search(group, end, Named{group->folder, std::u16string(name), nullptr});
    };
    const std::u16string folder = GetDirectoryPart(*group->target);
    win::WIN32_FIND_DATAW found;
    for (win::ScopedFind find(win::FindFirstFileW((folder + u"*" + kStagingMark).c_str(), &found));
         find.Valid();) {
      const std::u16string name = win::FoldCase(found.cFileName);
      if (name.size() > mark && !(found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) &&
          !isTarget(name)) {
        // "<target>~new", or "<target>~<position>~new".
        const std::u16string_view base = std::u16string_view(name).substr(0, name.size() - mark);
        const size_t tilde = base.rfind(u'~');
        if (isTarget(base) ||
            (tilde != std::u16string_view::npos && IsNumberText(base.substr(tilde + 1), false) &&
             isTarget(base.substr(0, tilde)))) {
          const std::u16string path = folder + found.cFileName;
          win::SetFileAttributesW(path.c_str(), 0);
          win::DeleteFileW(path.c_str());
        }
      }
      if (!win::FindNextFileW(find.Get(), &found)) break;
    }
    // "<target>0": a reboot copy, unless it is an item's installed file.
    for (win::ScopedFind find(win::FindFirstFileW((folder + u"*0").c_str(), &found));
         find.Valid();) {
      const std::u16string name = win::FoldCase(found.cFileName);
      if (name.size() > 1 && !(found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) &&
          isTarget(std::u16string_view(name).substr(0, name.size() - 1)) &&
          !std::binary_search(items.begin(), items.end(), group->folder + name)) {
        m_withCopy.push_back(group->folder + name.substr(0, name.size() - 1));
      }
      if (!win::FindNextFileW(find.Get(), &found)) break;
    }
    group = end;
  }
  std::sort(m_withCopy.begin(), m_withCopy.end());
}

// Opens an existing file for writing and flushes it; false with the last error of the step
// that failed.
bool FlushOpened(const std::u16string& path) {
  win::ScopedHandle file(win::CreateFileW(path.c_str(), win::GENERIC_WRITE, win::FILE_SHARE_READ,
                                          nullptr, win::OPEN_EXISTING, 0, nullptr));
  if (!file.Valid()) return false;
  const bool flushed = win::FlushFileBuffers(file.Get()) != win::FALSE;
  const win::DWORD error = win::GetLastError();
  file.Reset();
  win::SetLastError(error);
  return flushed;
}

// Flushes a file's contents to disk (a read-only copy is opened for writing just for that).
bool FlushToDisk(const std::u16string& path) {
  if (FlushOpened(path)) return true;
  const win::DWORD error = win::GetLastError();
  const win::DWORD attributes = win::GetFileAttributesW(path.c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES ||
      (attributes & win::FILE_ATTRIBUTE_READONLY) == 0) {
    win::SetLastError(error);
    return false;
  }
  win::SetFileAttributesW(path.c_str(), attributes & ~win::FILE_ATTRIBUTE_READONLY);
  const bool flushed = FlushOpened(path);
  const win::DWORD flushError = win::GetLastError();
  win::SetFileAttributesW(path.c_str(), attributes);
  win::SetLastError(flushError);
  return flushed;
}

// Whether a copy of target torn by a power cut could keep the product from running its next
// update: the library's own file and every executable image (".exe", ".dll") wait for the disk
// before they take their name. Any other file is compared with its index entry by the next run
// and fetched again when it differs, so it takes its name as soon as it is whole in the cache.
bool MustReachDisk(const std::u16string& target) {
  const std::u16string_view name = win::PathFindFileNameW(target.c_str());
  if (RTevliveUpdate::IsSelfUpdateFile(name)) return true;
  for (const char16_t* extension : {u".exe", u".dll"}) {
    const std::u16string_view ext(extension);
    if (name.size() > ext.size() && win::EqualsNoCase(name.substr(name.size() - ext.size()), ext)) {
      return true;
    }
  }
  return false;
}

// Copies source over path, which need not exist: a read-only file there (what a killed run left
// of a copy of a read-only download) is made writable and the copy made again. TRUE, or FALSE
// with the last error.
win::BOOL CopyOver(const std::u16string& source, const std::u16string& path) {
  if (win::CopyFileW(source.c_str(), path.c_str(), win::FALSE)) return win::TRUE;
  const win::DWORD error = win::GetLastError();
  const win::DWORD attributes = win::GetFileAttributesW(path.c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES || !(attributes & win::FILE_ATTRIBUTE_READONLY) ||
      !win::SetFileAttributesW(path.c_str(), 0)) {
    win::SetLastError(error);
    return win::FALSE;
  }
  return win::CopyFileW(source.c_str(), path.c_str(), win::FALSE);
}

// Copies source whole to staging, and flushes it when finalTarget, the file it stands for, must
// reach the disk first. 0, or the failing step's code with nothing left behind.
int32_t StageCopy(const std::u16string& source, const std::u16string& staging,
                  const std::u16string& finalTarget) {
  if (CopyOver(source, staging) && (!MustReachDisk(finalTarget) || FlushToDisk(staging))) {
    return 0;
  }
  const int32_t code = FailureCode();
  win::DeleteFileW(staging.c_str());
  return code;
}

// Renames a staged file over path (which need not exist): TRUE, or FALSE with the last error.
win::BOOL RenameOver(const std::u16string& staging, const std::u16string& path) {
  return win::MoveFileExW(staging.c_str(), path.c_str(),
                          win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH);
}

// Puts a copy of source at path by way of its staging name (path stands for finalTarget, which
// decides the flush). 0 or the failing step's code; path is unchanged on failure.
int32_t ReplaceByRename(const std::u16string& source, const std::u16string& path,
                        const std::u16string& finalTarget) {
  RStagedFile staged;
  staged.Hold(StagingNameOf(path));
  const int32_t code = StageCopy(source, staged.Path(), finalTarget);
  if (code != 0) return code;
  if (!RenameOver(staged.Path(), path)) return FailureCode();
  staged.Placed();
  return 0;
}

void MakeFolderOf(const std::u16string& path) {
  CreateDirectoryRecursive(GetDirectoryPart(path).c_str());
}

// The staged copy of an item ahead of its turn: as RenameUpdate makes it.
int32_t StageAheadOf(const RStageAhead::Item& item) {
  return StageCopy(item.source, item.staging, item.target);
}

// A file in use renamed aside while a new one is to take its name: renamed back when the holder
// goes, unless the new file took the name (also when an exception passes, so that the target is
// never left without a file).
class RAsideFile {
 public:
  RAsideFile(const std::u16string& aside, const std::u16string& target)
      : m_aside(aside), m_target(target) {}
  ~RAsideFile() {
    if (m_back) {
      ExceptionBarrier(0, [this] { return win::_wrename(m_aside.c_str(), m_target.c_str()); });
    }
  }
  RAsideFile(const RAsideFile&) = delete;
  RAsideFile& operator=(const RAsideFile&) = delete;
  void Replaced() { m_back = false; }

 private:
  const std::u16string& m_aside;
  const std::u16string& m_target;
  bool m_back = true;
};

// When the staged file cannot be renamed over target: a running or loaded file can still be
// renamed, which frees its name, so the target goes aside, the staged file takes the name and the
// aside file is deleted at the next restart. 0, or the failing step's code (error, that of the
// first rename, when nothing holds the name); target is as it was on failure.
int32_t PlaceOverFileInUse(int32_t error, RStagedFile& staged, const std::u16string& target) {
  const std::u16string aside = AsideNameOf(target);
  DeleteEarlierAsides(target);
  // Nothing holds the name: the rename failed for a reason of its own.
  if (win::_waccess(target.c_str(), 0) != 0) return error;
  if (win::_wrename(target.c_str(), aside.c_str()) != 0) return FailureCode();
  RAsideFile held(aside, target);
  if (!RenameOver(staged.Path(), target)) return FailureCode();
  staged.Placed();
  held.Replaced();
  win::MoveFileExW(aside.c_str(), nullptr, win::MOVEFILE_DELAY_UNTIL_REBOOT);
  return 0;
}

// Renames the whole staged copy over target, which need not exist: a read-only target has its
// attributes cleared for a second rename, and one in use goes aside (PlaceOverFileInUse). The
// staged copy is gone afterwards either way. 0, or the failing step's code.
int32_t RenameStagedOver(RStagedFile& staged, const std::u16string& target) {
  int32_t code = 0;
  if (RenameOver(staged.Path(), target)) {
    staged.Placed();
  } else {
    code = FailureCode();
    const win::DWORD attributes = win::GetFileAttributesW(target.c_str());
    if (attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_READONLY) &&
        win::SetFileAttributesW(target.c_str(), 0) && RenameOver(staged.Path(), target)) {
      staged.Placed();
      code = 0;
    } else {
      code = PlaceOverFileInUse(code, staged, target);
    }
  }
  staged.Discard();
  return code;
}

// How a rename of the downloaded source over target ends: on success the reboot copy beside
// target goes when rebootCopy says there may be one; the log line. code, passed on.
int32_t EndRenameUpdate(int32_t code, const std::u16string& source, const std::u16string& target,
                        int32_t groupChanged, bool rebootCopy) {
  if (code == 0) {
    if (rebootCopy) win::DeleteFileW(RebootCopyOf(target).c_str());
    LogWriter().Write("RenameUpdate return:%d, isgroup:%d, file:%ws", 0, groupChanged,
                      win::PathFindFileNameW(source.c_str()));
  } else {
    LogWriter().Write("RenameUpdate return:%d, isgroup:%d, src:%ws, dst:%ws", code, groupChanged,
                      source.c_str(), target.c_str());
  }
  return code;
}

// RenameUpdate with the staging name staged holds.
int32_t RenameUpdateVia(RStagedFile& staged, const std::u16string& source,
                        const std::u16string& target, int32_t groupChanged, bool rebootCopy) {
  MakeFolderOf(target);
  int32_t code = StageCopy(source, staged.Path(), target);
  if (code == 0) code = RenameStagedOver(staged, target);
  staged.Discard();
  return EndRenameUpdate(code, source, target, groupChanged, rebootCopy);
}

}  // namespace

bool RTevliveUpdate::IsSelfUpdateFile(std::u16string_view fileName) {
  for (const char16_t* name : kSelfUpdateFiles) {
    if (win::EqualsNoCase(fileName, name)) return true;
  }
  return false;
}

int32_t RTevliveUpdate::UpdateFiles() {
  CheckGroupChange();
  // Renames take effect at once: none is made unless every folder they write can be written
  // for real, neither refused nor virtualized into the user's VirtualStore. Restart moves change
  // nothing before the restart and a refused one fails on its own (only an elevated user may
  // schedule them), but the copies a virtualized run makes for them would stay in the
  // VirtualStore: that run is refused too.
  if (!m_itemsToUpdate.empty()) {
    std::vector<std::u16string> targets{m_moduleFolder + kSelfUpdateFiles[0]};
    for (const IndexItem& item : m_itemsToUpdate) targets.push_back(InstalledPath(item));
    if (const int32_t refused =
            ProbeTargetFolders("RTevliveUpdate::UpdateFiles", targets, m_groupChanged))
      return refused;
  }
  int32_t result = SelfUpdate();
  if (result != 0) return result;

  const size_t count = m_itemsToUpdate.size();
  RTargetFolders folders;
  {
    std::vector<std::u16string> targets;
    targets.reserve(count);
    for (const IndexItem& item : m_itemsToUpdate) targets.push_back(InstalledPath(item));
    folders.Scan(targets, InstalledPathsEndingAsRebootCopies());
  }
  // The staged copies of the next items are made by workers while this thread renames.
  RStageAhead ahead;
  bool staging = false;
  if (!m_groupChanged && count >= RStageAhead::kMinItems) {
    staging = ExceptionBarrier(false, [&] {
      std::vector<RStageAhead::Item> jobs(count);
      for (size_t i = 0; i < count; ++i) {
        const IndexItem& item = m_itemsToUpdate[i];
        jobs[i].target = InstalledPath(item);
        if (IsSelfUpdateFile(item.fileName)) continue;
        jobs[i].source = DownloadFilePath(item);
        jobs[i].staging = StagingNameOf(jobs[i].target, i);
        jobs[i].bytes = static_cast<uint64_t>(std::max<int32_t>(item.fileSize, 0));
      }
      return ahead.Start(std::move(jobs), &StageAheadOf);
    });
  }
  for (size_t i = 0; i < count; ++i) {
    if (IsCancelled()) {
      LogWriter().Write("%s:User canceled.", "RTevliveUpdate::UpdateFiles");
      return kChannelCancelled;
    }
    const IndexItem& item = m_itemsToUpdate[i];
    if (item.fileName.empty()) LogWriter().Write("UpdateItem strFileName is NULL Error");
    if (IsSelfUpdateFile(item.fileName)) continue;
    const char16_t* name = item.fileName.c_str();
    OnUpdateBegin(name);
    Progress(kPhaseReplace, static_cast<int32_t>(i * 100 / count));
    const std::u16string target = InstalledPath(item);
    const std::u16string source = DownloadFilePath(item);
    RStagedFile staged;
    if (ahead.Take(i, &staged)) {
      result = EndRenameUpdate(RenameStagedOver(staged, target), source, target, m_groupChanged,
                               folders.HasRebootCopy(target));
    } else if (m_groupChanged) {
      result = RebootUpdate(source, target);
    } else {
      // Staged here; under the item's own name after all when workers run: they may be staging
      // another spelling of the same target.
      staged.Hold(staging ? StagingNameOf(target, i) : StagingNameOf(target));
      result =
          RenameUpdateVia(staged, source, target, m_groupChanged, folders.HasRebootCopy(target));
    }
    OnUpdateEnd(name, result);
    if (result != 0) {
      LogWriter().Write("UpdateItem '%ws' error!", name);
      return result;
    }
  }
  ahead.Stop();
  // The index just installed is what the next run compares against.
  const std::u16string index = m_downloadFolder + m_indexName + u".txt";
  ReplaceByRename(index, index + u".old", index + u".old");
  return kChannelOk;
}

int32_t RTevliveUpdate::SelfUpdate() {
  for (const char16_t* name : kSelfUpdateFiles) {
    const IndexItem* item = FindItem(name);
    if (!item) continue;
    const std::u16string target = InstalledPath(*item);
    // The library's file is always in use, so every replacement of it leaves an aside file.
    DeleteEarlierAsides(target);
    if (!IsItemDiffFromFile(*item, target)) continue;
    const int32_t result = RenameUpdate(DownloadFilePath(*item), target);
    if (result != 0) {
      LogWriter().Write("SelfUpdat '%ws' error!", item->fileName.c_str());
      return result;
    }
  }
  return 0;
}

int32_t RTevliveUpdate::ReplaceItem(const IndexItem& item, const std::u16string& target) {
  const std::u16string source = DownloadFilePath(item);
  return m_groupChanged ? RebootUpdate(source, target) : RenameUpdate(source, target);
}

int32_t RTevliveUpdate::RenameUpdate(const std::u16string& source, const std::u16string& target) {
  RStagedFile staged;
  staged.Hold(StagingNameOf(target));
  const std::u16string copy = RebootCopyOf(target);
  bool itemFile = false;
  for (const std::u16string& path : InstalledPathsEndingAsRebootCopies()) {
    itemFile = itemFile || win::EqualsNoCase(path, copy);
  }
  return RenameUpdateVia(staged, source, target, m_groupChanged, !itemFile);
}

std::vector<std::u16string> RTevliveUpdate::InstalledPathsEndingAsRebootCopies() const {
  std::vector<std::u16string> paths;
  for (const IndexItem& item : m_allItems) {
    if (EndsAsRebootCopy(item.fileName)) paths.push_back(InstalledPath(item));
  }
  return paths;
}

int32_t RTevliveUpdate::RebootUpdate(const std::u16string& source, const std::u16string& target) {
  int32_t code = -1;
  MakeFolderOf(target);
  std::u16string copy = RebootCopyOf(target);
  if (win::_waccess(source.c_str(), 0) != 0) {
    LogWriter().Write("RebootUpdate src file is Not exsist!");
  } else {
    win::SetFileAttributesW(target.c_str(), 0);
    win::SetFileAttributesW(copy.c_str(), 0);
    // The copy is whole (and, for an executable image, on disk) before the restart may move it in.
    const int32_t copied = ReplaceByRename(source, copy, target);
    if (copied != 0) {
      LogWriter().Write("RebootUpdate CopyFile fail, error:%d, src:%ws, dst:%ws", copied,
                        source.c_str(), copy.c_str());
      copy = source;
    }
    if (win::MoveFileExW(copy.c_str(), target.c_str(),
                         win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_DELAY_UNTIL_REBOOT)) {
      code = 0;
    }
  }
  if (code == 0) {
    LogWriter().Write("RebootUpdate return:%d, file:%ws", 0,
                      win::PathFindFileNameW(source.c_str()));
  } else {
    LogWriter().Write("RebootUpdate return:%d, src:%ws, dst:%ws errorcode:%d", code, source.c_str(),
                      target.c_str(), static_cast<int32_t>(win::GetLastError()));
  }
  return code;
}
