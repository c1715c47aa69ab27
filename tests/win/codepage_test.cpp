// Code-page conversions: known bytes per code page, Windows' buffer rules, invalid input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_prefix.h"
#include "win/codepage.h"
#include "win/emu/prefix.h"
#include "win/sync.h"

namespace {

using namespace win;

// Whole conversions through the size query, as callers do them.
std::string Narrow(UINT cp, std::u16string_view text, LPCSTR defaultChar = nullptr,
                   BOOL* usedDefault = nullptr) {
  int n = WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              defaultChar, usedDefault);
  std::string out(static_cast<size_t>(n), '\0');
  if (n)
    WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        defaultChar, usedDefault);
  return out;
}

std::u16string Wide(UINT cp, std::string_view bytes, DWORD flags = 0) {
  int n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  if (n)
    MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

class CodePageTest : public rctest::PrefixTest {};

TEST_F(CodePageTest, KnownBytesRoundTripPerCodePage) {
  struct Case {
    UINT cp;
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {936, u"中文", "\xD6\xD0\xCE\xC4"},
      {936, u"更新 rmobile: 下载完成",
       "\xB8\xFC\xD0\xC2 rmobile: \xCF\xC2\xD4\xD8\xCD\xEA\xB3\xC9"},
      {936, u"€", "\x80"},
      {CP_UTF8, u"é中\U0001F600", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {1252, u"café €", "caf\xE9 \x80"},
      {1252, u"\u0081\u008D\u009D", "\x81\x8D\x9D"},  // bytes 1252 leaves unassigned
      {437, u"é░", "\x82\xB0"},
      {932, u"日本", "\x93\xFA\x96\x7B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Narrow(c.cp, c.text), c.bytes) << c.cp;
    EXPECT_EQ(Wide(c.cp, c.bytes), c.text) << c.cp;
  }
}

TEST_F(CodePageTest, AnsiCodePageFollowsTheMachine) {
  EXPECT_EQ(GetACP(), 936u);
  EXPECT_EQ(Narrow(CP_ACP, u"中"), "\xD6\xD0");
  MachineFacts facts = Facts();
  facts.ansiCodePage = 1252;
  ASSERT_TRUE(SetFacts(facts));
  EXPECT_EQ(GetACP(), 1252u);
  BOOL used = FALSE;
  EXPECT_EQ(Narrow(CP_ACP, u"é中", nullptr, &used), "\xE9?");
  EXPECT_TRUE(used);
}

TEST_F(CodePageTest, BufferRules) {
  const char* gbk = "\xD6\xD0\xCE\xC4";  // two characters
  char16_t wbuf[8];
  struct Case {
    const char* what;
    UINT cp;
    DWORD flags;
    const char* src;
    int srcBytes;
    char16_t* dst;
    int dstChars;
    int result;
    DWORD error;
  } cases[] = {
      {"-1 counts the terminator", 936, 0, gbk, -1, nullptr, 0, 3, ERROR_SUCCESS},
      {"size query", 936, 0, gbk, 4, nullptr, 0, 2, ERROR_SUCCESS},
      {"exact buffer", 936, 0, gbk, 4, wbuf, 2, 2, ERROR_SUCCESS},
      {"short buffer", 936, 0, gbk, 4, wbuf, 1, 0, ERROR_INSUFFICIENT_BUFFER},
      {"terminator does not fit", 936, 0, gbk, -1, wbuf, 2, 0, ERROR_INSUFFICIENT_BUFFER},
      {"zero source length", 936, 0, gbk, 0, wbuf, 8, 0, ERROR_INVALID_PARAMETER},
      {"null source", 936, 0, nullptr, 4, wbuf, 8, 0, ERROR_INVALID_PARAMETER},
      {"null buffer with a size", 936, 0, gbk, 4, nullptr, 8, 0, ERROR_INVALID_PARAMETER},
      {"unknown code page", 12345, 0, gbk, 4, wbuf, 8, 0, ERROR_INVALID_PARAMETER},
      {"UTF-8 takes no other flag", CP_UTF8, MB_PRECOMPOSED, "a", 1, wbuf, 8, 0,
       ERROR_INVALID_FLAGS},
  };
  for (const Case& c : cases) {
    SetLastError(12345);
    EXPECT_EQ(MultiByteToWideChar(c.cp, c.flags, c.src, c.srcBytes, c.dst, c.dstChars), c.result)
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }

  char nbuf[8];
  EXPECT_EQ(WideCharToMultiByte(936, 0, u"中文", -1, nullptr, 0, nullptr, nullptr), 5);
  EXPECT_EQ(WideCharToMultiByte(936, 0, u"中文", -1, nbuf, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(WideCharToMultiByte(936, 0, u"中文", -1, nbuf, 5, nullptr, nullptr), 5);
  EXPECT_STREQ(nbuf, gbk);
  BOOL used = FALSE;
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nbuf, 8, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);  // UTF-8 has no default character
}

TEST_F(CodePageTest, InvalidInput) {
  struct Case {
    UINT cp;
    std::string bytes;
    std::u16string lenient;  // without MB_ERR_INVALID_CHARS
  } cases[] = {
      {CP_UTF8, "\xC3", u"\uFFFD"},
      {CP_UTF8, "a\xE2\x82z", u"a\uFFFDz"},              // one replacement per broken sequence
      {CP_UTF8, "\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
      {CP_UTF8, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {CP_UTF8, "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {936, "\xD6\xD0\x81", u"中?"},                               // lead byte without its trail
      {936, "\xFF", u"?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Wide(c.cp, c.bytes), c.lenient) << c.cp << " " << c.bytes.size();
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(c.cp, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                  static_cast<int>(c.bytes.size()), nullptr, 0),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }

  // Characters a code page lacks take the default character and say so.
  BOOL used = FALSE;
  EXPECT_EQ(Narrow(1252, u"a中b", "#", &used), "a#b");
  EXPECT_TRUE(used);
  EXPECT_EQ(Narrow(936, u"中", nullptr, &used), "\xD6\xD0");
  EXPECT_FALSE(used);
  EXPECT_EQ(Narrow(1252, u"\U0001F600"), "?");  // a surrogate pair is one character
  std::u16string lone = u"a";
  lone += static_cast<char16_t>(0xD800);
  EXPECT_EQ(Narrow(CP_UTF8, lone), "a\xEF\xBF\xBD");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 2, nullptr, 0, nullptr,
                                nullptr),
            0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

DWORD ConvertManyTimes(LPVOID failures) {
  for (int i = 0; i < 2000; ++i) {
    UINT cp = i % 2 ? 936 : 1252;
    std::u16string text = cp == 936 ? u"中文" : u"café";
    if (Wide(cp, Narrow(cp, text)) != text) InterlockedIncrement(static_cast<LONG*>(failures));
  }
  return 0;
}

TEST_F(CodePageTest, ConversionsFromManyThreadsAtOnce) {
  LONG failures = 0;
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i)
    threads.push_back(CreateThread(nullptr, 0, ConvertManyTimes, &failures, 0, nullptr));
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
