// The log's printf-style formatter: the standard conversions agree with the C library's
// snprintf; the runtime's own ones (%ws, %S, %I64d, null strings) print as that runtime does.
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <string>

#include "log/log_format.h"
#include "win/crt_runtime.h"

namespace {

template <class... Args>
std::string Ours(const char* format, Args... args) {
  std::string out;
  FormatLogMessage(&out, format, args...);
  return out;
}

template <class... Args>
std::string Libc(const char* format, Args... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

TEST(LogFormat, IntegersAgreeWithSnprintf) {
  const char* const formats[] = {"%d",    "%i",     "%5d",  "%-5d|", "%05d",  "%+d", "% d",  "%.3d",
                                 "%8.3d", "%-+6d|", "%u",   "%x",    "%X",    "%#x", "%08x", "%02x",
                                 "%#o",   "%o",     "%.0d", "%*d",   "%-*d|", "%.*d"};
  const int values[] = {0, 1, -1, 42, 255, -12345, INT_MIN, INT_MAX};
  for (const char* f : formats) {
    for (int v : values) {
      if (std::string(f).find('*') != std::string::npos) {
        EXPECT_EQ(Ours(f, 7, v), Libc(f, 7, v)) << f << " " << v;
        EXPECT_EQ(Ours(f, -7, v), Libc(f, -7, v)) << f << " " << v;
      } else {
        EXPECT_EQ(Ours(f, v), Libc(f, v)) << f << " " << v;
      }
    }
  }
  EXPECT_EQ(Ours("%lld %llu %zu %hd %hhu", LLONG_MIN, ULLONG_MAX, size_t{7}, 70000, 300),
            Libc("%lld %llu %zu %hd %hhu", LLONG_MIN, ULLONG_MAX, size_t{7}, 70000, 300));
}

TEST(LogFormat, TextCharactersAndFloats) {
  const char* const formats[] = {"%s",   "%10s|", "%-10s|", "%.2s", "%5.1s|",
                                 "[%c]", "%3c|",  "%%",     "a%%b"};
  for (const char* f : formats) {
    if (std::string(f).find('c') != std::string::npos &&
        std::string(f).find('s') == std::string::npos)
      EXPECT_EQ(Ours(f, 'Q'), Libc(f, 'Q')) << f;
    else
      EXPECT_EQ(Ours(f, "rcomponent"), Libc(f, "rcomponent")) << f;
  }
  for (double v : {0.0, 1.5, -2.25, 1234567.891, 1e-5}) {
    for (const char* f : {"%f", "%.2f", "%10.3f|", "%e", "%g", "%.3g"})
      EXPECT_EQ(Ours(f, v), Libc(f, v)) << f << " " << v;
  }
}

TEST(LogFormat, TheRuntimesOwnConversions) {
  win::ResetRuntimeLocale();
  const char16_t* wide = u"Init";
  EXPECT_EQ(Ours("In RUpdate::%ws:%d", wide, 3), "In RUpdate::Init:3");
  EXPECT_EQ(Ours("%S|%ls|%8ws|%-6ws|%.2ws", wide, wide, wide, wide, wide),
            "Init|Init|    Init|Init  |In");
  EXPECT_EQ(
      Ours("%s %ws", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr)),
      "(null) (null)");
  EXPECT_EQ(Ours("%I64d %I64u %I32d %Id", -5LL, 18446744073709551615ULL, -7, ptrdiff_t{9}),
            "-5 18446744073709551615 -7 9");
  EXPECT_EQ(Ours("%wc%C%hs", int{u'x'}, int{u'y'}, "z"), "xyz");
  EXPECT_EQ(Ours("%n|%q|%", static_cast<int*>(nullptr)), "|%q|%");

  // After the writer's setlocale, wide text becomes code page 936.
  ASSERT_NE(win::setlocale(LC_ALL, "Chinese-simplified"), nullptr);
  EXPECT_EQ(Ours("[%ws]", u"\u7D22\u5F15"), "[\xCB\xF7\xD2\xFD]");
  win::ResetRuntimeLocale();
}

TEST(LogFormat, TimeStamp) {
  struct Case {
    win::SYSTEMTIME time;
    const char* text;
  } const cases[] = {
      {{2012, 3, 3, 7, 9, 5, 1, 42}, "2012-3-7 09:05:01 042  "},
      {{2024, 12, 2, 31, 23, 59, 59, 999}, "2024-12-31 23:59:59 999  "},
      {{2000, 1, 6, 1, 0, 0, 0, 0}, "2000-1-1 00:00:00 000  "},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendLogTimestamp(&out, c.time);
    EXPECT_EQ(out, std::string("x") + c.text);
  }
}

}  // namespace
