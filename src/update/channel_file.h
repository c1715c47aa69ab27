// The channel-file object the host receives for IRChannelFile: one update channel whose name
// the host picks, driven step by step without options, instance guard, roll-out decision or
// progress events.
#pragma once

#include <cstdint>
#include <string>

#include "engine/tevlive_update.h"
#include "engine/update_channel.h"
#include "rcomponent.h"
#include "update/vrs_info.h"
#include "util/com_object.h"

// Looks the channel's index name and CRC text up in a received version answer and hands both to
// the channel (SetIndexInfo). The section named like the channel given to Init comes first; when
// it gives neither text, the section named like the channel's index name ("index" for
// "rmobile", where answers of older servers put it). *indexName and *crc hold the texts handed
// on; an answer that does not parse leaves them as they were. Returns the result of the lookup
// whose texts were handed on (1 when both texts were found).
template <UpdateChannel Channel>
int32_t HandOnIndexInfo(RVrsInfo& vrs, Channel& channel, std::u16string* indexName,
                        std::u16string* crc) {
  const std::u16string channelName = channel.GetChannelName();
  const std::u16string index = channel.GetIndexName();
  int32_t found = vrs.GetIndexInfo(channelName.c_str(), indexName, crc);
  if (indexName->empty() && crc->empty() && index != channelName) {
    found = vrs.GetIndexInfo(index.c_str(), indexName, crc);
  }
  channel.SetIndexInfo(*indexName, *crc);
  return found;
}

// Reference-counted (not atomically): one thread at a time, apart from Cancel, which any thread
// may call while a download runs. Results are the channel's, passed on unchanged. No exception
// leaves an operation: memory that runs out ends DownloadFiles with RC_CHANNEL_DOWNLOAD_FAILED
// (as a transfer that ran out of memory does) and every other operation with RC_CHANNEL_FAILED.
class RChannelFile final : public RComObject<IRChannelFile, IID_IRChannelFile> {
 public:
  RChannelFile() = default;

  // Initialises the channel under the name, without a progress sink; the second argument is
  // not used.
  int32_t RC_CALL Init(const char16_t* channel, const char16_t* ignored) noexcept override;
  // Asks the version-check service for the channel's index name and CRC (an unreachable
  // service is no failure: the index is then fetched under the channel's own name), downloads
  // the index and lists the items that differ. 0, or the failing step's result.
  int32_t RC_CALL CheckUpdate() noexcept override;
  int32_t RC_CALL DownloadAndUpdateFile(const char16_t* item,
                                        const char16_t* destination) noexcept override;
  int32_t RC_CALL Cancel() noexcept override;
  int32_t RC_CALL DownloadFiles() noexcept override;
  int32_t RC_CALL UpdateFiles() noexcept override;

  // The channel, for inspection.
  const RTevliveUpdate& Channel() const { return m_update; }

 private:
  ~RChannelFile() override = default;

  RTevliveUpdate m_update;
};
