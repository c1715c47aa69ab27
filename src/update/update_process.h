// The events the update object makes of its channels' progress sink (engine/update_sink.h)
// for the host's callback, and their argument texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/update_sink.h"
#include "util/decimal_text.h"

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
