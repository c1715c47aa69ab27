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

void ResetRuntimeLocale() { std::setlocale(LC_ALL, "C"); }

int iswspace(char16_t c) { return std::iswspace(static_cast<wint_t>(c)) ? 1 : 0; }

}  // namespace win
