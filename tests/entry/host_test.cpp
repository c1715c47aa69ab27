// The library as a host sees it: rcomponent.dll loaded by path with dlopen and driven through
// the public header only. The machine around it (registry, files, the parent product's shared
// memory) is prepared and inspected through the platform layer of the test's own prefix.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "rcomponent.h"
#include "support/machine_registry.h"
#include "support/tally_journal.h"
#include "support/temp_prefix.h"
#include "util/reg_key.h"
#include "win/emu/prefix.h"
#include "win/mapping.h"
#include "win/registry.h"
#include "win/sync.h"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// This is the same folder that m_install names as a host path, in the spelling the library itself
// sees; the two must be changed together.
constexpr char16_t kInstallFolder[] = u"C:\\pocketdock\\";
constexpr char16_t kContainerKey[] = u"SOFTWARE\\Velbrook\\pocketdock\\componnent";

// A fresh machine with the library and the statistics stand-in installed in C:\pocketdock,
// the library loaded from there.
class HostTest : public ::testing::Test {
 protected:
  // The order matters: the library's files must be in the prefix before dlopen, and the export
  // must be found before a case can query anything. No teardown closes the library, so a case that
  // calls dlclose itself must also clear m_library.
  void SetUp() override {
    m_install = m_prefix.DriveC() + "pocketdock";
    ASSERT_TRUE(rctest::InstallLibrary(m_install, kInstallFolder));
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a case, and
    // RTLD_LOCAL keeps the library's symbols from satisfying lookups by this program.
    m_library = dlopen((m_install + "/rcomponent.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_library, nullptr) << dlerror();
    m_query = reinterpret_cast<DllQueryInterfaceFn>(dlsym(m_library, "DllQueryInterface"));
    ASSERT_NE(m_query, nullptr);
  }

  // The factory returns an untyped pointer, so Interface has to match iid; nothing checks the
  // cast. The caller owns one reference to a non-null result and must release it.
  template <class Interface>
  Interface* Query(const GUID& iid) {
    return static_cast<Interface*>(m_query(iid));
  }

  std::vector<std::string> Journal() const { return rctest::ReadTallyJournal(m_install); }

  // Declared first, so the prefix exists before the other members and is destroyed after them.
  rctest::TempPrefix m_prefix;
  std::string m_install;  // host path of C:\pocketdock
  void* m_library = nullptr;
  DllQueryInterfaceFn m_query = nullptr;
};

// --- identifiers, references, QueryInterface -------------------------------------------------

enum class QueryRule { kStrict, kAlwaysFail };

struct ClassCase {
  const char* name;
  GUID iid;
  bool present;  // the class is part of this build
  // kAlwaysFail means QueryInterface gives RC_E_FAIL whatever it is asked for, even the object's
  // own identifier; kStrict means it answers IID_IUnknown and its own identifier and refuses
  // others.
  QueryRule rule;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the struct's bytes.
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

const ClassCase kClasses[] = {
    {"IComponent", IID_IComponent, true, QueryRule::kAlwaysFail},
    {"ISetup", IID_ISetup, true, QueryRule::kAlwaysFail},
    {"IMobileUpdate", IID_IMobileUpdate, true, QueryRule::kStrict},
    {"ICurlWrap", IID_ICurlWrap, true, QueryRule::kStrict},
    {"IRChannelFile", IID_IRChannelFile, true, QueryRule::kStrict},
};

class ClassTest : public HostTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ClassTest, ComesWithOneReference) {
  const ClassCase& c = GetParam();
  auto* object = Query<IUnknown>(c.iid);
  if (!c.present) {
    EXPECT_EQ(object, nullptr) << c.name << " is not part of this build";
    return;
  }
  ASSERT_NE(object, nullptr);
  // An answer of 2 shows that the factory handed the object out with a count of exactly 1. The two
  // releases then take it to 0, after which the pointer must not be used.
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
}

TEST_P(ClassTest, AnyOneByteChangeGivesNull) {
  const ClassCase& c = GetParam();
  // Flips the lowest bit of one byte at a time, 16 lookups for a 16-byte GUID. A factory that
  // compared only part of the identifier would return an object for at least one of them.
  for (size_t byte = 0; byte < sizeof(GUID); ++byte) {
    GUID changed = c.iid;
    reinterpret_cast<uint8_t*>(&changed)[byte] ^= 0x01;
    EXPECT_EQ(m_query(changed), nullptr) << c.name << " byte " << byte;
  }
}

TEST_P(ClassTest, QueryInterfaceRules) {
  const ClassCase& c = GetParam();
  auto* object = Query<IUnknown>(c.iid);
  if (!c.present) GTEST_SKIP() << c.name << " is not part of this build";
  ASSERT_NE(object, nullptr);
  // A valid identifier that belongs to another class: IID_IComponent when the case is ISetup,
  // IID_ISetup for the rest. It tests a refusal of a known identifier, not just of an unknown one.
  const GUID& other =
      std::memcmp(&c.iid, &IID_ISetup, sizeof(GUID)) == 0 ? IID_IComponent : IID_ISetup;
  // A marker that is never dereferenced. Starting from a non-null value lets the checks tell an
  // out argument that was left alone from one that was set to null.
  void* const untouched = reinterpret_cast<void*>(0x1234);
  if (c.rule == QueryRule::kAlwaysFail) {
    for (const GUID* iid : {&IID_IUnknown, &c.iid, &other}) {
      void* out = untouched;
      EXPECT_EQ(object->QueryInterface(*iid, &out), RC_E_FAIL);
      EXPECT_EQ(out, untouched);
    }
    EXPECT_EQ(object->QueryInterface(c.iid, nullptr), RC_E_FAIL);
    // The factory's reference plus this AddRef makes 2. Had one of the four failed calls above
    // taken a reference, the answer would be higher.
    EXPECT_EQ(object->AddRef(), 2u) << "no reference was taken";
    EXPECT_EQ(object->Release(), 1u);
  } else {
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), RC_E_INVALIDARG);
    void* out = untouched;
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, &out), RC_S_OK);
    EXPECT_EQ(out, object);
    out = untouched;
    EXPECT_EQ(object->QueryInterface(c.iid, &out), RC_S_OK);
    EXPECT_EQ(out, object);
    out = untouched;
    EXPECT_EQ(object->QueryInterface(other, &out), RC_E_NOINTERFACE);
    // Unlike the always-failing classes, which leave the out argument untouched, a strict class
    // clears it when it refuses an identifier.
    EXPECT_EQ(out, nullptr);
    // One reference from the factory, two from the successful calls and one from this AddRef make
    // 4, so neither the null-argument call nor the refused identifier took any. Four releases, the
    // last after the branch, bring the count to 0.
    EXPECT_EQ(object->AddRef(), 4u) << "each S_OK took one reference";
    EXPECT_EQ(object->Release(), 3u);
    EXPECT_EQ(object->Release(), 2u);
    EXPECT_EQ(object->Release(), 1u);
  }
  EXPECT_EQ(object->Release(), 0u);
}

// The generator turns each case's name into part of the test's name, so the names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Identifiers, ClassTest, ::testing::ValuesIn(kClasses),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the module-load record ------------------------------------------------------------------

std::string HostProgramName() { return fs::read_symlink("/proc/self/exe").filename().string(); }

// The product: "pdrver.dll" (a stamped file of the build) and the installed index's version.
void InstallProductFacts(const std::string& install) {
  // The copy's name is what makes it the product's file here; its content is the built rtally.dll.
  ASSERT_TRUE(rctest::CopyBuiltFile("rtally.dll", install + "/pdrver.dll"));
  fs::create_directories(install + "/rtool_update/rdownload");
  std::ofstream(install + "/rtool_update/rdownload/index.txt.old")
      << "[info]\r\nv=1.0.0.120315\r\n";
}

TEST_F(HostTest, ModuleLoadRecordOncePerProcessWithTheParentProduct) {
  InstallProductFacts(m_install);
  // The parent product's identifier, as the program that started the host leaves it.
  std::u16string name = u"SMParentProductID_";
  // The mapping's name ends in this process's id in decimal, so process 1234 would use
  // "SMParentProductID_1234". The digits are ASCII, so widening them one by one is enough.
  for (char c : std::to_string(win::GetCurrentProcessId())) name += static_cast<char16_t>(c);
  // With no file behind it, the mapping exists only while a handle or view is open, so both are
  // kept until the queries are done. Its 4 bytes hold one int32_t.
  win::HANDLE mapping = win::CreateFileMappingW(win::INVALID_HANDLE_VALUE, nullptr,
                                                win::PAGE_READWRITE, 0, 4, name.c_str());
  ASSERT_NE(mapping, nullptr);
  void* view = win::MapViewOfFile(mapping, win::FILE_MAP_WRITE, 0, 0, 4);
  ASSERT_NE(view, nullptr);
  const int32_t parent = 7;
  // Must be written before the first call of the factory, since that call makes the record; the
  // value comes back as "trigger" in the expected text.
  std::memcpy(view, &parent, sizeof parent);

  GUID unknown = IID_IComponent;
  unknown.Data4[7] ^= 0x01;
  EXPECT_EQ(m_query(unknown), nullptr);  // the first call names no class, and still reports
  for (int i = 0; i < 2; ++i) {
    auto* component = Query<IComponent>(IID_IComponent);
    ASSERT_NE(component, nullptr);
    component->Release();
  }

  const std::string version = RC_PROJECT_VERSION;
  const std::string expected =
      "{\"record\": \"mobile_module_load\", \"fields\": {\"mod_name\": \"rcomponent.dll\", "
      "\"mod_ver\": \"" +
      version + "\", \"process_name\": \"" + HostProgramName() + "\", \"process_ver\": \"" +
      version +
      "\", \"product_ver\": \"1.0.0.120315\", "
      "\"trigger\": 7}}";
  // Comparing the whole journal checks the count as well as the text: three factory calls, one of
  // them for an unknown identifier, leave exactly one record.
  EXPECT_EQ(Journal(), std::vector<std::string>{expected});
  win::UnmapViewOfFile(view);
  win::CloseHandle(mapping);
}

// A host that frees the library while it holds an update object does not unload it from under
// the log writer's thread: the thread holds a load of the library while it runs. The other
// objects run no thread, and the library then goes with the host's last load.
TEST_F(HostTest, FreedWithAnUpdateObjectAliveTheLibraryStaysLoaded) {
  const std::string path = m_install + "/rcomponent.dll";
  auto* update = Query<IMobileUpdate>(IID_IMobileUpdate);
  ASSERT_NE(update, nullptr);
  ASSERT_EQ(dlclose(m_library), 0);
  m_library = nullptr;
  // RTLD_NOLOAD never loads anything: it returns a handle only if the library is still in the
  // process. A non-null result also counts as a new load, which keeps the code mapped for the
  // Release below.
  void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(still, nullptr) << "unloaded under the log writer's thread";
  // This test's own load of the library keeps it while the object goes (and until the exit, as
  // the other cases keep theirs).
  EXPECT_EQ(update->Release(), 0u);
}

// A host started from its own folder of the prefix, so that the system's search order finds no
// statistics library unless a case puts one there.
struct TallyCase {
  const char* name;
  const char* libraryFile;  // what lies at C:\pocketdock\rtally.dll: a built file, "junk" or none
  bool refuse;              // the stand-in is told to refuse initialisation
  bool recorded;
};
void PrintTo(const TallyCase& c, std::ostream* os) { *os << c.name; }

const TallyCase kTallyCases[] = {
    {"StandIn", "rtally.dll", false, true},     {"Absent", nullptr, false, false},
    {"NotALibrary", "junk", false, false},      {"NoExport", "rcomponent.dll", false, false},
    {"RefusesInit", "rtally.dll", true, false},
};

class TallyLibraryTest : public ::testing::TestWithParam<TallyCase> {};

TEST_P(TallyLibraryTest, HostGetsItsObjectsWhateverTheStatisticsLibrary) {
  const TallyCase& c = GetParam();
  rctest::TempPrefix prefix;
  const std::string install = prefix.DriveC() + "pocketdock";
  const std::string app = prefix.DriveC() + "app";
  ASSERT_TRUE(rctest::CopyBuiltFile("rcomponent.dll", install + "/rcomponent.dll"));
  // The copy's new name matters: the record's "process_name" is expected to be "host".
  ASSERT_TRUE(rctest::CopyBuiltFile("rc_helper_dll_host", app + "/host"));
  if (c.libraryFile == nullptr) {
  } else if (std::string(c.libraryFile) == "junk") {
    std::ofstream(install + "/rtally.dll") << "not a library";
  } else {
    ASSERT_TRUE(rctest::CopyBuiltFile(c.libraryFile, install + "/rtally.dll"));
  }
  if (c.refuse) std::ofstream(install + "/rtally.refuse") << "";
  ASSERT_TRUE(rctest::SetInstallPath(kInstallFolder));

  std::string out;
  // The child runs from its own folder and asks for an unknown identifier first, then twice for
  // the component, so one process makes three factory calls.
  ASSERT_EQ(rctest::RunCommand("cd '" + app + "' && ./host '" + install +
                                   "/rcomponent.dll' unknown component component",
                               &out),
            0)
      << out;
  // The expected output is the same for every case, which is the point of the test: a missing,
  // broken or refusing statistics library must not change what the host gets.
  EXPECT_EQ(out,
            "unknown null\n"
            "component addref=2 release=1 final=0\n"
            "component addref=2 release=1 final=0\n");
  std::vector<std::string> journal = rctest::ReadTallyJournal(install);
  if (c.recorded) {
    // ElementsAre with one matcher also demands that the three factory calls left a single record.
    EXPECT_THAT(journal,
                ElementsAre(AllOf(StartsWith("{\"record\": \"mobile_module_load\", "
                                             "\"fields\": {\"mod_name\": \"rcomponent.dll\""),
                                  HasSubstr("\"process_name\": \"host\""))));
  } else {
    EXPECT_TRUE(journal.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TallyLibraryTest, ::testing::ValuesIn(kTallyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the component registry ------------------------------------------------------------------

// Creates the file (or folder, for a name ending in '/') under the host folder root.
void MakeEntry(const std::string& root, const std::string& relative) {
  fs::path path = fs::path(root) / relative;
  // The name must not be empty, because back() reads its last character.
  if (relative.back() == '/') {
    fs::create_directories(path);
    return;
  }
  // Makes the folders in between, so "sub/x.dll" needs no separate entry for "sub".
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

bool KeyExists(const std::u16string& key) {
  return rctest::KeyExists(win::HKEY_LOCAL_MACHINE, key);
}
using rctest::ReadValue;

// The id is written as signed decimal, so -1 gives a key that ends in "\-1".
std::u16string ComponentKey(int32_t id) {
  std::u16string key = kContainerKey;
  key += u'\\';
  for (char c : std::to_string(id)) key += static_cast<char16_t>(c);
  return key;
}

// A file name cut by the 99-character limit: the list "a.dll," followed by a 100-character
// name is read as "a.dll" and the first 93 characters of that name.
const std::u16string kLongName = std::u16string(96, u'n') + u".dll";
// The list is 106 characters long: 6 for "a.dll," and 100 for the name. A cut at 99 leaves 93 of
// the name, which is kCutName's length. These constants must stay above kRegisterCases, which
// copies them during initialisation in order of definition.
const std::u16string kLongList = u"a.dll," + kLongName;
const std::string kCutName = std::string(93, 'n');

struct RegisterCase {
  const char* name;
  int32_t id;
  std::u16string files;
  std::u16string path;
  std::vector<std::string> present;  // entries made under C:\Prog\Dock
  int32_t result;
  std::u16string storedPath;  // "ProductPath" after a registration
};
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

// The cases fix how input is read: commas and spaces both separate names, a list without names
// fails, and a folder counts as an entry. "C:/Prog//Dock" is stored with single backslashes, while
// a trailing backslash is kept.
const RegisterCase kRegisterCases[] = {
    {"BothFilesPresent",
     65536,
     u"a.dll,b.dll",
     u"C:/Prog//Dock",
     {"a.dll", "b.dll"},
     0,
     u"C:\\Prog\\Dock"},
    {"OneFileMissing", 65536, u"a.dll,b.dll", u"C:/Prog//Dock", {"a.dll"}, -1, u""},
    {"SeparatorsOnly", 7, u" ,, , ", u"C:\\Prog\\Dock", {"a.dll"}, -1, u""},
    {"EmptyList", 7, u"", u"C:\\Prog\\Dock", {}, -1, u""},
    {"NegativeId", -1, u"a.dll", u"C:\\Prog\\Dock\\", {"a.dll"}, 0, u"C:\\Prog\\Dock\\"},
    {"EntriesInSubfoldersAndFolders",
     3,
     u"sub\\x.dll  bin",
     u"C:\\Prog\\Dock",
     {"sub/x.dll", "bin/"},
     0,
     u"C:\\Prog\\Dock"},
    {"ListCutAt99Characters",
     4,
     kLongList,
     u"C:\\Prog\\Dock",
     {"a.dll", kCutName},
     0,
     u"C:\\Prog\\Dock"},
    {"FullNameBeyond99IsNotLookedFor",
     4,
     kLongList,
     u"C:\\Prog\\Dock",
     {"a.dll", std::string(96, 'n') + ".dll"},
     -1,
     u""},
};

class RegisterTest : public HostTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterTest, RegistersOnlyWhatIsComplete) {
  const RegisterCase& c = GetParam();
  // The entries come first because registration checks them: with b.dll missing from "a.dll,b.dll"
  // the result is -1.
  for (const std::string& entry : c.present) MakeEntry(m_prefix.DriveC() + "Prog/Dock", entry);
  auto* component = Query<IComponent>(IID_IComponent);
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(component->RegisterComponent(c.id, u"Dock", c.files.c_str(), c.path.c_str()), c.result);
  std::u16string key = ComponentKey(c.id);
  if (c.result == 0) {
    EXPECT_EQ(ReadValue(key, u"ProductName"), u"Dock");
    // The list is stored whole even when it was read cut. In the 99-character case only the cut
    // name exists on disk, so the count of 1 below shows that counting cuts the stored list in the
    // same way.
    EXPECT_EQ(ReadValue(key, u"ProductFiles"), c.files);
    EXPECT_EQ(ReadValue(key, u"ProductPath"), c.storedPath);
    EXPECT_EQ(component->CountComponents(), 1);
  } else {
    // A refused registration must leave no half-written key behind.
    EXPECT_FALSE(KeyExists(key));
    EXPECT_EQ(component->CountComponents(), 0);
  }
  component->Release();
}

INSTANTIATE_TEST_SUITE_P(Cases, RegisterTest, ::testing::ValuesIn(kRegisterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, RegisterFailsWithoutWritingForAUserWhoCannotCreateTheKey) {
  // The listed file exists, so missing rights are the only reason left for the failure.
  MakeEntry(m_prefix.DriveC() + "Prog/Dock", "a.dll");
  win::MachineFacts facts = win::Facts();
  facts.elevated = false;
  ASSERT_TRUE(win::SetFacts(facts));
  auto* component = Query<IComponent>(IID_IComponent);
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(component->RegisterComponent(5, u"Dock", u"a.dll", u"C:\\Prog\\Dock"), -1);
  // Checks the container and not just the key for id 5, so a parent key created on the way would
  // fail the test too.
  EXPECT_FALSE(KeyExists(kContainerKey));
  component->Release();
}

TEST_F(HostTest, RegisterRefusesNullTextsWithoutWriting) {
  // With the file in place, each -1 below can only come from the null text in that call.
  MakeEntry(m_prefix.DriveC() + "Prog/Dock", "a.dll");
  auto* component = Query<IComponent>(IID_IComponent);
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(component->RegisterComponent(5, nullptr, u"a.dll", u"C:\\Prog\\Dock"), -1);
  EXPECT_EQ(component->RegisterComponent(5, u"Dock", nullptr, u"C:\\Prog\\Dock"), -1);
  EXPECT_EQ(component->RegisterComponent(5, u"Dock", u"a.dll", nullptr), -1);
  EXPECT_FALSE(KeyExists(kContainerKey));
  component->Release();
}

TEST_F(HostTest, CountsComponentsWhoseFilesAreAllPresent) {
  auto* component = Query<IComponent>(IID_IComponent);
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(component->CountComponents(), 0) << "no container key yet";
  const std::string dock = m_prefix.DriveC() + "Prog/Dock";
  for (const char* file : {"a.dll", "b.dll", "c.dll"}) MakeEntry(dock, file);
  ASSERT_EQ(component->RegisterComponent(1, u"One", u"a.dll", u"C:\\Prog\\Dock"), 0);
  ASSERT_EQ(component->RegisterComponent(2, u"Two", u"a.dll,b.dll", u"C:\\Prog\\Dock"), 0);
  ASSERT_EQ(component->RegisterComponent(3, u"Three", u"c.dll", u"C:\\Prog\\Dock"), 0);
  EXPECT_EQ(component->CountComponents(), 3);
  // The registration of component 2 stays; it stops counting because one of its two files is gone,
  // so 3 becomes 2.
  fs::remove(dock + "/b.dll");
  EXPECT_EQ(component->CountComponents(), 2);

  // Registrations written by others: any key name counts, empty values do not.
  {
    // One key object is pointed at three keys in turn, and the block ends its life before the
    // count is taken again.
    RRegKey key;
    ASSERT_TRUE(
        key.Create(win::HKEY_LOCAL_MACHINE, (std::u16string(kContainerKey) + u"\\extra").c_str()));
    key.WriteString(u"ProductFiles", u"c.dll");
    key.WriteString(u"ProductPath", u"C:\\Prog\\Dock");
    ASSERT_TRUE(
        key.Create(win::HKEY_LOCAL_MACHINE, (std::u16string(kContainerKey) + u"\\nopath").c_str()));
    key.WriteString(u"ProductFiles", u"c.dll");
    key.WriteString(u"ProductPath", u"");
    ASSERT_TRUE(key.Create(win::HKEY_LOCAL_MACHINE,
                           (std::u16string(kContainerKey) + u"\\nofiles").c_str()));
    key.WriteString(u"ProductPath", u"C:\\Prog\\Dock");
  }
  // Components 1 and 3 plus "extra" make 3. Component 2 still lacks b.dll, "nopath" has an empty
  // path and "nofiles" has no file list, so none of these counts.
  EXPECT_EQ(component->CountComponents(), 3);

  EXPECT_EQ(component->UnregisterComponent(3), 0);
  EXPECT_FALSE(KeyExists(ComponentKey(3)));
  // Component 1 and "extra" remain.
  EXPECT_EQ(component->CountComponents(), 2);
  EXPECT_EQ(component->UnregisterComponent(3), -1) << "already gone";
  EXPECT_EQ(component->UnregisterComponent(99), -1) << "never registered";
  component->Release();
}

// --- the library's exports -------------------------------------------------------------------

TEST(Exports, EachLibraryExportsItsOneFunction) {
  const std::pair<const char*, const char*> libraries[] = {
      {"bin/rcomponent.dll", "DllQueryInterface"}, {"standin/rtally.dll", "GetExportInterface"}};
  for (const auto& [file, symbol] : libraries) {
    std::string out;
    // nm lists the dynamic symbols the file defines, and awk keeps the last column, the name.
    ASSERT_EQ(
        rctest::RunCommand(
            "nm -D --defined-only '" + rctest::BuildPath(file) + "' | awk '{print $NF}'", &out),
        0);
    // The match is exact, so one more exported symbol would add a line and fail the test.
    EXPECT_EQ(out, std::string(symbol) + "\n") << file;
  }
}

}  // namespace
