// The download object's own file sink.
#pragma once

#include <cstdint>
#include <string>

#include "net/target_file.h"
#include "rcomponent.h"

// IRWebFileEx on a file of the machine (see RTargetFile): the download object points it at the
// target path of each DownloadToFile. One thread.
class CDownloadFile : public IRWebFileEx {
 public:
  CDownloadFile() = default;
  CDownloadFile(const CDownloadFile&) = delete;
  CDownloadFile& operator=(const CDownloadFile&) = delete;

  // S_OK; E_FAIL when a folder of the path cannot be made; the creation's failure otherwise.
  int32_t RC_CALL Open() override { return m_file.Open(); }
  int32_t RC_CALL Seek(int64_t position) override { return m_file.Seek(position); }
  // S_OK or a negative failure, also without an open file.
  int32_t RC_CALL Write(const void* data, uint32_t size) override { return m_file.Write(data, size); }
  int32_t RC_CALL Close() override { return m_file.Close(); }
  int32_t RC_CALL Progress(double) override { return 0; }

  void SetTargetPath(const char16_t* path) { m_file.SetPath(path); }
  const std::u16string& TargetPath() const { return m_file.Path(); }

 protected:
  ~CDownloadFile() = default;

 private:
  RTargetFile m_file;
};
