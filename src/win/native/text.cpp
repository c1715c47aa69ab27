// UTF-8 / UTF-16 conversion and case folding, by the machine's own tables.
#include "win/native/sdk.h"

namespace win {

std::string Utf16ToUtf8(std::u16string_view text) {
  if (text.empty()) return {};
  int chars = static_cast<int>(text.size());
  // Lone surrogates become U+FFFD, as the layer's contract says.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, native::W(text.data()), chars, nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, native::W(text.data()), chars, out.data(), n, nullptr,
                          nullptr);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  if (text.empty()) return {};
  int bytes = static_cast<int>(text.size());
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
  std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, native::W(out.data()), n);
  return out;
}

size_t WStrLen(LPCWSTR text) { return text ? ::lstrlenW(native::W(text)) : 0; }

char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  wchar_t up = 0;
  if (::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, reinterpret_cast<const wchar_t*>(&c), 1,
                     &up, 1) != 1) {
    return c;
  }
  return static_cast<char16_t>(up);
}

}  // namespace win
