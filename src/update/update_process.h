// The progress sink of an update channel, and the events the update object makes of it.
//
// A channel calls its sink on the thread that runs DownloadFiles, UpdateFiles or
// DownloadAndUpdateFile: around each item it downloads (OnDownloadBegin, progress,
// OnDownloadEnd) and each item it replaces (OnUpdateBegin, progress, OnUpdateEnd). A non-zero
// answer of any call cancels the channel, so its running operation ends with -1 at the next
// check of the cancel state. The sink is not owned by the channel and is not reference
// counted: its owner keeps it alive while the channel can call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// The names of the events the update object passes to the host's callback, one per sink
// operation 1 to 4 (progress is not passed on).
inline constexpr const char16_t* kDownloadFileBeginEvent = u"DownloadFileBegin";
inline constexpr const char16_t* kDownloadFileEndEvent = u"DownloadFileEnd";
inline constexpr const char16_t* kUpdateFileBeginEvent = u"UpdateFileBegin";
inline constexpr const char16_t* kUpdateFileEndEvent = u"UpdateFileEnd";

// The argument texts of those events. The file name is put in as it is (no escaping) and the
// number in decimal:
//   DownloadFileBegin  filename="<name>"&size="<size>"
//   DownloadFileEnd    filename="<name>"&result="<result>"
//   UpdateFileBegin    filename="<name>"
//   UpdateFileEnd      filename="<name>"&result="<result>"
inline std::u16string DecimalText(int32_t number) {
  const std::string digits = std::to_string(number);
  return std::u16string(digits.begin(), digits.end());
}
inline std::u16string FileNameArgument(std::u16string_view fileName) {
  std::u16string text = u"filename=\"";
  text.append(fileName);
  text += u'"';
  return text;
}
inline std::u16string FileNumberArgument(std::u16string_view fileName, std::u16string_view key,
                                         int32_t number) {
  std::u16string text = FileNameArgument(fileName);
  text += u'&';
  text.append(key);
  text += u"=\"";
  text += DecimalText(number);
  text += u'"';
  return text;
}
inline std::u16string DownloadFileBeginArgument(std::u16string_view fileName, int32_t size) {
  return FileNumberArgument(fileName, u"size", size);
}
inline std::u16string DownloadFileEndArgument(std::u16string_view fileName, int32_t result) {
  return FileNumberArgument(fileName, u"result", result);
}
inline std::u16string UpdateFileBeginArgument(std::u16string_view fileName) {
  return FileNameArgument(fileName);
}
inline std::u16string UpdateFileEndArgument(std::u16string_view fileName, int32_t result) {
  return FileNumberArgument(fileName, u"result", result);
}
