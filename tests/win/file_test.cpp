/*
 * Exercises Windows-style file calls on a C: drive that is kept in a host folder: opening,
 * sharing, attributes, copying, moving, listing, links and injected failures. Put, Get and
 * std::filesystem act on the host files directly, so a test can prepare a state or check a result
 * without going through the calls it examines. Failures are read from GetLastError, which has to
 * be asked before another call can change it. An open handle decides what later opens, renames and
 * deletions may do, so the point where a handle is closed is part of a test's meaning. Holder
 * brings in a second process where sharing must hold between processes.
 */
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "drive_fixture.h"
#include "support/child_process.h"
#include "support/scoped_fault.h"
#include "support/temp_prefix.h"
#include "win/crt.h"
#include "win/emu/file.h"
#include "win/emu/prefix.h"
#include "win/module.h"
#include "win/security.h"
#include "win/text.h"

namespace {

using namespace win;

// A program of the test run as a child: it reports one line and runs until its input closes.
class Holder {
 public:
  // Members are initialised in the order of their declaration, so m_child must stay declared above
  // m_firstLine: the line is read from the child just started. Once the constructor is done the
  // helper has reported, and the test knows whether its open was granted.
  Holder(const std::string& program, const std::vector<std::string>& args)
      : m_child(program, args), m_firstLine(m_child.ReadLine()) {}

  const std::string& FirstLine() const { return m_firstLine; }
  // Ends the child without letting it close anything itself, then goes through Stop to wait for
  // it, so that the process is gone when the caller goes on.
  void Kill() {
    m_child.Kill();
    Stop();
  }
  // The order matters: the child runs until its input closes, so waiting before closing the input
  // would not return.
  void Stop() {
    m_child.CloseInput();
    m_child.Wait();
  }

 private:
  rctest::ChildProcess m_child;
  std::string m_firstLine;
};

std::string HolderProgram() { return rctest::BuildPath("bin/rc_helper_file_holder"); }

class FileTest : public rctest::DriveTest {
 protected:
  // Passes no security attributes and FILE_ATTRIBUTE_NORMAL. Tests that need other attributes or
  // flags, such as hidden files or delete on close, call CreateFileW themselves.
  HANDLE Open(const char16_t* path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
    return CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
};

TEST_F(FileTest, DispositionsOnNewAndExistingFiles) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;          // last error afterwards
    std::string content;  // of the file afterwards ("-" when it does not exist)
  } cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  for (const auto& c : cases) {
    // The row before may have left a file, and the outcome depends on whether one exists, so each
    // row starts from none.
    std::filesystem::remove(C("f.txt"));
    if (c.exists) Put("f.txt", "old");
    // No row expects this value, so a successful open has to set the last error itself: CREATE_NEW
    // on a new file must turn 12345 into ERROR_SUCCESS, and OPEN_ALWAYS on an existing one into
    // ERROR_ALREADY_EXISTS.
    SetLastError(12345);
    HANDLE h = Open(u"C:\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    std::string label =
        "disposition " + std::to_string(c.disposition) + (c.exists ? " existing" : " new");
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << label;
    EXPECT_EQ(GetLastError(), c.error) << label;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    EXPECT_EQ(std::filesystem::exists(C("f.txt")) ? Get("f.txt") : "-", c.content) << label;
  }
  // A missing folder is a path error, not a file error.
  EXPECT_EQ(Open(u"C:\\no\\f.txt", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Open(u"C:\\no\\f.txt", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A folder is not a file.
  std::filesystem::create_directory(C("dir"));
  // The helper passes no FILE_FLAG_BACKUP_SEMANTICS, without which a folder cannot be opened.
  EXPECT_EQ(Open(u"C:\\dir", GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
  HANDLE h = Open(u"C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  LARGE_INTEGER pos{}, now{};
  pos.QuadPart = 6;
  ASSERT_TRUE(SetFilePointerEx(h, pos, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, 6);
  char buf[16] = {};
  // From offset 6 of the 11 bytes, 5 are left, so a request for 16 succeeds with n at 5. The text
  // is built from n because a read adds no terminator.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success, nothing read
  EXPECT_EQ(n, 0u);
  // The reads left the position at 11, and 11 - 20 would be -9, before the start of the file.
  pos.QuadPart = -20;
  EXPECT_FALSE(SetFilePointerEx(h, pos, &now, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
  // The file is cut at the current position, which the call above set to 5; this is why only
  // "hello" remains at the end.
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 5);
  // Starts as a value that is not the answer, so a call that leaves the high half unset would
  // show.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 5u);
  EXPECT_EQ(high, 0u);
  EXPECT_TRUE(FlushFileBuffers(h));
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(Get("data.bin"), "hello");
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));  // a closed handle
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // A handle without read or write access cannot do that.
  h = Open(u"C:\\data.bin", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  h = Open(u"C:\\data.bin", GENERIC_WRITE, 0);
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

// Share modes between two handles: the second open fails when the first refuses what it asks
// for, or the second refuses what the first already has.
TEST_F(FileTest, ShareModesBetweenHandles) {
  constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE,
                  SD = FILE_SHARE_DELETE;
  struct Case {
    // The first pair belongs to the handle that stays open, the second to the open being judged.
    // With R, SR and then W, SR the second asks for writing, which the first does not share, so it
    // conflicts.
    DWORD access1, share1, access2, share2;
    bool conflict;
  } cases[] = {
      {R, SR, R, SR, false},
      {R, SR, W, SR, true},  // the first does not share writing
      {R, SR | SW, W, SR | SW, false},
      {W, SR | SW, R, SR, true},  // the second refuses writing the first already does
      {R, 0, R, SR, true},
      {W, SR, R, SR | SW, false},
      {0, 0, R | W, 0, false},    // a handle without data access takes part in nothing
      {R, SR, DELETE, SR, true},  // delete needs FILE_SHARE_DELETE
      {R, SR | SD, DELETE, SR, false},
  };
  Put("s.txt", "x");
  for (const auto& c : cases) {
    HANDLE first = Open(u"C:\\s.txt", c.access1, c.share1);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = Open(u"C:\\s.txt", c.access2, c.share2);
    std::string label = std::to_string(c.access1) + "/" + std::to_string(c.share1) + " then " +
                        std::to_string(c.access2) + "/" + std::to_string(c.share2);
    if (c.conflict) {
      EXPECT_EQ(second, INVALID_HANDLE_VALUE) << label;
      // Read right after the refused open, before closing the first handle can touch the last
      // error.
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << label;
    } else {
      EXPECT_NE(second, INVALID_HANDLE_VALUE) << label;
      CloseHandle(second);
    }
    CloseHandle(first);
  }
  // Deleting and renaming need the holder's FILE_SHARE_DELETE; closing the holder frees the file.
  HANDLE h = Open(u"C:\\s.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_FALSE(DeleteFileW(u"C:\\s.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileW(u"C:\\s.txt", u"C:\\t.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  // With deleting shared, the rename and the deletion both go through while this handle is still
  // open; it is closed only afterwards.
  h = Open(u"C:\\s.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  EXPECT_TRUE(MoveFileW(u"C:\\s.txt", u"C:\\t.txt"));
  EXPECT_TRUE(DeleteFileW(u"C:\\t.txt"));
  CloseHandle(h);
}

// Every pair of data access and sharing, against Windows' rule: a second handle is refused when
// it asks for an access the first does not share, or refuses one the first has. Handles of all
// shapes, also those asking for an access they refuse to share.
TEST_F(FileTest, ShareModesOfEveryPairFollowTheRule) {
  constexpr DWORD kAccesses[] = {
      GENERIC_READ,          GENERIC_WRITE,          GENERIC_READ | GENERIC_WRITE,         DELETE,
      GENERIC_READ | DELETE, GENERIC_WRITE | DELETE, GENERIC_READ | GENERIC_WRITE | DELETE};
  // Translates the access a handle asks for into the share flags the other side must grant.
  // GENERIC_READ | DELETE becomes FILE_SHARE_READ | FILE_SHARE_DELETE, so access and sharing can
  // be compared bit by bit.
  auto kinds = [](DWORD access) {
    return ((access & GENERIC_READ) ? FILE_SHARE_READ : 0u) |
           ((access & GENERIC_WRITE) ? FILE_SHARE_WRITE : 0u) |
           ((access & DELETE) ? FILE_SHARE_DELETE : 0u);
  };
  Put("p.txt", "x");
  int checked = 0;
  for (DWORD access1 : kAccesses) {
    // The share flags are the bits 1, 2 and 4, so counting from 0 to 7 goes through all
    // combinations, from sharing nothing to sharing everything.
    for (DWORD share1 = 0; share1 < 8; ++share1) {
      HANDLE first = Open(u"C:\\p.txt", access1, share1);
      ASSERT_NE(first, INVALID_HANDLE_VALUE);
      for (DWORD access2 : kAccesses) {
        for (DWORD share2 = 0; share2 < 8; ++share2) {
          // What one side needs and the other does not share is left over in each half. If the
          // first reads and shares 1 and the second writes and shares 3, then 2 & ~1 leaves 2: a
          // conflict, although the second half gives 1 & ~3 = 0.
          const bool conflict = (kinds(access2) & ~share1) || (kinds(access1) & ~share2);
          HANDLE second = Open(u"C:\\p.txt", access2, share2);
          SCOPED_TRACE(std::to_string(access1) + "/" + std::to_string(share1) + " then " +
                       std::to_string(access2) + "/" + std::to_string(share2));
          if (conflict) {
            EXPECT_EQ(second, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
          } else {
            EXPECT_NE(second, INVALID_HANDLE_VALUE);
          }
          // A second handle left open would take part in the next pair and spoil its result.
          if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
          ++checked;
        }
      }
      CloseHandle(first);
    }
  }
  // 7 accesses with 8 share modes make 56 shapes for each of the two handles, so 3136 pairs. The
  // count shows that the loops went through all of them.
  EXPECT_EQ(checked, 56 * 56);
}

// Several holders at once: a refused open takes nothing with it, and the file is free again
// only when the last holder that conflicts has closed.
TEST_F(FileTest, ShareModesWithSeveralHoldersAndARefusedOpen) {
  Put("m.txt", "x");
  // The two readers differ in one point: this one shares deleting and the next does not. The
  // deletion refused further down, after this one has closed, therefore depends on the second
  // reader alone.
  HANDLE reader1 = Open(u"C:\\m.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  HANDLE reader2 = Open(u"C:\\m.txt", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(reader1, INVALID_HANDLE_VALUE);
  ASSERT_NE(reader2, INVALID_HANDLE_VALUE);
  // Refused for its write access; what it asked for besides must not stay behind.
  EXPECT_EQ(Open(u"C:\\m.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Asks only for reading, which both readers share, and refuses nothing they have, so it must fit
  // in beside them even right after a refused open.
  HANDLE reader3 =
      Open(u"C:\\m.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  EXPECT_NE(reader3, INVALID_HANDLE_VALUE);
  CloseHandle(reader3);
  CloseHandle(reader1);
  EXPECT_EQ(Open(u"C:\\m.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE),
            INVALID_HANDLE_VALUE)
      << "the second reader still refuses writers";
  EXPECT_FALSE(DeleteFileW(u"C:\\m.txt")) << "the second reader does not share deleting";
  CloseHandle(reader2);
  // Sharing nothing conflicts with any other data access to the file. This open therefore succeeds
  // only if neither the closed readers nor the refused open left anything behind.
  HANDLE writer = Open(u"C:\\m.txt", GENERIC_WRITE, 0);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  EXPECT_TRUE(DeleteFileW(u"C:\\m.txt"));
}

TEST_F(FileTest, ShareModesHoldAcrossProcessesUntilTheHolderEnds) {
  Put("log.txt", "x");
  {
    // The helper holds the file for writing and shares reading only. Waiting for its "ok" makes
    // sure that the opens below meet a file already held.
    Holder holder(HolderProgram(), {"open", "C:\\log.txt", "w", "r"});
    ASSERT_EQ(holder.FirstLine(), "ok");
    // The reader has to share writing, because the helper already writes. The open further down
    // that shares only reading is refused for just that reason.
    HANDLE reader = Open(u"C:\\log.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "reading is shared";
    CloseHandle(reader);
    EXPECT_EQ(Open(u"C:\\log.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // A reader that refuses writers conflicts with the writer that is there.
    EXPECT_EQ(Open(u"C:\\log.txt", GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileW(u"C:\\log.txt"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // And the other way round: our handle keeps a second process out.
    holder.Stop();
    // Sharing nothing works only after the helper has stopped; its write access would conflict
    // with this open.
    HANDLE mine = Open(u"C:\\log.txt", GENERIC_READ, 0);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    // The second process shares everything and asks only for reading, so the refusal is due to our
    // handle, which shares nothing. The 32 it prints is ERROR_SHARING_VIOLATION.
    Holder refused(HolderProgram(), {"open", "C:\\log.txt", "r", "rwd"});
    EXPECT_EQ(refused.FirstLine(), "error 32");
    CloseHandle(mine);
  }
  // A holder that dies holds nothing.
  Holder crashing(HolderProgram(), {"open", "C:\\log.txt", "rw", "-"});
  ASSERT_EQ(crashing.FirstLine(), "ok");
  EXPECT_EQ(Open(u"C:\\log.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE),
            INVALID_HANDLE_VALUE);
  // Kill also waits for the process to end, so the open below does not race with its death. That
  // open shares nothing and would fail if any of the dead holder's claims were left.
  crashing.Kill();
  HANDLE h = Open(u"C:\\log.txt", GENERIC_READ | GENERIC_WRITE, 0);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST_F(FileTest, RunningExecutableCanBeRenamedButNotReplacedOrDeleted) {
  std::u16string source = HostToWindowsPath(HolderProgram());
  ASSERT_TRUE(CopyFileW(source.c_str(), u"C:\\app.exe", FALSE)) << GetLastError();
  // The copy is started as a program of the host below, which needs the execute permission.
  std::filesystem::permissions(C("app.exe"), std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  // The literal is split because a hexadecimal escape takes in all hex digits that follow, and the
  // E of ELF is one.
  Put("new.exe",
      "\x7f"
      "ELF new build");
  Holder running(C("app.exe"), {"run"});
  ASSERT_EQ(running.FirstLine(), "ok");

  // A running image gives two different errors. Deleting it or moving another file over it is
  // ERROR_ACCESS_DENIED, while opening it for writing, which includes copying over it, is
  // ERROR_SHARING_VIOLATION.
  EXPECT_FALSE(DeleteFileW(u"C:\\app.exe"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(u"C:\\app.exe", GENERIC_WRITE, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(CopyFileW(u"C:\\new.exe", u"C:\\app.exe", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileExW(u"C:\\new.exe", u"C:\\app.exe", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Reading it is fine.
  HANDLE reader = Open(u"C:\\app.exe", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);

  // Renamed aside, the running image is still in use under its new name, and the old name is free.
  ASSERT_TRUE(MoveFileW(u"C:\\app.exe", u"C:\\app.exe_del_1")) << GetLastError();
  EXPECT_FALSE(DeleteFileW(u"C:\\app.exe_del_1"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // With the running program moved aside, a new build can take the old name while the old one
  // still runs. The leftover can be deleted once that process has ended.
  EXPECT_TRUE(CopyFileW(u"C:\\new.exe", u"C:\\app.exe", FALSE)) << GetLastError();

  running.Stop();
  EXPECT_TRUE(DeleteFileW(u"C:\\app.exe_del_1")) << GetLastError();
}

TEST_F(FileTest, LibraryLoadedByThisProcessIsInUseUntilFreed) {
  // A library of the build, there on every machine and processor.
  const std::string built = rctest::BuildPath("bin/rcplain.dll");
  ASSERT_TRUE(std::filesystem::exists(built)) << built;
  std::u16string source = HostToWindowsPath(built);
  ASSERT_TRUE(CreateDirectoryW(u"C:\\lib", nullptr));
  ASSERT_TRUE(CopyFileW(source.c_str(), u"C:\\lib\\zcopy.dll", FALSE));
  // Made before the load, this copy serves twice: as the source of the overwrite that is refused,
  // and to show that being in use goes by the file and not by its content.
  EXPECT_TRUE(CopyFileW(u"C:\\lib\\zcopy.dll", u"C:\\lib\\spare.dll", FALSE));
  HMODULE module = LoadLibraryW(u"C:\\lib\\zcopy.dll");
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_FALSE(DeleteFileW(u"C:\\lib\\zcopy.dll"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CopyFileW(u"C:\\lib\\spare.dll", u"C:\\lib\\zcopy.dll", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(DeleteFileW(u"C:\\lib\\spare.dll"));  // the same bytes, but not loaded
  // The file is in use for as long as the module is loaded, so the deletion that follows needs
  // this call first.
  ASSERT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(DeleteFileW(u"C:\\lib\\zcopy.dll")) << GetLastError();
}

// Root passes the host's permission checks, so permission bits alone could not produce these
// refusals when the tests run as root; the attribute itself has to be honoured.
TEST_F(FileTest, ReadOnlyRefusesChangesEvenForRoot) {
  Put("ro.txt", "keep");
  Put("other.txt", "other");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"C:\\ro.txt"), FILE_ATTRIBUTE_READONLY);

  EXPECT_FALSE(DeleteFileW(u"C:\\ro.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // CREATE_NEW is left out because it fails on an existing file whatever its attributes are.
  // CREATE_ALWAYS and TRUNCATE_EXISTING would empty the file, so the content check further down
  // also proves that they were refused before touching it.
  for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    EXPECT_EQ(Open(u"C:\\ro.txt", GENERIC_WRITE, 0, disposition), INVALID_HANDLE_VALUE)
        << disposition;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << disposition;
  }
  EXPECT_FALSE(CopyFileW(u"C:\\other.txt", u"C:\\ro.txt", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileExW(u"C:\\other.txt", u"C:\\ro.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Get("ro.txt"), "keep");
  HANDLE reader = Open(u"C:\\ro.txt", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);

  // Renaming keeps the attribute with the file; clearing it lets the file go.
  ASSERT_TRUE(MoveFileW(u"C:\\ro.txt", u"C:\\ro2.txt"));
  EXPECT_EQ(GetFileAttributesW(u"C:\\ro2.txt"), FILE_ATTRIBUTE_READONLY);
  // Passing 0 clears the attributes, after which the same file can be deleted.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro2.txt", 0));
  EXPECT_TRUE(DeleteFileW(u"C:\\ro2.txt"));
  // A read-only folder cannot be removed.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\rodir", nullptr));
  ASSERT_TRUE(SetFileAttributesW(u"C:\\rodir", FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\rodir"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FileTest, AttributesAreKeptAndCopied) {
  HANDLE h = CreateFileW(u"C:\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Only hidden was asked for; a newly created file gets the archive attribute as well.
  EXPECT_EQ(GetFileAttributesW(u"C:\\a.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  // Replacing a hidden file without asking for hidden is refused, as on Windows.
  EXPECT_EQ(CreateFileW(u"C:\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // FILE_ATTRIBUTE_NORMAL means that no other attribute is set. It is reported when nothing is
  // stored and disappears beside a real one, so normal with hidden reads back as hidden. The
  // directory bit cannot be set on a file and is dropped.
  struct Case {
    DWORD set, reported;
  } cases[] = {
      {0, FILE_ATTRIBUTE_NORMAL},
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM,
       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM},
      {FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetFileAttributesW(u"C:\\a.txt", c.set));
    EXPECT_EQ(GetFileAttributesW(u"C:\\a.txt"), c.reported) << c.set;
  }
  // CopyFileW gives the copy the source's attributes, the read-only flag among them.
  ASSERT_TRUE(CopyFileW(u"C:\\a.txt", u"C:\\b.txt", TRUE)) << GetLastError();
  // The last row of the table left a.txt with the archive attribute alone, so reordering the rows
  // would change what is expected here.
  EXPECT_EQ(GetFileAttributesW(u"C:\\b.txt"), FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\a.txt", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CopyFileW(u"C:\\a.txt", u"C:\\c.txt", TRUE));
  EXPECT_EQ(GetFileAttributesW(u"C:\\c.txt"), FILE_ATTRIBUTE_READONLY);

  ASSERT_TRUE(CreateDirectoryW(u"C:\\d", nullptr));
  EXPECT_EQ(GetFileAttributesW(u"C:\\d"), FILE_ATTRIBUTE_DIRECTORY);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\c.txt", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(data.nFileSizeLow, 0u);
  // A file time counts units of 100 nanoseconds from 1601, so any present-day time has a high half
  // other than zero.
  EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
  EXPECT_EQ(GetFileAttributesW(u"C:\\missing"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The missing part is a folder on the way here, which gives the path error; above, only the last
  // name was missing.
  EXPECT_EQ(GetFileAttributesW(u"C:\\missing\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Attributes go with the file, whatever happens to its name, and only with it: a file renamed,
// moved over another or written anew keeps them; a new file of the same name starts afresh.
TEST_F(FileTest, AttributesFollowTheFileThroughRenamesAndReplacement) {
  Put("x.txt", "x");
  // Written on the host side, the file has no attributes set through these calls and reports the
  // default, archive.
  EXPECT_EQ(GetFileAttributesW(u"C:\\x.txt"), FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\x.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(MoveFileW(u"C:\\x.txt", u"C:\\y.txt"));
  EXPECT_EQ(GetFileAttributesW(u"C:\\y.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(DeleteFileW(u"C:\\Y.TXT")) << "read-only under any spelling";
  EXPECT_EQ(_waccess(u"C:\\y.txt", 2), -1);
  EXPECT_EQ(_waccess(u"C:\\y.txt", 0), 0);

  Put("z.txt", "z");
  // Dropping read-only here lets the CREATE_ALWAYS below fail for the hidden attribute alone; a
  // read-only file would be refused in any case.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\y.txt", FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(MoveFileExW(u"C:\\y.txt", u"C:\\z.txt", MOVEFILE_REPLACE_EXISTING));
  // Hidden without archive: the name now stands for the file that was moved, and the default
  // attribute of the replaced z.txt went with that file.
  EXPECT_EQ(GetFileAttributesW(u"C:\\z.txt"), FILE_ATTRIBUTE_HIDDEN);
  HANDLE h = Open(u"C:\\z.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "a hidden file is replaced only as hidden";
  // Asking for hidden meets the condition that refused the open above. The file is written anew
  // and gains the archive attribute next to hidden.
  h = CreateFileW(u"C:\\z.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN,
                  nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(u"C:\\z.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);

  ASSERT_TRUE(SetFileAttributesW(u"C:\\z.txt", FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(DeleteFileW(u"C:\\z.txt"));
  // The name is used again by a new file. If attributes were kept by name, whatever the old file
  // had last, normal in this case, would show up instead of archive.
  Put("z.txt", "again");
  EXPECT_EQ(GetFileAttributesW(u"C:\\z.txt"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_TRUE(DeleteFileW(u"C:\\z.txt"));
}

// A file opened with FILE_FLAG_DELETE_ON_CLOSE goes with the handle; an open of it that is
// refused (sharing, read-only) leaves the file where it was.
TEST_F(FileTest, DeleteOnCloseTakesTheFileOnlyWithAGrantedHandle) {
  // Shares everything, so a refusal can come only from another handle or from the file's
  // attributes.
  auto openDeleting = [this](const char16_t* path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  };
  Put("gone.txt", "x");
  HANDLE h = openDeleting(u"C:\\gone.txt");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(std::filesystem::exists(C("gone.txt"))) << "while the handle is open";
  CloseHandle(h);
  EXPECT_FALSE(std::filesystem::exists(C("gone.txt")));

  Put("held.txt", "held");
  // This holder shares reading and writing but not deleting. The open below asks for GENERIC_READ
  // alone, so its refusal shows that FILE_FLAG_DELETE_ON_CLOSE counts as asking for delete access.
  HANDLE holder = Open(u"C:\\held.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(openDeleting(u"C:\\held.txt"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(holder);
  // Checked after the holder has closed, so a deletion merely put off until the last handle closes
  // would be noticed too.
  EXPECT_EQ(Get("held.txt"), "held");

  Put("ro.txt", "ro");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(openDeleting(u"C:\\ro.txt"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Get("ro.txt"), "ro");
}

// A copy has exactly its source's attributes, whether it is a new file or replaces one that had
// others.
TEST_F(FileTest, CopyGivesExactlyTheSourceAttributes) {
  const DWORD sources[] = {FILE_ATTRIBUTE_ARCHIVE,
                           FILE_ATTRIBUTE_NORMAL,
                           FILE_ATTRIBUTE_HIDDEN,
                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE,
                           FILE_ATTRIBUTE_READONLY,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_ARCHIVE};
  // The 0 stands for a missing target and is never set as an attribute; the copy then creates
  // t.txt instead of replacing it.
  const DWORD targets[] = {0 /* no target */, FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_NORMAL,
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED};
  for (DWORD source : sources) {
    for (DWORD target : targets) {
      SCOPED_TRACE(std::to_string(source) + " onto " + std::to_string(target));
      Put("s.txt", "source");
      ASSERT_TRUE(SetFileAttributesW(u"C:\\s.txt", source));
      if (target) {
        Put("t.txt", "target");
        ASSERT_TRUE(SetFileAttributesW(u"C:\\t.txt", target));
      }
      ASSERT_TRUE(CopyFileW(u"C:\\s.txt", u"C:\\t.txt", FALSE)) << GetLastError();
      EXPECT_EQ(GetFileAttributesW(u"C:\\t.txt"), GetFileAttributesW(u"C:\\s.txt"));
      EXPECT_EQ(Get("t.txt"), "source");
      // Read-only sources hand that attribute to the copy, and neither file could be deleted while
      // it is set. Removing both gives the next round its clean start, above all the rounds that
      // expect no target.
      for (const char16_t* name : {u"C:\\s.txt", u"C:\\t.txt"}) {
        ASSERT_TRUE(SetFileAttributesW(name, FILE_ATTRIBUTE_NORMAL));
        ASSERT_TRUE(DeleteFileW(name));
      }
    }
  }
}

TEST_F(FileTest, CopyAndMove) {
  Put("src.txt", "source");
  Put("dst.txt", "target");
  // The last argument of CopyFileW is "fail if exists": with TRUE the target keeps its content,
  // with FALSE it is replaced.
  EXPECT_FALSE(CopyFileW(u"C:\\src.txt", u"C:\\dst.txt", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(Get("dst.txt"), "target");
  EXPECT_TRUE(CopyFileW(u"C:\\src.txt", u"C:\\dst.txt", FALSE));
  EXPECT_EQ(Get("dst.txt"), "source");
  EXPECT_FALSE(CopyFileW(u"C:\\nothing.txt", u"C:\\x.txt", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The copy must be refused before the target is emptied, because the target is the source here
  // and its content would be lost.
  EXPECT_FALSE(CopyFileW(u"C:\\src.txt", u"C:\\src.txt", FALSE));  // onto itself
  EXPECT_EQ(Get("src.txt"), "source");

  EXPECT_FALSE(MoveFileW(u"C:\\src.txt", u"C:\\dst.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The copy above made both files equal. Fresh content in the target makes the replacement by the
  // move visible.
  Put("dst.txt", "target");
  EXPECT_TRUE(MoveFileExW(u"C:\\src.txt", u"C:\\dst.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Get("dst.txt"), "source");
  EXPECT_FALSE(std::filesystem::exists(C("src.txt")));
  EXPECT_FALSE(MoveFileW(u"C:\\src.txt", u"C:\\x.txt"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(MoveFileW(u"C:\\dst.txt", u"C:\\no\\x.txt"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A rename that changes only the case takes the new case.
  EXPECT_TRUE(MoveFileW(u"C:\\dst.txt", u"C:\\DST.txt"));
  EXPECT_TRUE(std::filesystem::exists(C("DST.txt")));
  EXPECT_FALSE(std::filesystem::exists(C("dst.txt")));
  // Folders move with what they hold; a folder never replaces anything.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\d1", nullptr));
  Put("d1/f", "f");
  EXPECT_TRUE(MoveFileW(u"C:\\d1", u"C:\\d2"));
  EXPECT_EQ(Get("d2/f"), "f");
  // The replace flag does not help when the target is a folder; a file cannot take its place.
  EXPECT_FALSE(MoveFileExW(u"C:\\DST.txt", u"C:\\d2", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Moves to another file system copy and delete (the host's /dev/shm stands for another drive).
  std::string other = "/dev/shm/rc_move_" + std::to_string(::getpid());
  if (std::filesystem::is_directory("/dev/shm")) {
    std::u16string target = HostToWindowsPath(other);
    // Without MOVEFILE_COPY_ALLOWED a move to another file system is refused. MoveFileW allows the
    // copy by itself, so the next move succeeds.
    EXPECT_FALSE(MoveFileExW(u"C:\\DST.txt", target.c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
    EXPECT_TRUE(MoveFileW(u"C:\\DST.txt", target.c_str())) << GetLastError();
    EXPECT_FALSE(std::filesystem::exists(C("DST.txt")));
    // The target lies outside the fixture's drive and has to be removed by the test itself.
    std::filesystem::remove(other);
  }
}

TEST_F(FileTest, Folders) {
  EXPECT_TRUE(CreateDirectoryW(u"C:\\New", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"C:\\new", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Creates just the last folder of a path; the missing parent a is reported instead of being
  // made.
  EXPECT_FALSE(CreateDirectoryW(u"C:\\a\\b", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  std::u16string tooLong = u"C:\\" + std::u16string(MAX_PATH - 12 - 2, u'x');
  EXPECT_FALSE(CreateDirectoryW(tooLong.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

  Put("New/f.txt", "x");
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\New"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // The two removal calls keep to their own kind and answer differently: a file given to
  // RemoveDirectoryW is ERROR_DIRECTORY, a folder given to DeleteFileW is ERROR_ACCESS_DENIED.
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\New\\f.txt"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(DeleteFileW(u"C:\\New"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DeleteFileW(u"C:\\new\\F.TXT"));
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\NEW"));
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\New"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Lists the names that match a pattern, in the order they are delivered. When error is given, it
// receives the error of a search that could not start or else the reason the listing ended, so a
// complete listing leaves ERROR_NO_MORE_FILES there. No match yields an empty vector.
std::vector<std::string> Find(const char16_t* pattern, DWORD* error = nullptr) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(pattern, &data);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = GetLastError();
    return names;
  }
  // FindFirstFileW has already filled in the first match, so it is stored before the next one is
  // asked for.
  do {
    names.push_back(Utf16ToUtf8(data.cFileName));
  } while (FindNextFileW(h, &data));
  // Taken before FindClose, which could change the last error.
  if (error) *error = GetLastError();
  FindClose(h);
  return names;
}

TEST_F(FileTest, FindListsMatchesAsWindowsDoes) {
  std::filesystem::create_directory(C("w"));
  for (const char* name : {"b.TXT", "a.txt", "readme", "x.tar.gz", "file1.txt", "Sub"})
    Put(std::string("w/") + name, "");
  // The loop above made Sub as an empty file along with the others; it is replaced by a folder
  // here so that the listing holds both kinds.
  std::filesystem::remove(C("w/Sub"));
  std::filesystem::create_directory(C("w/Sub"));
  using V = std::vector<std::string>;
  struct Case {
    const char16_t* pattern;
    // The vectors are compared whole, so the order counts as well: the dot entries first, then the
    // names without regard to case, which puts Sub between readme and x.tar.gz.
    V names;
  } cases[] = {
      {u"C:\\w\\*", {".", "..", "a.txt", "b.TXT", "file1.txt", "readme", "Sub", "x.tar.gz"}},
      {u"C:\\w\\*.*", {".", "..", "a.txt", "b.TXT", "file1.txt", "readme", "Sub", "x.tar.gz"}},
      {u"C:\\w\\*.txt", {"a.txt", "b.TXT", "file1.txt"}},
      {u"C:\\w\\?.txt", {"a.txt", "b.TXT"}},
      {u"C:\\w\\file?.txt", {"file1.txt"}},
      {u"C:\\w\\readme?", {"readme"}},  // '?' may match nothing at the end
      {u"C:\\w\\*.", {".", "..", "readme", "Sub"}},
      {u"C:\\w\\*.gz", {"x.tar.gz"}},
      {u"C:\\w\\x.*", {"x.tar.gz"}},
      {u"C:\\w\\README", {"readme"}},
      {u"C:/w/sub", {"Sub"}},
  };
  // Two patterns differ from plain wildcard matching: *.* also finds names without a dot, such as
  // readme, and *. finds just the names without an extension, Sub and the dot entries among them.
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_EQ(Find(c.pattern, &error), c.names) << Utf16ToUtf8(c.pattern);
    EXPECT_EQ(error, ERROR_NO_MORE_FILES) << Utf16ToUtf8(c.pattern);
  }
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(u"C:\\w\\Sub", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);

  struct Failure {
    const char16_t* pattern;
    DWORD error;
  } failures[] = {
      {u"C:\\w\\*.exe", ERROR_FILE_NOT_FOUND},
      {u"C:\\nothere\\*", ERROR_PATH_NOT_FOUND},
      {u"C:\\w\\", ERROR_FILE_NOT_FOUND},
      {u"\\\\server\\share\\*", ERROR_BAD_NETPATH},
  };
  // A missing folder is told apart from a folder in which nothing matches. A path ending in a
  // backslash names no entry to look for and counts as not found.
  for (const auto& f : failures) {
    DWORD error = 0;
    EXPECT_TRUE(Find(f.pattern, &error).empty()) << Utf16ToUtf8(f.pattern);
    EXPECT_EQ(error, f.error) << Utf16ToUtf8(f.pattern);
  }
  // A drive root lists no "." or "..".
  V root = Find(u"C:\\*");
  // The folder w was made at the start of the test, so finding it shows that the root listing is
  // not simply empty.
  EXPECT_TRUE(std::find(root.begin(), root.end(), ".") == root.end());
  EXPECT_TRUE(std::find(root.begin(), root.end(), "w") != root.end());
}

// Links as Windows describes and removes them: the link itself, never its target.
TEST_F(FileTest, LinksAreReparsePointsAndGoWithoutTheirTargets) {
  namespace fs = std::filesystem;
  fs::create_directories(C("keep/inner"));
  Put("keep/inner/canary.txt", "canary");
  Put("keep/file.txt", "target");
  // The target is read-only so that its attributes differ from those expected of the link:
  // filelink must report archive, not read-only.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\keep\\file.txt", FILE_ATTRIBUTE_READONLY));
  fs::create_directory(C("w"));
  fs::create_directory_symlink(C("keep"), C("w/dirlink"));
  fs::create_symlink(C("keep/file.txt"), C("w/filelink"));
  fs::create_symlink(C("nowhere"), C("w/dangling"));

  struct Case {
    const char16_t* path;
    const char* name;
    DWORD attributes;
  } cases[] = {
      {u"C:\\w\\dirlink", "dirlink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {u"C:\\w\\filelink", "filelink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE},
      {u"C:\\w\\dangling", "dangling", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE},
  };
  // Keeps name and attributes from the listing, to be matched below with what the calls by path
  // report. Both ways must describe a link alike.
  std::vector<std::pair<std::string, DWORD>> listed;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(u"C:\\w\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    listed.emplace_back(Utf16ToUtf8(data.cFileName), data.dwFileAttributes);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // For a reparse point this field holds the tag that says which kind it is.
      EXPECT_EQ(data.dwReserved0, 0xA000000Cu) << Utf16ToUtf8(data.cFileName);
      EXPECT_EQ(data.nFileSizeLow, 0u) << Utf16ToUtf8(data.cFileName);
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  for (const auto& c : cases) {
    EXPECT_EQ(GetFileAttributesW(c.path), c.attributes) << c.name;
    WIN32_FILE_ATTRIBUTE_DATA info{};
    ASSERT_TRUE(GetFileAttributesExW(c.path, GetFileExInfoStandard, &info)) << c.name;
    EXPECT_EQ(info.dwFileAttributes, c.attributes) << c.name;
    // The size is the link's, not the target's: file.txt holds six bytes, yet filelink reports 0.
    EXPECT_EQ(info.nFileSizeLow, 0u) << c.name;
    EXPECT_NE(
        std::find(listed.begin(), listed.end(), std::make_pair(std::string(c.name), c.attributes)),
        listed.end())
        << c.name;
  }
  // Through a link, a folder is listed and a file opened as their targets are.
  EXPECT_EQ(Find(u"C:\\w\\dirlink\\inner\\*.txt"), std::vector<std::string>{"canary.txt"});
  EXPECT_EQ(GetFileAttributesW(u"C:\\w\\dirlink\\inner"), FILE_ATTRIBUTE_DIRECTORY);

  // Clearing a link's attributes leaves the target's as they were.
  EXPECT_TRUE(SetFileAttributesW(u"C:\\w\\filelink", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(u"C:\\keep\\file.txt"), FILE_ATTRIBUTE_READONLY);
  // A link accepts having its attributes cleared, as above, but refuses to be given one, and the
  // target must not receive it instead.
  EXPECT_FALSE(SetFileAttributesW(u"C:\\w\\filelink", FILE_ATTRIBUTE_HIDDEN));

  // RemoveDirectoryW takes a folder link however full its target is; a file link is no folder.
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\w\\filelink"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  // The target still contains the folder inner and file.txt. An emptiness check that followed the
  // link would refuse, and a removal that followed it would lose the canary.
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\w\\dirlink"));
  // symlink_status looks at the link itself. A plain exists follows links and would call the
  // dangling one missing even while it is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(C("w/dirlink"))));
  EXPECT_EQ(Get("keep/inner/canary.txt"), "canary");
  EXPECT_TRUE(DeleteFileW(u"C:\\w\\dangling"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(C("w/dangling"))));
  ASSERT_TRUE(SetFileAttributesW(u"C:\\keep\\file.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(u"C:\\w\\filelink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(C("w/filelink"))));
  EXPECT_EQ(Get("keep/file.txt"), "target");
}

// The identity of what a handle reaches: one file under every spelling, drive and link.
TEST_F(FileTest, HandleInformationNamesTheFileWhateverPathReachedIt) {
  std::filesystem::create_directories(C("Data/Sub"));
  Put("Data/f.txt", "12345");
  std::filesystem::create_directory_symlink(C("Data"), C("link"));
  // Asks for no data access and shares everything, so it does not get in the way of other handles.
  // FILE_FLAG_BACKUP_SEMANTICS is what allows folders to be opened. A failed open and a failed
  // query both return false, and the handle is closed in either outcome of the query.
  auto info = [](const std::u16string& path, BY_HANDLE_FILE_INFORMATION* out) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, out) != 0;
    CloseHandle(h);
    return ok;
  };
  // Reaches the same folder through the Z: drive, which shows the host's file tree from its root:
  // the host path of Data is put behind Z: and its slashes are turned round.
  std::u16string z = u"Z:" + Utf8ToUtf16(C("Data"));
  std::replace(z.begin(), z.end(), u'/', u'\\');
  BY_HANDLE_FILE_INFORMATION data{};
  ASSERT_TRUE(info(u"C:\\Data", &data));
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  for (const std::u16string& spelling :
       {std::u16string(u"c:/data/"), std::u16string(u"C:\\\\Data\\\\Sub\\\\..\\\\."),
        std::u16string(u"\\\\?\\C:\\DATA"), std::u16string(u"C:\\link"), z}) {
    BY_HANDLE_FILE_INFORMATION other{};
    ASSERT_TRUE(info(spelling, &other)) << Utf16ToUtf8(spelling);
    // The volume serial number and both halves of the file index together identify a file, so all
    // three must agree for two paths to mean the same one.
    EXPECT_EQ(other.dwVolumeSerialNumber, data.dwVolumeSerialNumber) << Utf16ToUtf8(spelling);
    EXPECT_EQ(other.nFileIndexHigh, data.nFileIndexHigh) << Utf16ToUtf8(spelling);
    EXPECT_EQ(other.nFileIndexLow, data.nFileIndexLow) << Utf16ToUtf8(spelling);
  }
  BY_HANDLE_FILE_INFORMATION sub{}, file{};
  ASSERT_TRUE(info(u"C:\\Data\\Sub", &sub));
  // Without a case that differs, an index that is the same for every file would pass the loop
  // above.
  EXPECT_NE(sub.nFileIndexLow, data.nFileIndexLow);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Data\\f.txt", FILE_ATTRIBUTE_READONLY));
  // Opened through the folder link, the query answers for the file behind it: read-only, and the
  // five bytes of "12345".
  ASSERT_TRUE(info(u"C:\\link\\f.txt", &file));
  EXPECT_EQ(file.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(file.nFileSizeLow, 5u);
  // Symbolic links do not count; only hard links do, and the file has its single name.
  EXPECT_EQ(file.nNumberOfLinks, 1u);

  EXPECT_FALSE(GetFileInformationByHandle(INVALID_HANDLE_VALUE, &file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(u"C:\\Data\\*", &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // The search handle is open and valid for its own calls, so this is refused for its kind and not
  // for being closed.
  EXPECT_FALSE(GetFileInformationByHandle(search, &file)) << "a search handle is no file";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  FindClose(search);
}

TEST_F(FileTest, FileSystemWithoutExtendedAttributesGivesAClearError) {
  // ramfs keeps no extended attributes. Mounting it needs root, which CI has: as root a mount
  // that fails is a failure, not a reason to leave the case out.
  std::filesystem::create_directory(C("ram"));
  if (::mount("none", C("ram").c_str(), "ramfs", 0, nullptr) != 0) {
    // Saved at once, because the calls that follow may change errno before it is put into the
    // message.
    const int err = errno;
    if (::geteuid() != 0) GTEST_SKIP() << "mounting ramfs needs root";
    FAIL() << "root cannot mount ramfs: " << std::strerror(err);
  }
  // Unmounts when the test body is left, also when an ASSERT returns early, and so before the
  // fixture is torn down.
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount(dir.c_str()); }
  } unmount{C("ram")};

  HANDLE h = Open(u"C:\\ram\\f.txt", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(u"C:\\ram\\f.txt"), FILE_ATTRIBUTE_ARCHIVE);
  // Asking for what a file reports by default needs nothing stored, so it succeeds even here; any
  // other attribute has to fail.
  EXPECT_TRUE(
      SetFileAttributesW(u"C:\\ram\\f.txt", FILE_ATTRIBUTE_ARCHIVE));  // the defaults can be had
  EXPECT_FALSE(SetFileAttributesW(u"C:\\ram\\f.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetLastError(), ERROR_EAS_NOT_SUPPORTED);
  // A new file asking for attributes is still made; the attributes are what cannot be kept.
  h = CreateFileW(u"C:\\ram\\h.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN,
                  nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(u"C:\\ram\\h.txt"), FILE_ATTRIBUTE_ARCHIVE);
  // Access lists read as the default one and cannot be changed.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\ram\\f.txt", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  // dacl points into the block that sd owns, so sd may be freed only after the last use of dacl
  // below.
  EXPECT_EQ(dacl->AceCount, 3);
  // The call takes a pointer to changeable characters, which a literal cannot give.
  std::u16string name = u"C:\\ram\\f.txt";
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, dacl, nullptr),
            ERROR_EAS_NOT_SUPPORTED);
  LocalFree(sd);
  EXPECT_TRUE(DeleteFileW(u"C:\\ram\\f.txt"));
}

// Opens for reading of existing files find the name in its stored case and see at once every
// rename, deletion and new name made by anyone, whether the path is spelt as stored or not;
// the test hook hears each open once, and what it refuses stays refused.
TEST_F(FileTest, OpensForReadingFollowTheStoredCaseThroughChanges) {
  // Folds the outcome of an open into one string, either the bytes read or "(error N)" with the
  // last error, so a single comparison covers both. The buffer holds 16 bytes, enough for the
  // short contents used here.
  auto content = [this](const char16_t* path) {
    HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ);
    if (h == INVALID_HANDLE_VALUE)
      return std::string("(error ") + std::to_string(GetLastError()) + ")";
    char buf[16] = {};
    DWORD n = 0;
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    CloseHandle(h);
    return std::string(buf, n);
  };
  int opens = 0;
  // The predicate counts the opens it is asked about and refuses one exact path. It refers to
  // opens, which is declared first and so outlives the hook.
  rctest::ScopedFault refused(
      win::FileOp::kOpen,
      [&](const std::u16string& path) {
        ++opens;
        return path == u"C:\\Case\\refused.txt";
      },
      ERROR_ACCESS_DENIED);
  std::filesystem::create_directories(C("Case"));
  Put("Case/File.txt", "one");
  EXPECT_EQ(content(u"C:\\Case\\File.txt"), "one");
  EXPECT_EQ(content(u"c:/case//FILE.TXT"), "one");
  EXPECT_EQ(opens, 2);

  const std::string folder = m_prefix.DriveC() + "Case/";
  // Renamed directly on the host, past the calls under test. A remembered spelling would now point
  // to a name that no longer exists.
  std::filesystem::rename(folder + "File.txt", folder + "file.TXT");
  EXPECT_EQ(content(u"C:\\Case\\File.txt"), "one") << "renamed by another program";
  // The host folder now holds two names that differ only in case: file.TXT with "one" and File.txt
  // with "two".
  Put("Case/File.txt", "two");
  EXPECT_EQ(content(u"C:\\Case\\File.txt"), "two") << "the exact spelling wins";
  // Neither stored name is spelt file.txt. Both match without regard to case, and File.txt comes
  // first because the capital F sorts before the small f.
  EXPECT_EQ(content(u"C:\\Case\\file.txt"), "two") << "else the smallest name that matches";
  std::filesystem::remove(folder + "File.txt");
  std::filesystem::remove(folder + "file.TXT");
  // With both names gone the file is missing, error 2; below, the missing folder gives error 3.
  // Neither may be answered from an earlier open.
  EXPECT_EQ(content(u"C:\\Case\\File.txt"), "(error 2)");
  EXPECT_EQ(content(u"C:\\Nowhere\\File.txt"), "(error 3)");
  Put("Case/FILE.txt", "three");
  EXPECT_EQ(content(u"C:\\case\\file.txt"), "three");
  EXPECT_EQ(content(u"C:\\Case"), "(error 5)") << "a folder is no file";

  Put("Case/refused.txt", "no");
  // The opens above were counted too, so the count starts again for the two that follow.
  opens = 0;
  EXPECT_EQ(content(u"C:\\Case\\refused.txt"), "(error 5)");
  EXPECT_EQ(content(u"C:\\CASE\\REFUSED.TXT"), "no") << "the hook is asked about the path as spelt";
  // A refused open is counted like a granted one, and once each although the second had to be
  // matched to another spelling.
  EXPECT_EQ(opens, 2);
}

TEST_F(FileTest, FaultHookFailsChosenOperations) {
  int writes = 0;
  // Fails the third write alone: the counter moves on with each write, and a fourth would no
  // longer equal 3.
  rctest::ScopedFault full(
      win::FileOp::kWrite, [&](const std::u16string&) { return ++writes == 3; }, ERROR_DISK_FULL);
  // Held in an optional so that this fault can be lifted in the middle of the test, while the
  // other stays until the end.
  std::optional<rctest::ScopedFault> locked(std::in_place, win::FileOp::kRename, u"C:\\locked.txt",
                                            ERROR_ACCESS_DENIED);
  HANDLE h = Open(u"C:\\out.bin", GENERIC_WRITE, 0, CREATE_ALWAYS);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "a", 1, &n, nullptr));
  EXPECT_TRUE(WriteFile(h, "b", 1, &n, nullptr));
  EXPECT_FALSE(WriteFile(h, "c", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  // The write before had set n to 1, so the failed one must have reset it. The file below holds
  // "ab": nothing of the third write reached it.
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
  EXPECT_EQ(Get("out.bin"), "ab");
  Put("locked.txt", "x");
  EXPECT_FALSE(MoveFileW(u"C:\\locked.txt", u"C:\\moved.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Put writes on the host side and the move is another kind of operation, so neither adds to the
  // count.
  EXPECT_EQ(writes, 3);
  // Destroying the fault removes it, and the very move that was refused above now goes through.
  locked.reset();
  EXPECT_TRUE(MoveFileW(u"C:\\locked.txt", u"C:\\moved.txt"));
}

}  // namespace
