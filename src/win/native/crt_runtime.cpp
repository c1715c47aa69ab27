// The C runtime's generator, locale and white space (msvcrt).
#include "win/native/sdk.h"

#include <clocale>
#include <cstdlib>
#include <cwctype>

namespace win {

void srand(unsigned int seed) { std::srand(seed); }
int rand() { return std::rand(); }
char* setlocale(int category, const char* locale) { return std::setlocale(category, locale); }

UINT RuntimeCodePage() { return ::___lc_codepage_func(); }

std::string RuntimeNarrowText(std::u16string_view text) {
  if (text.empty()) return "";
  UINT cp = RuntimeCodePage();
  if (cp == kCLocaleCodePage) {
    // The "C" locale converts characters up to U+00FF to that byte and others to '?'.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      char16_t c = text[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
          text[i + 1] <= 0xDFFF) {
        ++i;
      }
      out += c <= 0xFF ? static_cast<char>(c) : '?';
    }
    return out;
  }
  int chars = static_cast<int>(text.size());
  int n = ::WideCharToMultiByte(cp, 0, native::W(text.data()), chars, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(cp, 0, native::W(text.data()), chars, out.data(), n, nullptr, nullptr);
  return out;
}

void ResetRuntimeLocale() { std::setlocale(LC_ALL, "C"); }

int iswspace(char16_t c) { return std::iswspace(static_cast<wint_t>(c)) ? 1 : 0; }

}  // namespace win
