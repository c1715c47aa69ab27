// The C runtime's generator, locale and white space, and the COM task allocator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/temp_prefix.h"
#include "win/crt_runtime.h"
#include "win/emu/com.h"
#include "win/sync.h"

namespace {

using namespace win;

DWORD FirstDrawOfAFreshThread(LPVOID) { return static_cast<DWORD>(win::rand()); }

TEST(Rand, RuntimeSequenceFromSeedOneAndOnEveryNewThread) {
  win::srand(1);
  const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
  for (int value : expected) EXPECT_EQ(win::rand(), value);

  win::srand(7);  // another thread's state is its own, seeded 1
  HANDLE t = CreateThread(nullptr, 0, FirstDrawOfAFreshThread, nullptr, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  DWORD first = 0;
  GetExitCodeThread(t, &first);
  CloseHandle(t);
  EXPECT_EQ(first, 41u);
  for (int i = 0; i < 1000; ++i) {
    int v = win::rand();
    ASSERT_TRUE(v >= 0 && v <= kRuntimeRandMax);
  }
}

TEST(Locale, NamesTheRuntimeAcceptsAndTheTextItReturns) {
  rctest::TempPrefix prefix;  // Windows 10, ANSI code page 936
  struct Case {
    const char* name;
    const char* text;  // null: refused
    UINT codePage;
  } cases[] = {
      {"Chinese-simplified", "Chinese (Simplified)_China.936", 936},
      {"chs", "Chinese (Simplified)_China.936", 936},
      {"Chinese (Simplified)_China.936", "Chinese (Simplified)_China.936", 936},
      {"C", "C", kCLocaleCodePage},
      {"English", "English_United States.1252", 1252},
      {"american", "English_United States.1252", 1252},
      {"", "Chinese (Simplified)_China.936", 936},  // the machine's default
      {".1252", "Chinese (Simplified)_China.1252", 1252},
      {"Japanese", "Japanese_Japan.932", 932},
      {"Klingon", nullptr, 0},
      {"English.99999", nullptr, 0},
  };
  for (const Case& c : cases) {
    ResetRuntimeLocale();
    win::setlocale(LC_ALL, "Russian");
    const char* got = win::setlocale(LC_ALL, c.name);
    if (!c.text) {
      EXPECT_EQ(got, nullptr) << c.name;
      EXPECT_STREQ(win::setlocale(LC_ALL, nullptr), "Russian_Russia.1251")
          << "unchanged after " << c.name;
      continue;
    }
    EXPECT_STREQ(got, c.text) << c.name;
    EXPECT_EQ(RuntimeCodePage(), c.codePage) << c.name;
  }
  ResetRuntimeLocale();
}

TEST(Locale, CountryNameOfOlderWindows) {
  rctest::TempPrefix prefix(rctest::MachineOf("6.1"));
  EXPECT_STREQ(win::setlocale(LC_ALL, "Chinese-simplified"),
               "Chinese (Simplified)_People's Republic of China.936");
  ResetRuntimeLocale();
}

TEST(Locale, CategoriesAndTheCompositeText) {
  rctest::TempPrefix prefix;
  win::setlocale(LC_ALL, "Chinese-simplified");
  EXPECT_STREQ(win::setlocale(LC_NUMERIC, "C"), "C");
  std::string all = win::setlocale(LC_ALL, nullptr);
  EXPECT_EQ(all,
            "LC_COLLATE=Chinese (Simplified)_China.936;LC_CTYPE=Chinese (Simplified)_China.936;"
            "LC_MONETARY=Chinese (Simplified)_China.936;LC_NUMERIC=C;"
            "LC_TIME=Chinese (Simplified)_China.936");
  EXPECT_EQ(RuntimeCodePage(), 936u);  // the code page is LC_CTYPE's
  win::setlocale(LC_ALL, "C");
  EXPECT_STREQ(win::setlocale(LC_ALL, all.c_str()), all.c_str());  // a saved text restores
  EXPECT_EQ(win::setlocale(LC_MESSAGES, "C"), nullptr);
  ResetRuntimeLocale();
}

TEST(Locale, WideArgumentsInTheRuntimeCodePage) {
  rctest::TempPrefix prefix;
  ResetRuntimeLocale();
  EXPECT_EQ(RuntimeNarrowText(u"é中"), "\xE9?");  // the C locale: one byte up to U+00FF
  win::setlocale(LC_ALL, "Chinese-simplified");
  EXPECT_EQ(RuntimeNarrowText(u"中文 ok"), "\xD6\xD0\xCE\xC4 ok");
  win::setlocale(LC_ALL, "English");
  EXPECT_EQ(RuntimeNarrowText(u"café中"), "caf\xE9?");
  ResetRuntimeLocale();
}

TEST(WhiteSpace, WindowsClasses) {
  for (char16_t c : {u'\t', u'\n', u'\v', u'\f', u'\r', u' ', u'\u0085', u'\u00A0', u'\u2000',
                     u'\u200A', u'\u2028', u'\u3000'}) {
    EXPECT_TRUE(win::iswspace(c)) << static_cast<int>(c);
  }
  for (char16_t c : {u'a', u'\0', u'\x1F', u'\x7F', u'\u200B', u'\uFEFF', u'中', u'\u00A1'}) {
    EXPECT_FALSE(win::iswspace(c)) << static_cast<int>(c);
  }
}

TEST(TaskAllocator, BlocksResizeAndShortMemory) {
  auto* block = static_cast<char*>(CoTaskMemAlloc(6));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "hello", 6);
  block = static_cast<char*>(CoTaskMemRealloc(block, 1 << 20));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "hello");

  FailNextCoTaskMemAllocs(2);
  EXPECT_EQ(CoTaskMemAlloc(16), nullptr);
  EXPECT_EQ(CoTaskMemRealloc(block, 32), nullptr);
  EXPECT_STREQ(block, "hello");  // a failed resize leaves the block as it was
  void* zero = CoTaskMemAlloc(0);
  EXPECT_NE(zero, nullptr);
  CoTaskMemFree(zero);
  CoTaskMemFree(block);
  CoTaskMemFree(nullptr);
}

}  // namespace
