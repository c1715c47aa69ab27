// Text in the machine's ANSI code page (CP_ACP) and back: URLs, headers and proxy settings go
// out to the transfer library in it, the version-check answer comes back in it. Both work on
// any thread.
#pragma once

#include <string>
#include <string_view>

// The text in the ANSI code page; an empty text when it cannot be converted.
std::string WideToAnsi(std::u16string_view text);
// The ANSI text as UTF-16; an empty text when it cannot be converted.
std::u16string AnsiToWide(std::string_view text);
