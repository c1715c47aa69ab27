// The item downloads of the channel: every listed item into the download folder, or one item
// downloaded and put in place at once.
//
// DownloadFiles runs up to the settings' number of item transfers at once (RTransfersAhead):
// this thread still takes the items in list order and alone talks to the sink, so the events,
// the log lines and the result read as those of one transfer after the other.
#include <string>
#include <vector>

#include "engine/server_walk.h"
#include "engine/tevlive_update.h"
#include "engine/transfers_ahead.h"
#include "log/log_writer.h"
#include "net/download_helper.h"
#include "util/exception_barrier.h"
#include "win/sync.h"

namespace {

// The routine of the transfers ahead: item index of the list being downloaded.
struct ItemTransfers {
  RTevliveUpdate* channel;

  static int32_t Fetch(void* context, size_t index, RDownloadHelper& helper) {
    RTevliveUpdate* channel = static_cast<ItemTransfers*>(context)->channel;
    return channel->DownloadItem(channel->ItemsToUpdate()[index], helper);
  }
};

}  // namespace

int32_t RTevliveUpdate::DownloadItem(const IndexItem& item, RDownloadHelper& helper) {
  const std::u16string unpacked = DownloadFilePath(item);
  const std::u16string packed = unpacked + u".z";
  // The download may not be much longer than the index declares it, nor unpack to another
  // size than the file it installs.
  RDownloadLimits limits;
  limits.maxBody = DeclaredBodyLimit(item.serverFileSize);
  limits.checkSize = true;
  limits.unpackedSize = item.fileSize;
  PrepareHelper(helper);
  // A cancel seen after a server's attempt ends the item, even one that arrived.
  RServerWalk walk;
  walk.cancel = RServerWalk::Cancel::kAfterEveryAsk;
  walk.cancelled = kChannelCancelled;
  walk.noServer = kChannelFailed;
  const int32_t result = WalkServers(
      m_serverList, walk,
      [&](const std::u16string& server) {
        const std::u16string url = server + item.remotePath + item.serverFileName;
        const int32_t code =
            helper.DownloadFileAndDecompressCrc(url.c_str(), packed.c_str(), unpacked.c_str(),
                                                item.crc.c_str(), m_transferEvent.Get(), limits);
        if (code != kDownloadOk) return code;
        // The CRC is easily forged: with publisher keys the file must also be the one they
        // signed before it may go anywhere near the install folder.
        if (m_releaseCheck.CheckItem(item, unpacked)) return kDownloadOk;
        RReleaseCheck::Discard(unpacked, packed);
        return kDownloadCrcMismatch;
      },
      [&] {
        if (!IsCancelled()) return false;
        LogWriter().Write("%s:User canceled.", "RTevliveUpdate::DownloadItem");
        return true;
      });
  LogWriter().Write("RTevliveUpdate::DownloadItem return:%d", result);
  return result;
}

int32_t RTevliveUpdate::DownloadFiles() {
  if (IsCancelled()) {
    LogWriter().Write("%s:User canceled.", "RTevliveUpdate::DownloadFiles");
    return kChannelCancelled;
  }
  RearmTransfers();
  const size_t count = m_itemsToUpdate.size();
  RDownloadHelper helper;
  // The next items' transfers run ahead of this loop; each item still has its turn here.
  ItemTransfers transfers{this};
  RTransfersAhead ahead(&ItemTransfers::Fetch, &transfers);
  const uint32_t parallel = m_settings.ParallelTransfers();
  if (parallel > 1 && count > 1) {
    ExceptionBarrier(false, [&] {
      std::vector<RTransfersAhead::Files> files(count);
      for (size_t i = 0; i < count; ++i) {
        files[i].first = DownloadFilePath(m_itemsToUpdate[i]);
        files[i].second = files[i].first + u".z";
      }
      return ahead.Start(std::move(files), parallel);
    });
  }
  int32_t result = kChannelOk;
  for (size_t i = 0; i < count; ++i) {
    if (IsCancelled()) {
      LogWriter().Write("%s:User canceled.", "RTevliveUpdate::DownloadFiles");
      result = kChannelCancelled;
      break;
    }
    const IndexItem& item = m_itemsToUpdate[i];
    if (item.fileName.empty()) LogWriter().Write("DownloadFiles strFileName is NULL Error");
    const char16_t* name = item.fileName.c_str();
    OnDownloadBegin(name, item.serverFileSize);
    Progress(kPhaseDownload, static_cast<int32_t>(i * 100 / count));
    // A cancel since the item's transfer ran ahead (the sink's answer, say) meets the item
    // where its own turn would have met it: the transfer is made again, here.
    const int32_t itemResult = ahead.Take(i, helper, IsCancelled());
    OnDownloadEnd(name, itemResult);
    if (itemResult != kDownloadOk) {
      LogWriter().Write("DownloadFile '%ws' error(%d)!", name, itemResult);
      result = itemResult;
      break;
    }
  }
  // What runs ahead of an end before the last item stops at once, and what it left goes.
  if (result != kChannelOk) win::SetEvent(m_transferEvent.Get());
  ahead.Stop();
  RearmTransfers();
  return result;
}

int32_t RTevliveUpdate::DownloadAndUpdateFile(const char16_t* name, const char16_t* destination) {
  const IndexItem* item = FindItem(name ? name : u"");
  if (!item) return kChannelFailed;
  const std::u16string target = destination ? destination : u"";
  int32_t result = kChannelOk;
  if (IsItemDiffFromFile(*item, target)) {
    RearmTransfers();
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
