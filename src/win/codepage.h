// Code-page conversions between narrow text and UTF-16.
//
// CP_ACP is the machine's ANSI code page (936 on a Simplified Chinese machine); CP_UTF8 and the
// machine's other code pages (936, 1252, 437, 932, 949, 950, 125x, 850...) are known by number.
// Both functions are thread-safe.
#pragma once

#include "win/base.h"

namespace win {

using LPBOOL = BOOL*;

constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// The ANSI code page of the machine.
UINT GetACP();

// MultiByteToWideChar: converts srcBytes bytes of src (-1: up to and including its
// terminating zero, which is then converted too) to UTF-16 in dst. With dstChars 0 nothing
// is written and the result is the number of characters needed. Returns the characters
// written (or needed), or 0 with the last error set:
//   ERROR_INVALID_PARAMETER       null src, srcBytes 0 or below -1, dst null with dstChars
//                                 non-zero, dst overlapping src, or an unknown code page;
//   ERROR_INVALID_FLAGS           flags the code page does not take (CP_UTF8: only
//                                 MB_ERR_INVALID_CHARS);
//   ERROR_INSUFFICIENT_BUFFER     dstChars is too small (dst then holds what fitted);
//   ERROR_NO_UNICODE_TRANSLATION  with MB_ERR_INVALID_CHARS, src holds a byte sequence that
//                                 is not valid in the code page.
// Without MB_ERR_INVALID_CHARS an invalid UTF-8 sequence becomes U+FFFD, and a byte sequence
// of another code page that has no character becomes '?', the code pages' default character
// (the unassigned bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D of 1252 map to the C1 controls of
// the same value, as Windows maps them).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst,
                        int dstChars);

// WideCharToMultiByte: converts srcChars UTF-16 units of src (-1: up to and including its
// terminator) to narrow text in dst; dstBytes 0 asks for the size. A character the code page
// cannot represent becomes defaultChar (its first character; null: '?') and sets
// *usedDefaultChar; there is no best-fit mapping to look-alike characters. For CP_UTF8 an
// unpaired surrogate becomes U+FFFD (EF BF BD), and defaultChar and usedDefaultChar must be
// null. Returns the bytes written (or needed) or 0 with the last error set:
// ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS, ERROR_INSUFFICIENT_BUFFER as above, and
// ERROR_NO_UNICODE_TRANSLATION for an unpaired surrogate with WC_ERR_INVALID_CHARS (CP_UTF8).
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst,
                        int dstBytes, LPCSTR defaultChar, LPBOOL usedDefaultChar);

}  // namespace win
