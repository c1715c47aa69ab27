// Text helpers both backends share: they are written over the layer's own calls (FoldCase of one
// character, RuntimeCodePage, WideCharToMultiByte), which each backend provides.
#include "win/codepage.h"
#include "win/crt_runtime.h"
#include "win/text.h"

namespace win {

std::u16string FoldCase(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = FoldCase(c);
  return out;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

std::string RuntimeNarrowText(std::u16string_view text) {
  if (text.empty()) return "";
  UINT cp = RuntimeCodePage();
  if (cp == kCLocaleCodePage) {
    // The "C" locale converts characters up to U+00FF to that byte and others (a surrogate pair
    // as one) to '?'.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      char16_t c = text[i];
      bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                  text[i + 1] <= 0xDFFF;
      if (pair) ++i;
      out += c <= 0xFF ? static_cast<char>(c) : '?';
    }
    return out;
  }
  int n = WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
  }
  return out;
}

}  // namespace win
