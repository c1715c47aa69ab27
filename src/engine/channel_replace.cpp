// Putting downloaded items in place of the installed files: the library's own file first, then
// every listed item, by copy (renaming a file in use aside) or, once the server group changed,
// by a move at the next restart.
#include <string>

#include "engine/tevlive_update.h"
#include "log/log_writer.h"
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

// "<target>_del_<tick count>", the count in lower-case hexadecimal without leading zeros.
std::u16string AsideNameOf(const std::u16string& target) {
  std::u16string digits;
  win::DWORD tick = win::GetTickCount();
  do {
    digits.insert(digits.begin(), u"0123456789abcdef"[tick & 0xf]);
    tick >>= 4;
  } while (tick != 0);
  return target + u"_del_" + digits;
}

// The last error of a step that failed, never 0: a failure must not read as success.
int32_t FailureCode() {
  const win::DWORD error = win::GetLastError();
  return static_cast<int32_t>(error != 0 ? error : win::ERROR_GEN_FAILURE);
}

void MakeFolderOf(const std::u16string& path) {
  CreateDirectoryRecursive(GetDirectoryPart(path).c_str());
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
    result = ReplaceItem(item, InstalledPath(item));
    OnUpdateEnd(name, result);
    if (result != 0) {
      LogWriter().Write("UpdateItem '%ws' error!", name);
      return result;
    }
  }
  // The index just installed is what the next run compares against.
  const std::u16string index = m_downloadFolder + m_indexName + u".txt";
  win::CopyFileW(index.c_str(), (index + u".old").c_str(), win::FALSE);
  return kChannelOk;
}

int32_t RTevliveUpdate::SelfUpdate() {
  for (const char16_t* name : kSelfUpdateFiles) {
    const IndexItem* item = FindItem(name);
    if (!item) continue;
    const std::u16string target = InstalledPath(*item);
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
  int32_t code = 0;
  if (!win::CopyFileW(source.c_str(), target.c_str(), win::FALSE)) {
    // In use: a running or loaded file can still be renamed, which frees its name.
    const std::u16string aside = AsideNameOf(target);
    win::DeleteFileW(aside.c_str());
    bool renamed = false;
    if (win::_waccess(target.c_str(), 0) == 0) {
      if (win::_wrename(target.c_str(), aside.c_str()) != 0) {
        code = FailureCode();
      } else {
        renamed = true;
      }
    }
    if (code == 0) {
      if (win::CopyFileW(source.c_str(), target.c_str(), win::FALSE)) {
        if (renamed) win::MoveFileExW(aside.c_str(), nullptr, win::MOVEFILE_DELAY_UNTIL_REBOOT);
      } else {
        code = FailureCode();
        if (renamed) win::_wrename(aside.c_str(), target.c_str());
      }
    }
  }
  if (code == 0) {
    win::DeleteFileW(RebootCopyOf(target).c_str());
    LogWriter().Write("RenameUpdate return:%d, isgroup:%d, file:%ws", 0, m_groupChanged,
                      win::PathFindFileNameW(source.c_str()));
  } else {
    LogWriter().Write("RenameUpdate return:%d, isgroup:%d, src:%ws, dst:%ws", code, m_groupChanged,
                      source.c_str(), target.c_str());
  }
  return code;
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
    if (!win::CopyFileW(source.c_str(), copy.c_str(), win::FALSE)) {
      LogWriter().Write("RebootUpdate CopyFile fail, error:%d, src:%ws, dst:%ws",
                        static_cast<int32_t>(win::GetLastError()), source.c_str(), copy.c_str());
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
