#include "update/channel_file.h"

#include <string>

#include "update/vrs_info.h"
#include "util/exception_barrier.h"

int32_t RChannelFile::Init(const char16_t* channel, const char16_t* /*ignored*/) noexcept {
  return ExceptionBarrier(RC_CHANNEL_FAILED, [&] { return m_update.Init(channel, nullptr); });
}

int32_t RChannelFile::CheckUpdate() noexcept {
  return ExceptionBarrier(RC_CHANNEL_FAILED, [this] {
    // The settings the channel's Init read; a check without Init reads the machine's now.
    const RUpdateSettings& read = m_update.Settings();
    RVrsInfo vrs(m_update.GetTryNo(), read.Loaded() ? read : RUpdateSettings::Load());
    if (vrs.VerRequest() == kVrsOk) {
      // Texts the answer does not hold are handed on empty: the index is then fetched under the
      // channel's own name.
      std::u16string indexName;
      std::u16string crc;
      HandOnIndexInfo(vrs, m_update, &indexName, &crc);
    }
    const int32_t result = m_update.DownloadIndex();
    if (result != 0) return result;
    return m_update.ParseIndex();
  });
}

int32_t RChannelFile::DownloadAndUpdateFile(const char16_t* item,
                                            const char16_t* destination) noexcept {
  return ExceptionBarrier(RC_CHANNEL_FAILED,
                          [&] { return m_update.DownloadAndUpdateFile(item, destination); });
}

int32_t RChannelFile::Cancel() noexcept {
  ExceptionBarrier(RC_CHANNEL_FAILED, [this] { return m_update.Cancel(); });
  return 0;
}

int32_t RChannelFile::DownloadFiles() noexcept {
  return ExceptionBarrier(RC_CHANNEL_DOWNLOAD_FAILED, [this] { return m_update.DownloadFiles(); });
}

int32_t RChannelFile::UpdateFiles() noexcept {
  return ExceptionBarrier(RC_CHANNEL_FAILED, [this] { return m_update.UpdateFiles(); });
}
