// Text conversions of the tests: the UTF-8 of the test's own strings to and from the UTF-16
// that the library's interfaces take and give.
#pragma once

#include <string>

#include "win/text.h"

namespace rctest {

inline std::u16string Wide(const std::string& utf8) { return win::Utf8ToUtf16(utf8); }
inline std::string Narrow(const std::u16string& text) { return win::Utf16ToUtf8(text); }

}  // namespace rctest
