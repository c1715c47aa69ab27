// The download object's own file sink.
#pragma once

#include <cstdint>
#include <string>

#include "net/target_file.h"
#include "rcomponent.h"

// IRWebFileEx on a file of the machine (see RTargetFile): the download object points it at the
// target path of each DownloadToFile. The file is made at the first Write after Open, not at
// Open, so a transfer that ends before its first byte leaves whatever was at the path as it
// was; Created tells whether this round made it. One thread.
class CDownloadFile : public IRWebFileEx {
 public:
  CDownloadFile() = default;
  CDownloadFile(const CDownloadFile&) = delete;
  CDownloadFile& operator=(const CDownloadFile&) = delete;

  // Closes a file still held and starts a round: S_OK.
  int32_t RC_CALL Open() override {
    m_file.Close();
    m_pending = true;
    m_created = false;
    return win::S_OK;
  }
  int32_t RC_CALL Seek(int64_t position) override { return m_file.Seek(position); }
  // Makes the file first in a round (its folders as needed): E_FAIL when a folder of the path
  // cannot be made, the creation's failure otherwise. S_OK or a negative failure, also without
  // an open file.
  int32_t RC_CALL Write(const void* data, uint32_t size) override {
    if (m_pending) {
      m_pending = false;
      int32_t made = m_file.Open();
      if (made != win::S_OK) return made;
      m_created = true;
    }
    return m_file.Write(data, size);
  }
  int32_t RC_CALL Close() override {
    m_pending = false;
    return m_file.Close();
  }
  int32_t RC_CALL Progress(double) override { return 0; }

  void SetTargetPath(const char16_t* path) { m_file.SetPath(path); }
  const std::u16string& TargetPath() const { return m_file.Path(); }
  // True when the last round made the file.
  bool Created() const { return m_created; }
  // Makes the file empty, replacing an existing one: S_OK or the failure of Open.
  int32_t CreateEmpty() {
    int32_t made = m_file.Open();
    m_file.Close();
    if (made == win::S_OK) m_created = true;
    return made;
  }

 protected:
  ~CDownloadFile() = default;

 private:
  RTargetFile m_file;
  bool m_pending = false;
  bool m_created = false;
};
