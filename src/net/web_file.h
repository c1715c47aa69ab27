// The file sink of one download of the download helper.
#pragma once

#include <cstdint>

#include "net/target_file.h"
#include "win/base.h"

// Receives the progress of a CPlumaWebFile: amounts in bytes; a non-zero answer aborts.
class IPlumaProgress {
 public:
  virtual int32_t OnProgress(double total, double downloaded) = 0;

 protected:
  ~IPlumaProgress() = default;
};

// The operations of a download's file sink, in slot order.
class IPlumaWebFile {
 public:
  // Creates the folders of the target path and the file itself, anew: S_OK, E_FAIL when a
  // folder cannot be made, or the failure of the creation as an HRESULT.
  virtual int32_t Open() = 0;
  // Moves the file pointer to an absolute position.
  virtual int32_t Seek(int64_t position) = 0;
  // Writes the bytes at the file pointer: S_OK or a negative failure (also without a file).
  virtual int32_t Write(const void* data, uint32_t size) = 0;
  // Cuts the file at the file pointer and closes it.
  virtual int32_t Close() = 0;
  // Hands the amounts to the progress receiver; 0 without one.
  virtual int32_t Progress(double total, double downloaded) = 0;
  virtual ~IPlumaWebFile() = default;
};

// IPlumaWebFile on a file of the machine (see RTargetFile), with the cancel event of the
// download (not owned; may be null) and an optional progress receiver (not owned). Owned by the
// download that uses it; one thread. Destroying it closes the file.
class CPlumaWebFile : public IPlumaWebFile {
 public:
  CPlumaWebFile(const char16_t* path, win::HANDLE cancelEvent);

  int32_t Open() override { return m_file.Open(); }
  // Opens the file a download left, to continue it (see RTargetFile::OpenToExtend).
  int32_t OpenToExtend(uint64_t size) { return m_file.OpenToExtend(size); }
  int32_t Seek(int64_t position) override { return m_file.Seek(position); }
  int32_t Write(const void* data, uint32_t size) override { return m_file.Write(data, size); }
  int32_t Close() override { return m_file.Close(); }
  int32_t Progress(double total, double downloaded) override;

  // True when the cancel event is given and signalled.
  bool IsCancelled() const;
  void SetProgress(IPlumaProgress* receiver) { m_progress = receiver; }

 private:
  win::HANDLE m_cancelEvent;
  RTargetFile m_file;
  IPlumaProgress* m_progress = nullptr;
};
