// FormatMessageW over the system's message table: the documented English text of each Win32
// error code the layer sets, as Windows' own table words it.
#pragma once

#include <cstdarg>

#include "win/base.h"

namespace win {

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

constexpr DWORD LANG_NEUTRAL = 0x00;
constexpr DWORD LANG_ENGLISH = 0x09;
constexpr DWORD SUBLANG_DEFAULT = 0x01;
constexpr DWORD MAKELANGID(DWORD primary, DWORD sub) { return (sub << 10) | primary; }

constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

// With FORMAT_MESSAGE_FROM_SYSTEM (alone or with FROM_HMODULE and a null source), stores the
// text of messageId followed by "\r\n" and a terminating null, and returns its length without
// the null. FORMAT_MESSAGE_MAX_WIDTH_MASK drops the line break. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is an LPWSTR* that receives a LocalAlloc'd text of at
// least size characters (release it with LocalFree); else the text goes into buffer, which
// holds size characters. The language is 0, neutral or English.
// Failures return 0 with the last error: ERROR_MR_MID_NOT_FOUND for a code the table does not
// hold, ERROR_RESOURCE_LANG_NOT_FOUND for another language, ERROR_INSUFFICIENT_BUFFER when the
// text and its null do not fit, ERROR_NOT_ENOUGH_MEMORY when allocating fails, and
// ERROR_INVALID_PARAMETER for a null buffer, another message source (strings and modules), a
// line width other than 0 or the mask, or a text with inserts ("%1") without
// FORMAT_MESSAGE_IGNORE_INSERTS (inserts are kept as they are, never expanded).
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, va_list* arguments);

}  // namespace win
