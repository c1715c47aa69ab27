// The item downloads of the channel: every listed item into the download folder, or one item
// downloaded and put in place at once.
#include <string>

#include "engine/tevlive_update.h"
#include "log/log_writer.h"
#include "net/download_helper.h"

int32_t RTevliveUpdate::DownloadItem(const IndexItem& item, RDownloadHelper& helper) {
  const std::u16string unpacked = DownloadFilePath(item);
  const std::u16string packed = unpacked + u".z";
  int32_t result = kChannelFailed;
  // The download may not be much longer than the index declares it, nor unpack to another
  // size than the file it installs.
  RDownloadLimits limits;
  limits.maxBody = DeclaredBodyLimit(item.serverFileSize);
  limits.checkSize = true;
  limits.unpackedSize = item.fileSize;
  for (const std::u16string& server : m_serverList) {
    const std::u16string url = server + item.remotePath + item.serverFileName;
    result = helper.DownloadFileAndDecompressCrc(url.c_str(), packed.c_str(), unpacked.c_str(),
                                                 item.crc.c_str(), m_cancelEvent, limits);
    if (IsCancelled()) {
      LogWriter().Write("%s:User canceled.", "RTevliveUpdate::DownloadItem");
      result = kChannelCancelled;
      break;
    }
    if (result != kDownloadOk) continue;
    // The CRC is easily forged: with publisher keys the file must also be the one they signed
    // before it may go anywhere near the install folder.
    if (m_releaseCheck.CheckItem(item, unpacked)) break;
    RReleaseCheck::Discard(unpacked, packed);
    result = kDownloadCrcMismatch;
  }
  LogWriter().Write("RTevliveUpdate::DownloadItem return:%d", result);
  return result;
}

int32_t RTevliveUpdate::DownloadFiles() {
  if (IsCancelled()) {
    LogWriter().Write("%s:User canceled.", "RTevliveUpdate::DownloadFiles");
    return kChannelCancelled;
  }
  const size_t count = m_itemsToUpdate.size();
  RDownloadHelper helper;
  for (size_t i = 0; i < count; ++i) {
    if (IsCancelled()) {
      LogWriter().Write("%s:User canceled.", "RTevliveUpdate::DownloadFiles");
      return kChannelCancelled;
    }
    const IndexItem& item = m_itemsToUpdate[i];
    if (item.fileName.empty()) LogWriter().Write("DownloadFiles strFileName is NULL Error");
    const char16_t* name = item.fileName.c_str();
    OnDownloadBegin(name, item.serverFileSize);
    Progress(kPhaseDownload, static_cast<int32_t>(i * 100 / count));
    const int32_t result = DownloadItem(item, helper);
    OnDownloadEnd(name, result);
    if (result != kDownloadOk) {
      LogWriter().Write("DownloadFile '%ws' error(%d)!", name, result);
      return result;
    }
  }
  return kChannelOk;
}

int32_t RTevliveUpdate::DownloadAndUpdateFile(const char16_t* name, const char16_t* destination) {
  const IndexItem* item = FindItem(name ? name : u"");
  if (!item) return kChannelFailed;
  const std::u16string target = destination ? destination : u"";
  int32_t result = kChannelOk;
  if (IsItemDiffFromFile(*item, target)) {
    if (IsCancelled()) {
      LogWriter().Write("%s:User canceled.", "RTevliveUpdate::DownloadAndUpdateFile");
      result = kChannelCancelled;
    } else if (RDownloadHelper helper; DownloadItem(*item, helper) != kDownloadOk) {
      LogWriter().Write("DownloadItem '%ws' error!", name);
      result = kChannelFailed;
    } else if (IsCancelled()) {
      LogWriter().Write("%s:User canceled.", "RTevliveUpdate::DownloadAndUpdateFile");
      result = kChannelCancelled;
    } else {
      result = ReplaceItem(*item, target);
    }
  }
  LogWriter().Write("RTevliveUpdate::DownloadAndUpdateFile return:%d", result);
  return result;
}
