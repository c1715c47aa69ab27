#include "util/fs_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_fault.h"
#include "support/temp_prefix.h"
#include "win/emu/file.h"
#include "win/emu/security.h"
#include "win/text.h"

namespace {

namespace fs = std::filesystem;

class FsUtilTest : public rctest::PrefixTest {
 protected:
  std::string C(const std::string& rest) const { return m_prefix.DriveC() + rest; }
  // Entries of the folder's access list, or -1 when it cannot be read.
  int Entries(const char16_t* path) {
    win::PACL dacl = nullptr;
    win::PSECURITY_DESCRIPTOR sd = nullptr;
    if (win::GetNamedSecurityInfoW(path, win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, &dacl, nullptr, &sd) != win::ERROR_SUCCESS) {
      return -1;
    }
    int n = dacl ? dacl->AceCount : -1;
    win::LocalFree(sd);
    return n;
  }
  std::string LastEntry(const char16_t* path) {
    win::PACL dacl = nullptr;
    win::PSECURITY_DESCRIPTOR sd = nullptr;
    win::GetNamedSecurityInfoW(path, win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, &dacl, nullptr, &sd);
    std::string text = win::DescribeAcl(dacl);
    win::LocalFree(sd);
    return text.substr(text.rfind('('));
  }
};

TEST_F(FsUtilTest, CreateDirectoryTreeMakesFoldersUpToTheLastBackslash) {
  fs::create_directory(C("kept"));
  EXPECT_EQ(CreateDirectoryTree(u"C:\\kept\\a\\b\\file.dat"), 1);
  EXPECT_TRUE(fs::is_directory(C("kept/a/b")));
  EXPECT_FALSE(fs::exists(C("kept/a/b/file.dat")));
  // Folders the call made are opened to Users; the one that was there is left alone.
  EXPECT_EQ(Entries(u"C:\\kept"), 3);
  EXPECT_EQ(Entries(u"C:\\kept\\a"), 4);
  EXPECT_EQ(Entries(u"C:\\kept\\a\\b"), 4);
  EXPECT_EQ(LastEntry(u"C:\\kept\\a\\b"), "(A;;0x1200a9;;;S-1-5-32-545)");

  EXPECT_EQ(CreateDirectoryTree(u"C:\\x\\y"), 1);
  EXPECT_TRUE(fs::is_directory(C("x")));
  EXPECT_FALSE(fs::exists(C("x/y")));
  EXPECT_EQ(CreateDirectoryTree(u"C:\\z"), 1);  // nothing after index 3
  EXPECT_FALSE(fs::exists(C("z")));
  EXPECT_EQ(CreateDirectoryTree(u"C:\\"), 1);

  // A UNC server cannot be made; a file in the way is skipped and its child cannot be made.
  EXPECT_EQ(CreateDirectoryTree(u"\\\\server\\share\\dir\\f"), 0);
  std::ofstream(C("plain")) << "x";
  EXPECT_EQ(CreateDirectoryTree(u"C:\\plain\\sub\\f"), 0);
  // Stopping half-way keeps what was made.
  {
    rctest::ScopedFault refused(win::FileOp::kMkdir, u"C:\\kept\\n1\\n2\\n3",
                                win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateDirectoryTree(u"C:\\kept\\n1\\n2\\n3\\n4\\f"), 0);
  }
  EXPECT_TRUE(fs::is_directory(C("kept/n1/n2")));
  EXPECT_FALSE(fs::exists(C("kept/n1/n2/n3")));
}

TEST(FsUtilVersionTest, WindowsFiveGetsNoNewEntries) {
  rctest::TempPrefix xp(rctest::MachineOf("5.1"));
  EXPECT_EQ(CreateDirectoryTree(u"C:\\a\\b\\"), 1);
  EXPECT_TRUE(fs::is_directory(xp.DriveC() + "a/b"));
  win::PACL dacl = nullptr;
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(
      win::GetNamedSecurityInfoW(u"C:\\a\\b", win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, &dacl, nullptr, &sd),
      win::ERROR_SUCCESS);
  EXPECT_EQ(dacl->AceCount, 3);
  win::LocalFree(sd);
  EXPECT_EQ(GrantUsersReadExecute(u"C:\\missing"), 1);  // nothing to do on 5.x, whatever the path
}

TEST_F(FsUtilTest, GrantUsersReadExecuteNeedsAList) {
  fs::create_directory(C("d"));
  EXPECT_EQ(GrantUsersReadExecute(u"C:\\d"), 1);
  EXPECT_EQ(Entries(u"C:\\d"), 4);
  EXPECT_EQ(GrantUsersReadExecute(u"C:\\missing"), 0);
  // A folder with a null list has no list to widen.
  win::SECURITY_DESCRIPTOR open;
  win::InitializeSecurityDescriptor(&open, win::SECURITY_DESCRIPTOR_REVISION);
  win::SetSecurityDescriptorDacl(&open, win::TRUE, nullptr, win::FALSE);
  win::SECURITY_ATTRIBUTES sa{sizeof sa, &open, win::FALSE};
  ASSERT_TRUE(win::CreateDirectoryW(u"C:\\open", &sa));
  EXPECT_EQ(GrantUsersReadExecute(u"C:\\open"), 0);
}

TEST_F(FsUtilTest, CreateDirectoryRecursive) {
  EXPECT_EQ(CreateDirectoryRecursive(u"C:\\r\\s\\t"), 1);
  EXPECT_TRUE(fs::is_directory(C("r/s/t")));
  EXPECT_EQ(Entries(u"C:\\r\\s"), 3);  // no access entries added
  EXPECT_EQ(CreateDirectoryRecursive(u"C:\\r\\s\\t"), 1);
  EXPECT_EQ(CreateDirectoryRecursive(u"C:\\r\\s\\u\\"), 1);
  EXPECT_TRUE(fs::is_directory(C("r/s/u")));
  std::ofstream(C("r/file")) << "x";
  EXPECT_EQ(CreateDirectoryRecursive(u"C:\\r\\file"), 1);  // exists, if only as a file
  EXPECT_EQ(CreateDirectoryRecursive(u"C:\\r\\file\\sub"), 0);
  EXPECT_EQ(CreateDirectoryRecursive(u"\\\\server\\share\\dir"), 0);
}

TEST_F(FsUtilTest, ReadWholeFile) {
  const struct {
    size_t size;
    bool ok;
  } cases[] = {{0, true}, {5, true}, {0x200000, true}, {0x200001, false}};
  for (const auto& c : cases) {
    std::string content(c.size, 'a');
    if (c.size) content[c.size - 1] = 'z';
    std::ofstream(C("whole.bin"), std::ios::binary | std::ios::trunc) << content;
    std::unique_ptr<char[]> buffer;
    uint32_t size = 12345;
    EXPECT_EQ(ReadWholeFile(u"C:\\whole.bin", buffer, size), c.ok ? 1 : 0) << c.size;
    if (c.ok) {
      ASSERT_TRUE(buffer) << c.size;
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(std::string(buffer.get(), size), content);
      EXPECT_EQ(buffer[size], 0);
      EXPECT_EQ(buffer[size + 1], 0);
    } else {
      EXPECT_FALSE(buffer);
      EXPECT_EQ(size, 12345u);
    }
  }
  std::unique_ptr<char[]> buffer;
  uint32_t size = 0;
  EXPECT_EQ(ReadWholeFile(u"C:\\absent.bin", buffer, size), 0);
  // A writer that does not share reading keeps the file from being read.
  win::HANDLE writer = win::CreateFileW(u"C:\\whole.bin", win::GENERIC_WRITE, win::FILE_SHARE_WRITE,
                                        nullptr, win::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadWholeFile(u"C:\\whole.bin", buffer, size), 0);
  win::CloseHandle(writer);
  std::ofstream(C("whole.bin"), std::ios::trunc) << "ok";
  EXPECT_EQ(ReadWholeFile(u"C:\\whole.bin", buffer, size), 1);
}

TEST_F(FsUtilTest, FileIdentityIsTheSameForEverySpellingOfOneFolder) {
  fs::create_directories(C("App/Sub"));
  std::ofstream(C("App/f.txt")) << "x";
  FileIdentity folder, other;
  ASSERT_EQ(GetFileIdentity(u"C:\\App", &folder), 1);
  EXPECT_TRUE(folder.IsFolder());
  for (const char16_t* spelling :
       {u"c:/app/", u"C:\\App\\Sub\\..", u"C:\\\\App\\.", u"\\\\?\\C:\\APP"}) {
    ASSERT_EQ(GetFileIdentity(spelling, &other), 1) << win::Utf16ToUtf8(spelling);
    EXPECT_TRUE(other.SameFile(folder)) << win::Utf16ToUtf8(spelling);
  }
  ASSERT_EQ(GetFileIdentity(u"C:\\App\\Sub", &other), 1);
  EXPECT_FALSE(other.SameFile(folder));
  ASSERT_EQ(GetFileIdentity(u"C:\\App\\f.txt", &other), 1);
  EXPECT_FALSE(other.IsFolder());
  EXPECT_EQ(GetFileIdentity(u"C:\\Missing", &other), 0);
}

}  // namespace
