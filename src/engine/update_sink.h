// IRUpdateProcess: the progress sink an update channel reports to.
//
// A channel calls its sink on the thread that runs DownloadFiles, UpdateFiles or
// DownloadAndUpdateFile: around each item it downloads (OnDownloadBegin, progress,
// OnDownloadEnd) and each item it replaces (OnUpdateBegin, progress, OnUpdateEnd). A non-zero
// answer of any call cancels the channel, so its running operation ends with -1 at the next
// check of the cancel state. The sink is not owned by the channel and is not reference
// counted: its owner keeps it alive while the channel can call it.
#pragma once

#include <cstdint>

class IRUpdateProcess {
 public:
  // The overall percentage of the running operation (0 to 100).
  virtual int32_t OnProgress(int32_t percent) = 0;
  // Before an item is downloaded: its file name as the index lists it and the size of its
  // compressed download.
  virtual int32_t OnDownloadBegin(const char16_t* fileName, int32_t size) = 0;
  // After the download: 0 or the download's failure code.
  virtual int32_t OnDownloadEnd(const char16_t* fileName, int32_t result) = 0;
  // Before an item replaces the installed file.
  virtual int32_t OnUpdateBegin(const char16_t* fileName) = 0;
  // After the replacement: 0 or its failure code.
  virtual int32_t OnUpdateEnd(const char16_t* fileName, int32_t result) = 0;

 protected:
  ~IRUpdateProcess() = default;
};
