// FormatMessageW over the system's message table: the texts, Windows' buffer rules and the
// failures of what the table does not hold.
#include "win/message.h"

#include <gtest/gtest.h>

#include <string>

#include "win/security.h"

namespace {

using namespace win;

// Checks the text, returned length and last error of FormatMessageW for system message codes.
// These base flags select the system table and leave inserts such as %1 unexpanded, which lets the
// tests pass null for the arguments. Successful calls are compared over exactly the returned
// number of characters, and failing calls must return 0 and set a particular error.
constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

TEST(FormatMessageTest, SystemTextsEndInALineBreakUnlessTheWidthMaskIsGiven) {
  char16_t text[256];
  DWORD n = FormatMessageW(kSystem, nullptr, ERROR_FILE_NOT_FOUND, 0, text, 256, nullptr);
  EXPECT_EQ(std::u16string(text, n), u"The system cannot find the file specified.\r\n");
  // The returned length leaves out the terminating null, so the null sits at index n.
  EXPECT_EQ(text[n], u'\0');
  // With the width mask the text comes back without its closing line break.
  n = FormatMessageW(kSystem | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, ERROR_ACCESS_DENIED,
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 256, nullptr);
  EXPECT_EQ(std::u16string(text, n), u"Access is denied.");
  n = FormatMessageW(kSystem | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, ERROR_SUCCESS,
                     MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, 256, nullptr);
  EXPECT_EQ(std::u16string(text, n), u"The operation completed successfully.");
  // Inserts stay as they are.
  n = FormatMessageW(kSystem | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, ERROR_BAD_EXE_FORMAT, 0,
                     text, 256, nullptr);
  EXPECT_EQ(std::u16string(text, n), u"%1 is not a valid Win32 application.");
}

TEST(FormatMessageTest, AllocatedTextsAreReleasedWithLocalFree) {
  LPWSTR text = nullptr;
  // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer that receives the
  // new block, hence the cast. The size of 0 is then a minimum, not a limit.
  const DWORD n =
      FormatMessageW(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_SHARING_VIOLATION, 0,
                     reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, n),
            u"The process cannot access the file because it is being used by another process.\r\n");
  // LocalFree returns null on success and the handle itself on failure.
  EXPECT_EQ(LocalFree(text), nullptr);
}

TEST(FormatMessageTest, FailuresSetTheirCodes) {
  struct Case {
    const char* label;
    DWORD flags, id, language, size;
    DWORD wantError;
  };
  // Each row should fail for one reason. The size of 19 holds the 17 visible characters and the
  // line break but not the null; the width row puts 40 into the low byte of the flags.
  const Case cases[] = {
      {"unknown code", kSystem, 123456, 0, 256, ERROR_MR_MID_NOT_FOUND},
      {"another language", kSystem, ERROR_FILE_NOT_FOUND, 0x0407, 256,
       ERROR_RESOURCE_LANG_NOT_FOUND},
      {"text and null do not fit", kSystem, ERROR_ACCESS_DENIED, 0, 19, ERROR_INSUFFICIENT_BUFFER},
      {"inserts without IGNORE_INSERTS", FORMAT_MESSAGE_FROM_SYSTEM, ERROR_BAD_EXE_FORMAT, 0, 256,
       ERROR_INVALID_PARAMETER},
      {"a string source", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, 2, 0, 256,
       ERROR_INVALID_PARAMETER},
      {"no source", FORMAT_MESSAGE_IGNORE_INSERTS, 2, 0, 256, ERROR_INVALID_PARAMETER},
      {"a line width", kSystem | 40, 2, 0, 256, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    char16_t text[256] = {u'x'};
    // Clearing the last error keeps a code left by the previous row from satisfying this one.
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(c.flags, nullptr, c.id, c.language, text, c.size, nullptr), 0u)
        << c.label;
    EXPECT_EQ(GetLastError(), c.wantError) << c.label;
  }
  // "Access is denied.\r\n" and its null take 20 characters exactly.
  char16_t text[20];
  // The result is 19 because the null is stored but not counted.
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, ERROR_ACCESS_DENIED, 0, text, 20, nullptr), 19u);
  // Without ALLOCATE_BUFFER a null buffer is refused, even though the stated size would be enough.
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, ERROR_ACCESS_DENIED, 0, nullptr, 20, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
