// UTF-8 / UTF-16 conversion for the layer itself and the tools: host paths, the registry
// store and command lines. Code-page conversions of the system go through
// MultiByteToWideChar / WideCharToMultiByte instead.
#pragma once

#include <string>
#include <string_view>

#include "win/base.h"

namespace win {

// Invalid sequences become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Length of a null-terminated wide string; 0 for null.
size_t WStrLen(LPCWSTR text);

// Simple case folding used for case-insensitive names (ASCII, Latin-1, Greek, Cyrillic and the
// other one-to-one mappings of the Basic Multilingual Plane that towupper knows).
char16_t FoldCase(char16_t c);
std::u16string FoldCase(std::u16string_view text);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace win
