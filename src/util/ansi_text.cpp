#include "util/ansi_text.h"

#include "win/codepage.h"

std::string WideToAnsi(std::u16string_view text) {
  if (text.empty()) return std::string();
  int chars = static_cast<int>(text.size());
  int bytes =
      win::WideCharToMultiByte(win::CP_ACP, 0, text.data(), chars, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<size_t>(bytes), '\0');
  bytes = win::WideCharToMultiByte(win::CP_ACP, 0, text.data(), chars, out.data(), bytes, nullptr,
                                   nullptr);
  out.resize(bytes > 0 ? static_cast<size_t>(bytes) : 0);
  return out;
}

std::u16string AnsiToWide(std::string_view text) {
  if (text.empty()) return std::u16string();
  int bytes = static_cast<int>(text.size());
  int chars = win::MultiByteToWideChar(win::CP_ACP, 0, text.data(), bytes, nullptr, 0);
  if (chars <= 0) return std::u16string();
  std::u16string out(static_cast<size_t>(chars), u'\0');
  chars = win::MultiByteToWideChar(win::CP_ACP, 0, text.data(), bytes, out.data(), chars);
  out.resize(chars > 0 ? static_cast<size_t>(chars) : 0);
  return out;
}
