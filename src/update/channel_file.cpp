#include "update/channel_file.h"

#include <cstring>
#include <string>

#include "update/vrs_info.h"

RcResult RChannelFile::QueryInterface(const GUID& iid, void** out) {
  if (!out) return RC_E_INVALIDARG;
  *out = nullptr;
  if (std::memcmp(&iid, &IID_IUnknown, sizeof(GUID)) != 0 &&
      std::memcmp(&iid, &IID_IRChannelFile, sizeof(GUID)) != 0) {
    return RC_E_NOINTERFACE;
  }
  *out = static_cast<IRChannelFile*>(this);
  AddRef();
  return RC_S_OK;
}

RcCount RChannelFile::AddRef() { return static_cast<uint32_t>(++m_refs); }

RcCount RChannelFile::Release() {
  if (--m_refs == 0) {
    delete this;
    return 0;
  }
  return static_cast<uint32_t>(m_refs);
}

int32_t RChannelFile::Init(const char16_t* channel, const char16_t* /*ignored*/) {
  return m_update.Init(channel, nullptr);
}

int32_t RChannelFile::CheckUpdate() {
  RVrsInfo vrs(m_update.GetTryNo());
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
}

int32_t RChannelFile::DownloadAndUpdateFile(const char16_t* item, const char16_t* destination) {
  return m_update.DownloadAndUpdateFile(item, destination);
}

int32_t RChannelFile::Cancel() {
  m_update.Cancel();
  return 0;
}

int32_t RChannelFile::DownloadFiles() { return m_update.DownloadFiles(); }

int32_t RChannelFile::UpdateFiles() { return m_update.UpdateFiles(); }
