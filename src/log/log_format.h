// The log's line formatting: printf-style messages with the Windows C runtime's conversions
// and the local-time stamp that starts every line.
#pragma once

#include <cstdarg>
#include <string>

#include "win/sync.h"

// Appends to *out the text that format and args make, as the C runtime's printf does.
// Conversions: d i u o x X c s p e E f F g G a A and %%, with the flags - + space # 0, a width
// and a precision (digits or *), and the sizes hh h l ll j z t L I I32 I64. Narrow text: %s,
// %hs (const char*; null prints "(null)"), %c, %hc. Wide text, converted to the runtime
// locale's code page (win::RuntimeNarrowText): %ws, %ls, %S (const char16_t*) and %wc, %lc,
// %C (a char16_t). %n writes nothing (its argument is skipped). An unknown conversion is
// copied as it stands. Never fails.
void FormatLogMessageV(std::string* out, const char* format, va_list args);
void FormatLogMessage(std::string* out, const char* format, ...);

// Appends the stamp "%d-%d-%d %02d:%02d:%02d %03d  " of time: year, month and day without
// padding, hour, minute and second in two digits, milliseconds in three, then two spaces.
void AppendLogTimestamp(std::string* out, const win::SYSTEMTIME& time);
