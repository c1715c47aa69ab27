// The parts of the Windows C runtime the system relies on: its random-number generator, its
// locale (which decides the code page of narrow log text) and its wide-character classes.
//
// Locale categories are the host's LC_ALL, LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_NUMERIC and
// LC_TIME macros (<clocale>); win::setlocale keeps the runtime locale of this layer only and
// never changes the host C library's locale. Every function is thread-safe.
#pragma once

#include <clocale>
#include <string>
#include <string_view>

#include "win/base.h"

namespace win {

// The runtime's generator: state = state * 214013 + 2531011, each rand() returning
// (state >> 16) & 0x7FFF. The state is per thread and starts at 1 on every thread, so a thread
// that never calls srand draws 41, 18467, 6334, 26500, 19169, ...
constexpr int kRuntimeRandMax = 0x7FFF;  // the runtime's RAND_MAX (the host macro may differ)
void srand(unsigned int seed);
int rand();

// setlocale: sets (locale not null) or queries (null) one category or all. Accepts "C", "" (the
// machine's default locale, chosen by its ANSI code page), the runtime's language names and
// abbreviations ("Chinese-simplified", "chs", "Chinese", "English", "american", "Japanese",
// "Korean", "Chinese-traditional", "German", "Russian"...), "Language_Country" and an optional
// ".codepage" (".936", ".ACP"), and the texts it returns. Returns the new locale text as the
// runtime writes it ("C", "Chinese (Simplified)_China.936" on a machine of Windows 8 and later,
// "Chinese (Simplified)_People's Republic of China.936" before), or for LC_ALL with differing
// categories "LC_COLLATE=...;LC_CTYPE=...;LC_MONETARY=...;LC_NUMERIC=...;LC_TIME=...". Null,
// leaving the locale as it was, for an unknown name or category. The text stays valid for the
// life of the process.
char* setlocale(int category, const char* locale);

// The code page of the runtime locale's LC_CTYPE category; kCLocaleCodePage in the "C" locale.
constexpr UINT kCLocaleCodePage = 0;
UINT RuntimeCodePage();
// Wide text as the runtime converts it for "%ws": in the runtime code page (a character it
// cannot represent becomes '?'); in the "C" locale characters up to U+00FF become that byte
// and others '?'.
std::string RuntimeNarrowText(std::u16string_view text);
// Restores the "C" locale in every category (tests).
void ResetRuntimeLocale();

// Windows' white space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. Non-zero when c is one of them.
int iswspace(char16_t c);

}  // namespace win
