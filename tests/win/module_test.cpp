// Module handles and names: GetModuleFileNameW and its override seam, LoadLibraryW's search
// order, GetModuleHandleW, GetProcAddress and FreeLibrary, with a small library of ours
// (rcmodfix.dll) copied into the prefix's folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "support/temp_prefix.h"
#include "win/emu/module.h"
#include "win/emu/prefix.h"
#include "win/text.h"

namespace {

namespace fs = std::filesystem;
using namespace win;

std::u16string ModuleName(HMODULE module) {
  WCHAR buf[1024];
  DWORD n = GetModuleFileNameW(module, buf, 1024);
  return std::u16string(buf, n);
}

std::string SelfHostPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Copies the fixture library to a Windows folder of the prefix (created when missing).
void PlaceFixture(const rctest::TempPrefix& prefix, const std::string& folderUnderC,
                  const std::string& name) {
  fs::path dir = fs::path(prefix.DriveC()) / folderUnderC;
  fs::create_directories(dir);
  fs::copy_file(rctest::BuildPath("bin/rcmodfix.dll"), dir / name,
                fs::copy_options::overwrite_existing);
}

class ModuleTest : public rctest::PrefixTest {
 protected:
  void TearDown() override {
    ClearModulePathOverrides();
    SetThisModuleOverride(nullptr);
  }
};

TEST_F(ModuleTest, HostExecutableNameFollowsWindowsBufferRules) {
  std::u16string expected = HostToWindowsPath(SelfHostPath());
  ASSERT_EQ(expected.substr(0, 3), u"Z:\\");
  EXPECT_EQ(ModuleName(nullptr), expected);
  EXPECT_EQ(ModuleName(GetModuleHandleW(nullptr)), expected);
  EXPECT_EQ(ThisModule(), GetModuleHandleW(nullptr));  // this code lives in the test program

  const DWORD len = static_cast<DWORD>(expected.size());
  struct Case {
    DWORD size;
    DWORD result;
    size_t copied;
    DWORD error;  // ERROR_SUCCESS: the last error is left alone
  } cases[] = {
      {len + 1, len, len, ERROR_SUCCESS},
      {len, len, len - 1, ERROR_INSUFFICIENT_BUFFER},
      {5, 5, 4, ERROR_INSUFFICIENT_BUFFER},
      {1, 1, 0, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    std::u16string buf(len + 8, u'#');
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf.data(), c.size), c.result) << c.size;
    EXPECT_EQ(GetLastError(), c.error) << c.size;
    EXPECT_EQ(std::u16string(buf.c_str()), expected.substr(0, c.copied)) << c.size;
    EXPECT_EQ(buf[c.size], u'#') << "wrote past the buffer of " << c.size;
  }
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetModuleFileNameW(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  WCHAR buf[16];
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1230), buf, 16), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleTest, OverridePlacesAModuleInsideThePrefix) {
  std::string inside = m_prefix.DriveC() + "Program Files/pocketdock/rcomponent.dll";
  SetModulePathOverride(ThisModule(), inside);
  EXPECT_EQ(ModuleName(ThisModule()), u"C:\\Program Files\\pocketdock\\rcomponent.dll");
  EXPECT_EQ(GetModuleHandleW(u"RCOMPONENT.DLL"), ThisModule());
  EXPECT_EQ(GetModuleHandleW(u"rcomponent"), ThisModule());  // ".dll" is implied
  EXPECT_EQ(GetModuleHandleW(u"C:\\program files\\POCKETDOCK\\rcomponent.dll"), ThisModule());

  SetModulePathOverride(ThisModule(), "");
  EXPECT_EQ(ModuleName(ThisModule()), HostToWindowsPath(SelfHostPath()));
  EXPECT_EQ(GetModuleHandleW(u"rcomponent.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // A stand-in handle lets this program be a library apart from the host executable.
  const HMODULE standIn = reinterpret_cast<HMODULE>(0x10000000);
  SetThisModuleOverride(standIn);
  SetModulePathOverride(standIn, inside);
  SetModulePathOverride(nullptr, m_prefix.DriveC() + "Program Files/pocketdock/pocketdock.exe");
  EXPECT_EQ(ThisModule(), standIn);
  EXPECT_EQ(ModuleName(ThisModule()), u"C:\\Program Files\\pocketdock\\rcomponent.dll");
  EXPECT_EQ(ModuleName(nullptr), u"C:\\Program Files\\pocketdock\\pocketdock.exe");
  EXPECT_EQ(GetModuleHandleW(u"rcomponent.dll"), standIn);
  EXPECT_EQ(LoadLibraryW(u"rcomponent.dll"), standIn);
  SetThisModuleOverride(nullptr);
  EXPECT_EQ(ThisModule(), GetModuleHandleW(nullptr));
}

// Where copies of the library lie, and which one a bare-name load must find.
struct SearchCase {
  const char* label;
  DWORD bits;
  std::vector<std::string> folders;  // under C:, in any order
  const char16_t* loaded;            // null: none is found
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.label; }

class SearchOrder : public ::testing::TestWithParam<SearchCase> {
 protected:
  void TearDown() override { ClearModulePathOverrides(); }
};

TEST_P(SearchOrder, BareNameLoadsTheFirstCopyOnTheSearchPath) {
  const SearchCase& c = GetParam();
  rctest::TempPrefix prefix(rctest::MachineOf("10.0", c.bits));
  ASSERT_EQ(::chdir(prefix.Root().c_str()), 0);  // the current folder, searched last, holds no copy
  // The application's folder is the host program's folder.
  SetModulePathOverride(nullptr, prefix.DriveC() + "Program Files/pocketdock/pocketdock.exe");
  for (const auto& folder : c.folders) PlaceFixture(prefix, folder, "rcmodfix.dll");

  ASSERT_EQ(GetModuleHandleW(u"rcmodfix.dll"), nullptr);
  HMODULE module = LoadLibraryW(u"RcModFix");
  if (!c.loaded) {
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    return;
  }
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_EQ(ModuleName(module), c.loaded);
  EXPECT_EQ(GetModuleHandleW(u"rcmodfix.dll"), module);

  // The library's own code sees the same handle.
  auto thisModule = reinterpret_cast<void* (*)()>(GetProcAddress(module, "RcFixtureThisModule"));
  ASSERT_NE(thisModule, nullptr);
  EXPECT_EQ(thisModule(), module);

  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleW(u"rcmodfix.dll"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, SearchOrder,
    ::testing::Values(SearchCase{"AppFolderFirst",
                                 64,
                                 {"Program Files/pocketdock", "Windows/SysWOW64", "Windows"},
                                 u"C:\\Program Files\\pocketdock\\rcmodfix.dll"},
                      SearchCase{"SysWow64For32BitOn64",
                                 64,
                                 {"Windows/system32", "Windows/SysWOW64", "Windows"},
                                 u"C:\\Windows\\SysWOW64\\rcmodfix.dll"},
                      SearchCase{"System32NotSeenOn64", 64, {"Windows/system32"}, nullptr},
                      SearchCase{"System32On32",
                                 32,
                                 {"Windows/system32", "Windows"},
                                 u"C:\\Windows\\system32\\rcmodfix.dll"},
                      SearchCase{"SystemThenWindows",
                                 32,
                                 {"Windows/System", "Windows"},
                                 u"C:\\Windows\\System\\rcmodfix.dll"},
                      SearchCase{
                          "WindowsFolderLast", 64, {"Windows"}, u"C:\\Windows\\rcmodfix.dll"},
                      SearchCase{"Nowhere", 64, {"Program Files (x86)/other"}, nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ModuleTest, PathLoadsLoadCountsAndLookups) {
  // The test program's own folder holds the library too: move the application's folder away.
  SetModulePathOverride(nullptr, m_prefix.DriveC() + "Program Files/pocketdock/pocketdock.exe");
  PlaceFixture(m_prefix, "Tools", "rcmodfix.dll");
  EXPECT_EQ(GetModuleHandleW(u"rcmodfix.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // A folder outside the search path: only the full path finds it.
  EXPECT_EQ(LoadLibraryW(u"rcmodfix.dll"), nullptr);
  HMODULE module = LoadLibraryW(u"c:\\tools\\RCMODFIX.DLL");
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_EQ(ModuleName(module), u"C:\\Tools\\rcmodfix.dll");
  // Once loaded, a bare name finds the loaded module, and counts one more load.
  EXPECT_EQ(LoadLibraryW(u"rcmodfix.dll"), module);

  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "RcFixtureAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  struct Lookup {
    const char* name;
    DWORD error;
  } lookups[] = {
      {"NoSuchExport", ERROR_PROC_NOT_FOUND},
      {"malloc", ERROR_PROC_NOT_FOUND},  // a dependency's export is not this module's
      {reinterpret_cast<const char*>(1), ERROR_PROC_NOT_FOUND},  // ordinals do not exist here
  };
  for (const Lookup& l : lookups) {
    EXPECT_EQ(GetProcAddress(module, l.name), nullptr);
    EXPECT_EQ(GetLastError(), l.error);
  }
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1230), "RcFixtureAnswer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleW(u"rcmodfix.dll"), module);  // still loaded once
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleW(u"rcmodfix.dll"), nullptr);
  EXPECT_FALSE(FreeLibrary(module));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleTest, LoadFailures) {
  fs::create_directories(m_prefix.DriveC() + "Tools");
  std::ofstream(m_prefix.DriveC() + "Tools/notalib.dll") << "plain text, not a library\n";
  PlaceFixture(m_prefix, "Tools", "noext");
  struct Case {
    const char16_t* name;
    DWORD error;
  } cases[] = {
      {u"", ERROR_INVALID_PARAMETER},
      {u"C:\\Tools\\notalib.dll", ERROR_BAD_EXE_FORMAT},
      {u"C:\\Tools\\missing.dll", ERROR_MOD_NOT_FOUND},
      {u"C:\\Tools\\noext", ERROR_MOD_NOT_FOUND},  // looked for as noext.dll
      {u"\\\\server\\share\\x.dll", ERROR_BAD_NETPATH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoadLibraryW(c.name), nullptr) << Utf16ToUtf8(c.name);
    EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.name);
  }
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A trailing dot asks for the name without extension.
  HMODULE module = LoadLibraryW(u"C:\\Tools\\noext.");
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
