// The file a download writes into, shared by the download sinks.
#pragma once

#include <cstdint>
#include <string>

#include "win/base.h"
#include "win/holder.h"

// A target path and, between Open and Close, its open file. Open creates the folders of the
// path and the file anew (generic all access, shared for reading, normal attributes); Close
// cuts the file at the file pointer and closes it. Results are S_OK or a failure as an HRESULT
// (negative). Destroying it closes the file without cutting it. One thread.
class RTargetFile {
 public:
  RTargetFile() = default;
  RTargetFile(const RTargetFile&) = delete;
  RTargetFile& operator=(const RTargetFile&) = delete;

  void SetPath(const char16_t* path) { m_path = path ? path : u""; }
  const std::u16string& Path() const { return m_path; }

  // Closes a file still held first. E_FAIL when a folder cannot be made.
  int32_t Open();
  // Closes a file still held first, then opens the existing file to add to it: S_OK when it
  // holds exactly size bytes, the file pointer then at its end; else a failure, and no file is
  // held.
  int32_t OpenToExtend(uint64_t size);
  int32_t Seek(int64_t position);
  // Fails without an open file.
  int32_t Write(const void* data, uint32_t size);
  // S_OK, also without an open file.
  int32_t Close();

 private:
  win::HANDLE Create() const;

  std::u16string m_path;
  win::ScopedHandle m_file;
  bool m_moved = false;  // Seek was called since Open
};
