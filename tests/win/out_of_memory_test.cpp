// Memory that runs out inside a call of the layer leaves nothing held: each operation that
// takes descriptors, share locks, folders, registry keys or mappings runs with its n-th
// allocation failing, for n = 1, 2, ... until a run meets no failure. Each faulted run must
// fail (std::bad_alloc, which the interface slots stop, or where the call reports it so, a
// code for memory that ran out), and afterwards the files it touched open with no sharing, no
// host descriptor is left open and the operation works again.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "drive_fixture.h"
#include "support/alloc_fault.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/mapping.h"
#include "win/registry.h"
#include "win/sync.h"

namespace {

using namespace win;

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// How a faulted call is to fail.
enum class Failure {
  kThrow,      // std::bad_alloc
  kLastError,  // std::bad_alloc, or FALSE with the last error ERROR_OUTOFMEMORY (a registry
               // call inside reported it)
  kCode,       // std::bad_alloc, or ERROR_OUTOFMEMORY returned
};

struct Case {
  const char* name;
  Failure failure;
  // Runs the operation; true when it succeeded, what it opened closed again. Sets *code to
  // the error code a failed call returned (registry calls) or leaves it.
  std::function<bool(LONG* code)> run;
  // A file (under C:) that a failed run must not leave behind, or null.
  const char* madeOnlyOnSuccess = nullptr;
};

class OutOfMemoryTest : public rctest::DriveTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(C("dir/sub"));
    Put("dir/a.txt", "a");
    Put("dir/b.txt", "b");
  }

  // The fixture each run starts from: the source there, the targets gone.
  void Reset() {
    Put("src.txt", "source bytes");
    Put("old.txt", "old target");
    std::filesystem::remove(C("dst.txt"));
    std::filesystem::remove(C("moved.txt"));
  }

  // The file, when it exists, opens for reading and writing with no sharing: no handle of a
  // failed call holds it.
  void ExpectUnlocked(const char16_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "still held";
      return;
    }
    CloseHandle(h);
  }

  void Walk(const Case& c) {
    SCOPED_TRACE(c.name);
    const size_t descriptors = OpenDescriptors();
    const bool failedBefore = HasFailure();
    size_t n = 1;
    for (; n < 5000; ++n) {
      Reset();
      SCOPED_TRACE("allocation " + std::to_string(n));
      bool ok = false, threw = false, hit = false;
      LONG code = ERROR_SUCCESS;
      SetLastError(ERROR_SUCCESS);
      {
        rctest::ScopedAllocFault fault(n);
        try {
          ok = c.run(&code);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        hit = fault.Hit();
      }
      DWORD lastError = GetLastError();
      if (hit) {
        EXPECT_FALSE(ok);
        if (c.madeOnlyOnSuccess && !ok) {
          EXPECT_FALSE(std::filesystem::exists(C(c.madeOnlyOnSuccess))) << "left half-made";
        }
        switch (c.failure) {
          case Failure::kThrow:
            EXPECT_TRUE(threw) << lastError;
            break;
          case Failure::kLastError:
            EXPECT_TRUE(threw || lastError == ERROR_OUTOFMEMORY) << lastError;
            break;
          case Failure::kCode:
            EXPECT_TRUE(threw || code == static_cast<LONG>(ERROR_OUTOFMEMORY)) << code;
            break;
        }
      }
      for (const char16_t* path :
           {u"C:\\src.txt", u"C:\\dst.txt", u"C:\\old.txt", u"C:\\moved.txt"})
        ExpectUnlocked(path);
      EXPECT_EQ(OpenDescriptors(), descriptors);
      if (!hit) {
        EXPECT_TRUE(ok) << lastError << " " << code;
        break;
      }
      if (HasFailure() && !failedBefore) break;  // one faulted run tells
    }
    EXPECT_GT(n, 1u) << "the operation allocates nothing";
    // It works again, and leaves nothing behind.
    Reset();
    LONG code = ERROR_SUCCESS;
    EXPECT_TRUE(c.run(&code)) << code;
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
};

// Opens the file and closes it again; false when it did not open.
bool OpenAndClose(const char16_t* path, DWORD access, DWORD share, DWORD disposition) {
  HANDLE h = CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

TEST_F(OutOfMemoryTest, NothingStaysHeldWhenAnAllocationFails) {
  const std::vector<Case> cases = {
      {"CopyFileW to a new file", Failure::kThrow,
       [](LONG*) { return CopyFileW(u"C:\\src.txt", u"C:\\dst.txt", TRUE) != FALSE; }, "dst.txt"},
      {"CopyFileW over a file", Failure::kThrow,
       [](LONG*) { return CopyFileW(u"C:\\src.txt", u"C:\\old.txt", FALSE) != FALSE; }},
      {"MoveFileExW to a new name", Failure::kThrow,
       [](LONG*) { return MoveFileExW(u"C:\\src.txt", u"C:\\moved.txt", 0) != FALSE; },
       "moved.txt"},
      {"MoveFileExW over a file", Failure::kThrow,
       [](LONG*) {
         return MoveFileExW(u"C:\\src.txt", u"C:\\old.txt", MOVEFILE_REPLACE_EXISTING) != FALSE;
       }},
      {"MoveFileExW at the next restart", Failure::kLastError,
       [](LONG*) {
         return MoveFileExW(u"C:\\src.txt", u"C:\\moved.txt", MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
       }},
      {"CreateFileW reading, sharing reads", Failure::kThrow,
       [](LONG*) {
         return OpenAndClose(u"C:\\src.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
       }},
      {"CreateFileW writing, sharing nothing", Failure::kThrow,
       [](LONG*) {
         return OpenAndClose(u"C:\\SRC.TXT", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
       }},
      {"CreateFileW making a file, sharing deletes", Failure::kThrow,
       [](LONG*) {
         return OpenAndClose(u"C:\\dst.txt", GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW);
       },
       "dst.txt"},
      {"FindFirstFileW", Failure::kThrow,
       [](LONG*) {
         WIN32_FIND_DATAW data;
         HANDLE find = FindFirstFileW(u"C:\\dir\\*", &data);
         if (find == INVALID_HANDLE_VALUE) return false;
         FindClose(find);
         return true;
       }},
      {"registry key made, opened and listed", Failure::kCode,
       [](LONG* code) {
         HKEY made = nullptr;
         *code = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Oom\\Child", 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &made, nullptr);
         if (*code != ERROR_SUCCESS) return false;
         RegCloseKey(made);
         HKEY key = nullptr;
         *code = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Oom", 0, KEY_READ, &key);
         if (*code != ERROR_SUCCESS) return false;
         WCHAR name[64];
         DWORD length = 64;
         *code = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
         RegCloseKey(key);
         return *code == ERROR_SUCCESS;
       }},
      {"file mapping made and viewed", Failure::kThrow,
       [](LONG*) {
         ScopedHandle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                 1 << 16, nullptr));
         if (!mapping.Valid()) return false;
         void* view = MapViewOfFile(mapping.Get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
         mapping.Reset();
         if (!view) return false;
         static_cast<char*>(view)[0] = 1;
         return UnmapViewOfFile(view) != FALSE;
       }},
      {"named event made, the name held by nobody before", Failure::kThrow,
       [](LONG*) {
         HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Local\\rc-out-of-memory");
         if (!event) return false;
         // A failed run before this one left nothing that keeps the name alive.
         bool fresh = GetLastError() != ERROR_ALREADY_EXISTS;
         CloseHandle(event);
         return fresh;
       }},
  };
  for (const Case& c : cases) Walk(c);
}

}  // namespace
