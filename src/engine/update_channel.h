// The update channel as its owners drive it: the update object holds two channels, the
// channel-file object one, and both use only the operations and results fixed here.
//
// A channel keeps one set of files up to date from one server configuration and one index. Its
// order of use: Init -> (SetIndexInfo) -> DownloadIndex -> ParseIndex -> DownloadFiles ->
// UpdateFiles, or DownloadAndUpdateFile per item after ParseIndex. HasItems and GetTotalInfo
// describe the work once ParseIndex has run (false, 0 and 0 before). Every operation but Cancel
// runs on one thread; Cancel may come from any thread at any time and only sets the channel's
// cancel flag and event. A cancelled channel stays cancelled until its next Init.
//
// While DownloadFiles, UpdateFiles and DownloadAndUpdateFile run, the channel reports each item
// to the progress sink given at Init (when not null); a non-zero answer of the sink cancels the
// channel as Cancel does, so the running operation ends with kChannelCancelled at its next check.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>

#include "net/download_helper.h"

class IRUpdateProcess;

// Results of the channel operations. Item downloads that fail pass on the download helper's
// codes unchanged (kDownloadCrcMismatch ... kDownloadMd5Failed, all negative).
constexpr int32_t kChannelOk = 0;
// DownloadFiles and UpdateFiles: cancelled before or between items. DownloadAndUpdateFile:
// cancelled, the item is not in the index, or its download failed. Init: no server URL found.
constexpr int32_t kChannelCancelled = -1;
constexpr int32_t kChannelFailed = -1;
static_assert(kChannelCancelled == kDownloadCancelled);

// The try number a channel reports when "uplive.svr" has none (or 0).
constexpr int32_t kDefaultTryNo = 1509;

// The channel's virtual operations, in their slot order. The owner holds the channel by value,
// so there is no virtual destructor.
class IUpdateChannel {
 public:
  // Stores the name and the sink (not owned; may be null), clears the item lists and the cancel
  // state, and builds the server list. kChannelOk, or kChannelFailed when no server URL was
  // found. Must be called first; may be repeated.
  virtual int32_t Init(const char16_t* name, IRUpdateProcess* sink) = 0;
  // Fetches the index with the name and the index information set before. kChannelOk when it
  // was fetched, else non-zero.
  virtual int32_t DownloadIndex() = 0;
  // Reads the fetched index and lists the items that differ from the installed files.
  // kChannelOk when the list was built, else non-zero.
  virtual int32_t ParseIndex() = 0;
  // Downloads and replaces one item (its name as the index lists it); destination is passed on
  // to the item's replacement. kChannelFailed when the item is not listed, the channel is
  // cancelled or the download failed; kChannelOk when the item needs no update; otherwise the
  // replacement's result (kChannelOk on success).
  virtual int32_t DownloadAndUpdateFile(const char16_t* item, const char16_t* destination) = 0;
  // True when the list of items to update is not empty.
  virtual bool HasItems() = 0;
  // Signals the cancel event and sets the cancel flag; kChannelOk. Any thread.
  virtual int32_t Cancel() = 0;
  // Downloads every listed item in list order. kChannelOk when all succeeded;
  // kChannelCancelled when cancelled before or between items; otherwise the first failing
  // item's download result, and the loop stops there.
  virtual int32_t DownloadFiles() = 0;
  // Replaces every listed item. kChannelOk on success, kChannelCancelled when cancelled,
  // otherwise the non-zero code of the first failing step.
  virtual int32_t UpdateFiles() = 0;

 protected:
  ~IUpdateChannel() = default;
};

// The plain (non-virtual) queries a channel class offers its owners besides the slots:
//   GetTryNo()                 the "TryNo" of section "Common" of "uplive.svr" in the library's
//                              folder (one value for every channel); kDefaultTryNo when missing
//                              or 0.
//   GetChannelName()           the name given to Init: the section of the version answer that
//                              serves the channel.
//   GetIndexName()             the channel's index name (the name of its files in the download
//                              folder); the section that answers of older servers use for it.
//   SetIndexInfo(name, crc)    stores the server index name and its CRC text for the next
//                              DownloadIndex, empty texts included.
//   GetTotalInfo(size, count)  the total download size and the number of listed items (either
//                              pointer may be null); returns 0.
//   IsGroupChanged()           non-zero once UpdateFiles found that the server group changed;
//                              never reset.
template <class T>
concept UpdateChannel = std::derived_from<T, IUpdateChannel> &&
    requires(T& channel, const std::u16string& text, uint32_t* number) {
  { channel.GetTryNo() } -> std::convertible_to<int32_t>;
  { channel.GetChannelName() } -> std::convertible_to<std::u16string>;
  { channel.GetIndexName() } -> std::convertible_to<std::u16string>;
  channel.SetIndexInfo(text, text);
  { channel.GetTotalInfo(number, number) } -> std::convertible_to<int32_t>;
  { channel.IsGroupChanged() } -> std::convertible_to<int32_t>;
};
