// Lower-casing of the names the library compares without regard to case (INI sections and keys,
// the named-file MD5 text, HTTP methods, server-list names): the letters A-Z become a-z, every
// other code unit stays.
#pragma once

#include <string>

inline char16_t AsciiLower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

inline void AsciiLowerInPlace(std::u16string* text) {
  for (char16_t& c : *text) c = AsciiLower(c);
}
