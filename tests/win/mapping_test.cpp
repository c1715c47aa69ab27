// Page-file mappings: shared bytes across processes, lifetime, views and their refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/child_process.h"
#include "support/temp_prefix.h"
#include "win/mapping.h"
#include "win/sync.h"

namespace {

using namespace win;
using rctest::ChildProcess;

// Exercises page-file mappings through their handles and views, using helper processes where bytes
// have to cross a process boundary. The tests create or open a mapping, map views of it, and
// compare both the bytes seen and the last error. GetLastError is read straight after the call
// under test, because a later call may replace the code. Lifetime checks depend on the order in
// which views and handles are released, so those steps cannot be moved freely.
class MappingTest : public rctest::PrefixTest {};

TEST_F(MappingTest, NamedMappingIsSharedAcrossProcesses) {
  // The product's parent identifier lives in such a mapping, named after the process.
  std::string name = "SMParentProductID_" + std::to_string(GetCurrentProcessId());
  ChildProcess holder("rc_helper_kernel_objects", {"mapping", name, "4", "7"});
  // Waiting for this line keeps the open below from racing the helper's creation of the mapping.
  ASSERT_EQ(holder.ReadLine(), "ready 0");

  // Widening character by character is enough here because the name holds only ASCII letters, an
  // underscore and digits.
  std::u16string wname(name.begin(), name.end());
  HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, wname.c_str());
  ASSERT_NE(h, nullptr) << GetLastError();
  auto* view = static_cast<const DWORD*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 4));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(*view, 7u);

  // A third process changes the bytes; this view sees the change.
  ChildProcess bumper("rc_helper_kernel_objects", {"bump", name});
  // The helper prints the value it found, 7, and leaves 8 behind. Waiting for its exit before
  // reading the view again ensures the write has happened.
  EXPECT_EQ(bumper.ReadLine(), "7");
  EXPECT_EQ(bumper.Wait(), 0);
  EXPECT_EQ(*view, 8u);

  // A read-only handle cannot give a writable view.
  EXPECT_EQ(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 4), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // This process must drop both its view and its handle before the holder dies; either one would
  // keep the mapping alive and let the last open succeed.
  EXPECT_TRUE(UnmapViewOfFile(view));
  CloseHandle(h);

  holder.Kill();
  holder.Wait();
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, wname.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(MappingTest, LivesWhileAHandleOrViewRemainsAndStartsFromZeros) {
  const char16_t* name = u"Local\\scratch";
  HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100000, name);
  ASSERT_NE(h, nullptr);
  // Success here means the name was new; the second creation also returns a handle, and only the
  // last error tells the two apart.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // A byte count of 0 maps from the offset to the end of the mapping, which makes byte 99999
  // reachable.
  auto* bytes = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(bytes, nullptr);
  // Five bytes include the terminating null, which the string comparison further down relies on.
  std::memcpy(bytes, "kept", 5);
  bytes[99999] = 'z';

  // A second creation opens the first, with its size, not the size it asked for.
  HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, name);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The offset must be a multiple of 64 KiB, and 65536 is the first after 0. Byte 99999 then
  // appears at index 34463, which a mapping of only 16 bytes could not show.
  auto* second = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 65536, 0));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second[99999 - 65536], 'z');
  EXPECT_TRUE(UnmapViewOfFile(second));
  CloseHandle(again);

  CloseHandle(h);  // the view still holds the mapping
  HANDLE reopened = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
  ASSERT_NE(reopened, nullptr);
  CloseHandle(reopened);
  EXPECT_STREQ(bytes, "kept");
  EXPECT_TRUE(UnmapViewOfFile(bytes));

  // Unmapping the last view ended the mapping, so its name is gone. The creation that follows
  // makes a new object, whose first byte is 0 and not the old 'k'.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name), nullptr);
  HANDLE fresh = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, name);
  auto* zeros = static_cast<char*>(MapViewOfFile(fresh, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(zeros[0], 0);
  UnmapViewOfFile(zeros);
  CloseHandle(fresh);
}

TEST_F(MappingTest, UnnamedMappingsAndCopyViews) {
  HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(h, nullptr);
  auto* shared = static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
  auto* other = static_cast<char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
  auto* copy = static_cast<char*>(MapViewOfFile(h, FILE_MAP_COPY, 0, 0, 0));
  ASSERT_TRUE(shared && other && copy);
  shared[0] = 'a';
  EXPECT_EQ(other[0], 'a');
  copy[1] = 'c';  // private to the copy view
  EXPECT_EQ(other[1], 0);
  for (void* v :
       {static_cast<void*>(shared), static_cast<void*>(other), static_cast<void*>(copy)}) {
    EXPECT_TRUE(UnmapViewOfFile(v));
  }
  CloseHandle(h);
}

TEST_F(MappingTest, Refusals) {
  HANDLE rw = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 70000, nullptr);
  HANDLE ro = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\an-event");
  ASSERT_TRUE(rw && ro && event);

  struct ViewCase {
    const char* what;
    HANDLE mapping;
    DWORD access, offset;
    SIZE_T bytes;
    DWORD error;
  } views[] = {
      {"offset not on 64 KiB", rw, FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
      {"past the end", rw, FILE_MAP_READ, 0, 70001, ERROR_ACCESS_DENIED},
      {"offset at the end", rw, FILE_MAP_READ, 131072, 0, ERROR_ACCESS_DENIED},
      {"write view of read-only", ro, FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
      {"no access", rw, 0, 0, 0, ERROR_INVALID_PARAMETER},
      {"not a mapping", event, FILE_MAP_READ, 0, 0, ERROR_INVALID_HANDLE},
  };
  for (const ViewCase& c : views) {
    EXPECT_EQ(MapViewOfFile(c.mapping, c.access, 0, c.offset, c.bytes), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }

  struct CreateCase {
    const char* what;
    HANDLE file;
    DWORD protect, size;
    const char16_t* name;
    DWORD error;
  } creates[] = {
      {"size 0", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"unknown protection", INVALID_HANDLE_VALUE, 0x40, 16, nullptr, ERROR_INVALID_PARAMETER},
      {"name of an event", INVALID_HANDLE_VALUE, PAGE_READWRITE, 16, u"Global\\an-event",
       ERROR_INVALID_HANDLE},
      {"bad name", INVALID_HANDLE_VALUE, PAGE_READWRITE, 16, u"Local\\a\\b", ERROR_PATH_NOT_FOUND},
      {"a file", event, PAGE_READWRITE, 16, nullptr, ERROR_NOT_SUPPORTED},
  };
  for (const CreateCase& c : creates) {
    EXPECT_EQ(CreateFileMappingW(c.file, nullptr, c.protect, 0, c.size, c.name), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\an-event"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  int local = 0;
  EXPECT_FALSE(UnmapViewOfFile(&local));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  for (HANDLE h : {rw, ro, event}) CloseHandle(h);
}

}  // namespace
