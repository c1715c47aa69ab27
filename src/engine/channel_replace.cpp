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
#include <vector>

#include "engine/stage_ahead.h"
#include "engine/tevlive_update.h"
#include "log/log_writer.h"
#include "util/exception_barrier.h"
#include "util/fs_util.h"
#include "util/path_util.h"
#include "win/crt.h"
#include "win/file.h"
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

// Deletes the files earlier runs renamed aside for target ("<target>_del_<hex>") that nothing
// holds any more: scheduled for deletion at the next restart, or left unscheduled by a run that
// died between the rename and the scheduling. Files still in use stay.
void DeleteEarlierAsides(const std::u16string& target) {
  const std::u16string prefix = target + kAsideMark;
  win::WIN32_FIND_DATAW found;
  const win::HANDLE find = win::FindFirstFileW((prefix + u"*").c_str(), &found);
  if (find == win::INVALID_HANDLE_VALUE) return;
  const std::u16string folder = GetDirectoryPart(target);
  const std::u16string namePrefix = win::PathFindFileNameW(prefix.c_str());
  do {
    const std::u16string name = found.cFileName;
    const std::u16string digits = name.substr(std::min(name.size(), namePrefix.size()));
    const bool aside = name.size() > namePrefix.size() && digits.size() <= 8 &&
                       win::EqualsNoCase(name.substr(0, namePrefix.size()), namePrefix) &&
                       digits.find_first_not_of(u"0123456789abcdef") == std::u16string::npos;
    if (aside && !(found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY)) {
      win::DeleteFileW((folder + name).c_str());
    }
  } while (win::FindNextFileW(find, &found));
  win::FindClose(find);
}

// The last error of a step that failed, never 0: a failure must not read as success.
int32_t FailureCode() {
  const win::DWORD error = win::GetLastError();
  return static_cast<int32_t>(error != 0 ? error : win::ERROR_GEN_FAILURE);
}

// Where the new content of path is assembled before it takes that name: one fixed name per
// path, so what a killed run left is overwritten by the next attempt. No installed file, aside
// file or restart copy ends in "~new".
std::u16string StagingNameOf(const std::u16string& path) { return path + u"~new"; }

// Opens an existing file for writing and flushes it; false with the last error of the step
// that failed.
bool FlushOpened(const std::u16string& path) {
  const win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_WRITE, win::FILE_SHARE_READ,
                                            nullptr, win::OPEN_EXISTING, 0, nullptr);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  const bool flushed = win::FlushFileBuffers(file) != win::FALSE;
  const win::DWORD error = win::GetLastError();
  win::CloseHandle(file);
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
    if (name.size() > ext.size() &&
        win::EqualsNoCase(name.substr(name.size() - ext.size()), ext)) {
      return true;
    }
  }
  return false;
}

// Copies source whole to the staging name of path, and flushes it when the file that path stands
// for (finalTarget) must reach the disk first. 0 and the staging path, or the failing step's code
// with nothing left behind.
int32_t StageCopy(const std::u16string& source, const std::u16string& path,
                  const std::u16string& finalTarget, std::u16string* staging) {
  *staging = StagingNameOf(path);
  win::SetFileAttributesW(staging->c_str(), 0);
  if (win::CopyFileW(source.c_str(), staging->c_str(), win::FALSE) &&
      (!MustReachDisk(finalTarget) || FlushToDisk(*staging))) {
    return 0;
  }
  const int32_t code = FailureCode();
  win::DeleteFileW(staging->c_str());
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
  std::u16string staging;
  const int32_t code = StageCopy(source, path, finalTarget, &staging);
  if (code != 0) return code;
  if (RenameOver(staging, path)) return 0;
  const int32_t failure = FailureCode();
  win::DeleteFileW(staging.c_str());
  return failure;
}

void MakeFolderOf(const std::u16string& path) {
  CreateDirectoryRecursive(GetDirectoryPart(path).c_str());
}

// The staged copy of an item ahead of its turn: as RenameUpdate makes it.
int32_t StageAheadOf(const std::u16string& source, const std::u16string& target,
                     std::u16string* staging) {
  const int32_t code = StageCopy(source, target, target, staging);
  if (code == 0) {
    // The owner's thread looks both names up before its rename; asked here first, the file
    // system has the answers at hand then, while folders fill up around them.
    win::GetFileAttributesW(target.c_str());
    win::GetFileAttributesW(RebootCopyOf(target).c_str());
  }
  return code;
}

// What RenameUpdate does once the staging of source for target ended with code (0: staging
// holds the whole new file): the rename over target, by way of an aside name while the target
// is in use, the removal of a reboot copy and the log line. 0, or the failing step's code.
int32_t PlaceStaged(int32_t code, const std::u16string& staging, const std::u16string& source,
                    const std::u16string& target, int32_t groupChanged) {
  if (code == 0 && !RenameOver(staging, target)) {
    code = FailureCode();
    // In use: a running or loaded file can still be renamed, which frees its name.
    const std::u16string aside = AsideNameOf(target);
    DeleteEarlierAsides(target);
    if (win::_waccess(target.c_str(), 0) != 0) {
      // Nothing holds the name: the rename failed for a reason of its own.
    } else if (win::_wrename(target.c_str(), aside.c_str()) != 0) {
      code = FailureCode();
    } else if (RenameOver(staging, target)) {
      code = 0;
      win::MoveFileExW(aside.c_str(), nullptr, win::MOVEFILE_DELAY_UNTIL_REBOOT);
    } else {
      code = FailureCode();
      win::_wrename(aside.c_str(), target.c_str());
    }
    win::DeleteFileW(staging.c_str());
  }
  if (code == 0) {
    win::DeleteFileW(RebootCopyOf(target).c_str());
    LogWriter().Write("RenameUpdate return:%d, isgroup:%d, file:%ws", 0, groupChanged,
                      win::PathFindFileNameW(source.c_str()));
  } else {
    LogWriter().Write("RenameUpdate return:%d, isgroup:%d, src:%ws, dst:%ws", code, groupChanged,
                      source.c_str(), target.c_str());
  }
  return code;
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
  int32_t result = SelfUpdate();
  if (result != 0) return result;

  const size_t count = m_itemsToUpdate.size();
  // The staged copies of the next items are made by workers while this thread renames.
  RStageAhead ahead;
  if (!m_groupChanged && count >= RStageAhead::kMinItems) {
    ExceptionBarrier(false, [&] {
      std::vector<RStageAhead::Item> jobs(count);
      for (size_t i = 0; i < count; ++i) {
        const IndexItem& item = m_itemsToUpdate[i];
        jobs[i].target = InstalledPath(item);
        if (IsSelfUpdateFile(item.fileName)) continue;
        jobs[i].source = DownloadFilePath(item);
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
    std::u16string staged;
    if (ahead.Take(i, &staged)) {
      win::SetFileAttributesW(target.c_str(), 0);
      result = PlaceStaged(0, staged, source, target, m_groupChanged);
    } else {
      result = ReplaceItem(item, target);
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
  MakeFolderOf(target);
  win::SetFileAttributesW(target.c_str(), 0);
  std::u16string staging;
  const int32_t code = StageCopy(source, target, target, &staging);
  return PlaceStaged(code, staging, source, target, m_groupChanged);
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
    LogWriter().Write("RebootUpdate return:%d, file:%ws", 0, win::PathFindFileNameW(source.c_str()));
  } else {
    LogWriter().Write("RebootUpdate return:%d, src:%ws, dst:%ws errorcode:%d", code, source.c_str(),
                      target.c_str(), static_cast<int32_t>(win::GetLastError()));
  }
  return code;
}
