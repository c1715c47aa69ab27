// No exception leaves the library: every operation of every object the factory hands out, and
// the factory itself, run with the n-th allocation of the run failing, for n = 1, 2, ... until
// a run meets no failure. Each faulted run must give the operation's result for running out
// of memory or its normal result (where the library absorbed the failure), throw nothing, and
// leave the object working (the operation then gives its normal result) and releasable.
//
// Every case runs twice: over the static libraries linked into this program and over the
// built library loaded by path, as a host loads it (the allocation seam reaches both).
//
// The version request is left out (the update object's CheckUpdate runs with "SkipVrsForce",
// the channel-file object's CheckUpdate is not walked): memory that runs out while the
// channel settings are read makes it fall back to the built-in version servers, which are not
// on the loopback.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/channel_fixture.h"
#include "rcomponent.h"
#include "support/alloc_fault.h"
#include "support/machine_files.h"
#include "support/tally_journal.h"
#include "support/test_server.h"
#include "util/reg_key.h"
#include "win/emu/com.h"

namespace {

using rctest::Reply;
using rctest::ScopedAllocFault;
using rctest::WriteMachineFile;
using ::testing::AnyOfArray;
using ::testing::IsEmpty;

enum class Library { kLinked, kLoaded };

class NoExceptionTest;

// One operation of one object: the object the factory makes for iid (none for a factory case),
// brought by prepare to the state the operation needs, then run once with a fault armed.
struct Operation {
  const char* name;
  const GUID* iid;  // null: the case runs the factory itself
  std::function<void(NoExceptionTest&, void* object)> prepare;
  std::function<int32_t(NoExceptionTest&, void* object)> run;
  // The results a run may give when an allocation failed, besides its normal result.
  std::vector<int32_t> outOfMemory;
};

template <class Interface>
Interface* As(void* object) {
  return static_cast<Interface*>(object);
}

void ReleaseObject(void* object) {
  if (object) static_cast<IUnknown*>(object)->Release();
}

// The host's sink for DownloadToSink: takes every block.
struct CountingSink final : IRWebFileEx {
  int32_t RC_CALL Open() override { return 0; }
  int32_t RC_CALL Seek(int64_t) override { return 0; }
  int32_t RC_CALL Write(const void*, uint32_t size) override {
    bytes += size;
    return 0;
  }
  int32_t RC_CALL Close() override { return 0; }
  int32_t RC_CALL Progress(double) override { return 0; }
  uint64_t bytes = 0;
};

constexpr char16_t kComponentFolder[] = u"C:\\parts";
constexpr char16_t kDestination[] = u"C:\\elsewhere\\b.apk";
constexpr char16_t kSetupFolder[] = u"C:\\pocketdock";
constexpr char16_t kSiblingFolder[] = u"C:\\Cellmora";

// The machine of every case: the library in C:\Program Files\pocketdock (the linked libraries
// told so through the module seam, the loaded one installed there), both update channels and
// the items of the host's transfers served by m_server, a version answer that lets both
// channels take part.
class NoExceptionTest : public rctest::ChannelSiteTest,
                        public ::testing::WithParamInterface<std::tuple<Library, Operation>> {
 protected:
  void SetUp() override {
    ChannelSiteTest::SetUp();
    WriteServerConfig(
        "[common]\nChannelCount=2\n[Channel0]\nIndexName=index\nServer0=" + m_server.Url("/s/") +
        "\n[Channel1]\nIndexName=index_apk\nServer0=" + m_server.Url("/p/") + "\n");
    ChannelSiteTest::PublishChannel(m_server, "/s/", "index", "bin/", {m_program});
    ChannelSiteTest::PublishChannel(m_server, "/p/", "index_apk", "apk/", {m_package});
    rctest::ServeVersionAnswer(m_server, "[common]\ns=0\np=0\n");
    m_server.Route("/text", Reply::Whole("text of the answer"));
    m_textUrl = m_server.Url("/text");
    if (std::get<Library>(GetParam()) == Library::kLoaded) {
      const std::string folder = m_prefix.DriveC() + "Program Files/pocketdock";
      ASSERT_TRUE(rctest::InstallLibrary(folder, rctest::kModuleFolder));
      m_library = dlopen((folder + "/rcomponent.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(m_library, nullptr) << dlerror();
      m_query = reinterpret_cast<DllQueryInterfaceFn>(dlsym(m_library, "DllQueryInterface"));
      ASSERT_NE(m_query, nullptr);
    }
  }
  // The library stays loaded until the process ends, as a host keeps it.

 public:
  void* Query(const GUID& iid) { return m_query(iid); }
  // The served text's URL, made before any fault is armed.
  const std::string& TextUrl() const { return m_textUrl; }

  // The machine as a new update finds it: no download folder, no installed item. (A staged
  // copy that a failed replacement left behind is a fault: see StagedCopies.)
  void ForgetUpdates() {
    std::filesystem::remove_all(rctest::HostPathOf(rctest::kDownloadFolder));
    std::filesystem::remove_all(rctest::HostPathOf(ModuleFile(u"apk")));
    std::filesystem::remove_all(rctest::HostPathOf(ModuleFile(u"lib")));
    RemoveMachineFile(ModuleFile(u"a.dll"));
    std::filesystem::remove_all(rctest::HostPathOf(u"C:\\elsewhere"));
  }
  // Publishes the program files as count items: a.dll and, below lib\, images and data files.
  // Lists of kMinItems and more are staged ahead by worker threads.
  void PublishPrograms(size_t count) {
    std::vector<SiteFile> files = {m_program};
    for (size_t i = 1; i < count; ++i) {
      files.push_back({"p" + std::to_string(i) + (i % 2 ? ".dll" : ".txt"), "lib\\",
                       std::string(500 + i, static_cast<char>('a' + i))});
    }
    ChannelSiteTest::PublishChannel(m_server, "/s/", "index", "bin/", files);
  }
  // Every file below the install folder (the working folder included) whose name holds "~new":
  // a staged copy that was never placed nor deleted.
  static std::vector<std::string> StagedCopies() {
    std::vector<std::string> found;
    std::error_code missing;
    for (auto it = std::filesystem::recursive_directory_iterator(
             rctest::HostPathOf(rctest::kModuleFolder), missing);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name.find("~new") != std::string::npos) found.push_back(it->path().string());
    }
    return found;
  }
  // An update object that has run Init and CheckUpdate (and DownloadFiles when downloaded).
  static void CheckedUpdate(NoExceptionTest& test, void* object, bool downloaded,
                            size_t programs = 1) {
    test.ForgetUpdates();
    if (programs != 1) test.PublishPrograms(programs);
    auto* update = As<IMobileUpdate>(object);
    ASSERT_EQ(update->Init(), RC_CHANNEL_OK);
    ASSERT_EQ(update->CheckUpdate(), RC_CHECK_OK);
    if (downloaded) {
      ASSERT_EQ(update->DownloadFiles(), RC_DOWNLOAD_OK);
    }
  }
  static void CheckedChannel(NoExceptionTest& test, void* object, bool downloaded) {
    test.ForgetUpdates();
    auto* channel = As<IRChannelFile>(object);
    ASSERT_EQ(channel->Init(u"index_apk", nullptr), RC_CHANNEL_OK);
    ASSERT_EQ(channel->CheckUpdate(), RC_CHANNEL_OK);
    if (downloaded) {
      ASSERT_EQ(channel->DownloadFiles(), RC_CHANNEL_OK);
    }
  }
  static void ComponentFiles() {
    WriteMachineFile(std::u16string(kComponentFolder) + u"\\a.txt", "a");
    WriteMachineFile(std::u16string(kComponentFolder) + u"\\b.txt", "b");
  }
  static void RegisteredComponents(void* object) {
    ComponentFiles();
    ASSERT_EQ(As<IComponent>(object)->RegisterComponent(7, u"seven", u"a.txt", kComponentFolder),
              RC_COMPONENT_OK);
    ASSERT_EQ(As<IComponent>(object)->RegisterComponent(8, u"eight", u"b.txt", kComponentFolder),
              RC_COMPONENT_OK);
  }
  // The product installed in C:\pocketdock with no component left: Uninstall removes it all.
  static void InstalledProduct() {
    WriteMachineFile(std::u16string(kSetupFolder) + u"\\rcomponent.dll", "library");
    WriteMachineFile(std::u16string(kSetupFolder) + u"\\pocketdock.exe", "program");
    RRegKey key;
    ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velbrook\\pocketdock"), 1);
    ASSERT_EQ(key.WriteString(u"Install Path", kSetupFolder), 1);
  }
  // The sibling product installed in C:\Cellmora: Install removes it first.
  static void InstalledSibling() {
    WriteMachineFile(std::u16string(kSiblingFolder) + u"\\cellmora.exe", "program");
    RRegKey key;
    ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Cellmora"), 1);
    ASSERT_EQ(key.WriteString(u"Install Path", kSiblingFolder), 1);
  }

 private:
  const SiteFile m_program{"a.dll", "", std::string(3000, 'a')};
  const SiteFile m_package{"b.apk", "apk\\", "package bytes"};
  rctest::RTestServer m_server;
  std::string m_textUrl;
  void* m_library = nullptr;
  DllQueryInterfaceFn m_query = &DllQueryInterface;
};

void Nothing(NoExceptionTest&, void*) {}

// The factory's case for one identifier: 1 when an object came back (released at once), 0 for
// null.
Operation Creation(const char* name, const GUID& iid) {
  return {name,
          nullptr,
          Nothing,
          [&iid](NoExceptionTest& test, void*) {
            void* object = test.Query(iid);
            ReleaseObject(object);
            return object ? 1 : 0;
          },
          {0}};
}

// QueryInterface of the object for iid, asked for the object's own identifier (a reference it
// hands out is given back).
Operation Querying(const char* name, const GUID* iid) {
  return {name,
          iid,
          Nothing,
          [iid](NoExceptionTest&, void* object) {
            void* out = nullptr;
            const RcResult result = static_cast<IUnknown*>(object)->QueryInterface(*iid, &out);
            ReleaseObject(out);
            return result;
          },
          {}};
}

std::vector<Operation> Operations() {
  using T = NoExceptionTest;
  auto update = [](void* o) { return As<IMobileUpdate>(o); };
  auto channel = [](void* o) { return As<IRChannelFile>(o); };
  auto curl = [](void* o) { return As<ICurlWrap>(o); };
  auto setup = [](void* o) { return As<ISetup>(o); };
  auto component = [](void* o) { return As<IComponent>(o); };
  const GUID* kUpdate = &IID_IMobileUpdate;
  const GUID* kChannel = &IID_IRChannelFile;
  const GUID* kCurl = &IID_ICurlWrap;
  const GUID* kSetup = &IID_ISetup;
  const GUID* kComponent = &IID_IComponent;
  return {
      Creation("Create_IComponent", IID_IComponent),
      Creation("Create_ISetup", IID_ISetup),
      Creation("Create_IMobileUpdate", IID_IMobileUpdate),
      Creation("Create_ICurlWrap", IID_ICurlWrap),
      Creation("Create_IRChannelFile", IID_IRChannelFile),
      Creation("Create_Unknown", GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}),

      Querying("Update_QueryInterface", kUpdate),
      {"Update_Init",
       kUpdate,
       [](T& t, void*) { t.ForgetUpdates(); },
       [=](T&, void* o) { return update(o)->Init(); },
       {RC_CHANNEL_FAILED}},
      {"Update_SetOption",
       kUpdate,
       Nothing,
       [=](T&, void* o) { return update(o)->SetOption(u"SkipVrs", u"1"); },
       {}},
      {"Update_SetProcessCallback",
       kUpdate,
       Nothing,
       [=](T&, void* o) { return update(o)->SetProcessCallback(nullptr, nullptr); },
       {}},
      // Without the version request (see the file comment).
      {"Update_CheckUpdate",
       kUpdate,
       [=](T& t, void* o) {
         t.ForgetUpdates();
         ASSERT_EQ(update(o)->Init(), RC_CHANNEL_OK);
         ASSERT_EQ(update(o)->SetOption(u"SkipVrsForce", u"1"), 0);
       },
       // Memory that runs out inside a step may show as that step's failure.
       [=](T&, void* o) { return update(o)->CheckUpdate(); },
       {RC_CHECK_INDEX_DOWNLOAD_FAILED, RC_CHECK_INDEX_PARSE_FAILED, RC_CHECK_VERSION_FAILED}},
      {"Update_GetTotalInfo",
       kUpdate,
       [](T& t, void* o) { T::CheckedUpdate(t, o, false); },
       [=](T&, void* o) {
         uint32_t size = 0, count = 0;
         return update(o)->GetTotalInfo(&size, &count) + static_cast<int32_t>(count);
       },
       {}},
      {"Update_DownloadFiles",
       kUpdate,
       [](T& t, void* o) { T::CheckedUpdate(t, o, false); },
       [=](T&, void* o) { return update(o)->DownloadFiles(); },
       {RC_DOWNLOAD_ITEM_FAILED}},
      {"Update_UpdateFiles",
       kUpdate,
       [](T& t, void* o) { T::CheckedUpdate(t, o, true, 3); },
       [=](T&, void* o) { return update(o)->UpdateFiles(); },
       {RC_UPDATE_FILES_PROGRAM_FAILED | RC_UPDATE_FILES_PACKAGE_FAILED}},
      // A list long enough for its staged copies to be made ahead by worker threads.
      {"Update_UpdateFilesOfALongList",
       kUpdate,
       [](T& t, void* o) { T::CheckedUpdate(t, o, true, 9); },
       [=](T&, void* o) { return update(o)->UpdateFiles(); },
       {RC_UPDATE_FILES_PROGRAM_FAILED | RC_UPDATE_FILES_PACKAGE_FAILED}},
      {"Update_Cancel", kUpdate, Nothing, [=](T&, void* o) { return update(o)->Cancel(); }, {1}},
      {"Update_IsGroupChanged",
       kUpdate,
       Nothing,
       [=](T&, void* o) { return update(o)->IsGroupChanged(); },
       {}},
      {"Update_Reserved", kUpdate, Nothing, [=](T&, void* o) { return update(o)->Reserved(); }, {}},

      Querying("Channel_QueryInterface", kChannel),
      {"Channel_Init",
       kChannel,
       Nothing,
       [=](T&, void* o) { return channel(o)->Init(u"index_apk", nullptr); },
       {RC_CHANNEL_FAILED}},
      {"Channel_DownloadFiles",
       kChannel,
       [](T& t, void* o) { T::CheckedChannel(t, o, false); },
       [=](T&, void* o) { return channel(o)->DownloadFiles(); },
       {RC_CHANNEL_DOWNLOAD_FAILED}},
      {"Channel_UpdateFiles",
       kChannel,
       [](T& t, void* o) { T::CheckedChannel(t, o, true); },
       [=](T&, void* o) { return channel(o)->UpdateFiles(); },
       {RC_CHANNEL_FAILED}},
      {"Channel_DownloadAndUpdateFile",
       kChannel,
       [](T& t, void* o) { T::CheckedChannel(t, o, false); },
       [=](T&, void* o) { return channel(o)->DownloadAndUpdateFile(u"b.apk", kDestination); },
       {RC_CHANNEL_FAILED}},
      {"Channel_Cancel", kChannel, Nothing, [=](T&, void* o) { return channel(o)->Cancel(); }, {}},

      Querying("Curl_QueryInterface", kCurl),
      {"Curl_Post",
       kCurl,
       Nothing,
       [=](T& t, void* o) {
         const std::string& url = t.TextUrl();
         char* body = nullptr;
         int32_t length = 0;
         const int32_t result = curl(o)->Post(url.c_str(), "a=1", 3, &body, &length);
         curl(o)->FreeBuffer(body);
         return result;
       },
       {RC_CURL_OUT_OF_MEMORY}},
      {"Curl_Get",
       kCurl,
       Nothing,
       [=](T& t, void* o) {
         const std::string& url = t.TextUrl();
         char* body = nullptr;
         int32_t length = 0;
         const int32_t result = curl(o)->Get(url.c_str(), "q=1", &body, &length, 10);
         curl(o)->FreeBuffer(body);
         return result;
       },
       {RC_CURL_OUT_OF_MEMORY}},
      {"Curl_GetWithHeaders",
       kCurl,
       Nothing,
       [=](T& t, void* o) {
         const std::string& url = t.TextUrl();
         char* body = nullptr;
         char* headers = nullptr;
         int32_t bodyLength = 0, headersLength = 0;
         const int32_t result = curl(o)->GetWithHeaders(url.c_str(), nullptr, &body, &bodyLength,
                                                        &headers, &headersLength, 10);
         curl(o)->FreeBuffer(body);
         curl(o)->FreeBuffer(headers);
         return result;
       },
       {RC_CURL_OUT_OF_MEMORY}},
      {"Curl_DownloadToFile",
       kCurl,
       Nothing,
       [=](T& t, void* o) {
         const std::string& url = t.TextUrl();
         return curl(o)->DownloadToFile(url.c_str(), u"C:\\downloads\\deep\\text.txt");
       },
       // A folder or file that cannot be made for want of memory is a body not stored.
       {RC_CURL_OUT_OF_MEMORY, RC_CURL_WRITE_FAILED}},
      {"Curl_DownloadToSink",
       kCurl,
       Nothing,
       [=](T& t, void* o) {
         const std::string& url = t.TextUrl();
         CountingSink sink;
         return curl(o)->DownloadToSink(url.c_str(), &sink);
       },
       {RC_CURL_OUT_OF_MEMORY}},
      {"Curl_FreeBuffer",
       kCurl,
       Nothing,
       [=](T&, void* o) {
         curl(o)->FreeBuffer(nullptr);
         return 0;
       },
       {}},

      Querying("Setup_QueryInterface", kSetup),
      {"Setup_Install",
       kSetup,
       [](T&, void*) { T::InstalledSibling(); },
       [=](T&, void* o) { return setup(o)->Install(0); },
       {0}},
      {"Setup_Uninstall",
       kSetup,
       [](T&, void*) { T::InstalledProduct(); },
       [=](T&, void* o) { return setup(o)->Uninstall(7); },
       {}},
      {"Setup_Reserved", kSetup, Nothing, [=](T&, void* o) { return setup(o)->Reserved(0); }, {}},

      Querying("Component_QueryInterface", kComponent),
      {"Component_RegisterComponent",
       kComponent,
       [](T&, void*) { T::ComponentFiles(); },
       [=](T&, void* o) {
         return component(o)->RegisterComponent(7, u"seven", u"a.txt, b.txt", kComponentFolder);
       },
       {RC_COMPONENT_FAILED}},
      {"Component_UnregisterComponent",
       kComponent,
       [](T&, void* o) { T::RegisteredComponents(o); },
       [=](T&, void* o) { return component(o)->UnregisterComponent(7); },
       {RC_COMPONENT_FAILED}},
      {"Component_CountComponents",
       kComponent,
       [](T&, void* o) { T::RegisteredComponents(o); },
       // The registry answers a read that ran out of memory with a code, and a component whose
       // key cannot be read counts as absent: one of the two may be missed, never both.
       [=](T&, void* o) { return component(o)->CountComponents(); },
       {RC_COMPONENT_FAILED, 1}},
  };
}

// One run of an operation on a fresh, prepared object.
struct SlotRun {
  int32_t result = 0;
  bool hit = false;                 // the armed allocation was reached and failed
  size_t count = 0;                 // the allocations the run made
  int32_t again = 0;                // after a hit: prepared and run once more, with nothing failing
  std::vector<std::string> staged;  // staged copies the run left (StagedCopies)
};

// Runs the operation with the failAt-th allocation failing (0: none). An exception that leaves
// the operation fails the test.
SlotRun RunOnce(NoExceptionTest& test, const Operation& op, size_t failAt) {
  SlotRun run;
  void* object = op.iid ? test.Query(*op.iid) : nullptr;
  if (op.iid) {
    EXPECT_NE(object, nullptr);
  }
  op.prepare(test, object);
  try {
    ScopedAllocFault fault(failAt);
    run.result = op.run(test, object);
    run.hit = fault.Hit();
    run.count = fault.Count();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "\"" << e.what() << "\" left the operation";
    run.hit = true;
  }
  run.staged = NoExceptionTest::StagedCopies();
  if (run.hit) {
    // The same object, prepared and run again with nothing failing.
    try {
      op.prepare(test, object);
      run.again = op.run(test, object);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "\"" << e.what() << "\" left the run after the failure";
    }
  }
  ReleaseObject(object);
  return run;
}

// The allocation points a walk fails: each in turn up to kEachUpTo, then kSpreadPoints more
// spread evenly over the rest of a run of total allocations (a setup run makes tens of
// thousands, most of them reading the process list), then on in that step until a run meets
// no failure. A sanitizer build, which runs each point several times slower and is there to find
// leaks and misuse on the failure paths rather than to reach every point, walks fewer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
constexpr size_t kEachUpTo = 60;
constexpr size_t kSpreadPoints = 40;
#else
constexpr size_t kEachUpTo = 150;
constexpr size_t kSpreadPoints = 100;
#endif
size_t NextAllocationPoint(size_t failAt, size_t total) {
  if (failAt < kEachUpTo || total <= kEachUpTo + kSpreadPoints) return failAt + 1;
  return failAt + std::max<size_t>(1, (total - kEachUpTo) / kSpreadPoints);
}

}  // namespace

TEST_P(NoExceptionTest, EveryFailedAllocationGivesTheOperationsResult) {
  const Operation& op = std::get<Operation>(GetParam());
  const SlotRun reference = RunOnce(*this, op, 0);
  ASSERT_FALSE(HasFailure());
  EXPECT_THAT(reference.staged, IsEmpty());
  std::printf("%s: %zu allocations\n", op.name, reference.count);
  std::vector<int32_t> allowed = op.outOfMemory;
  allowed.push_back(reference.result);
  size_t walked = 0;
  for (size_t failAt = 1;; failAt = NextAllocationPoint(failAt, reference.count)) {
    SCOPED_TRACE("allocation " + std::to_string(failAt));
    const SlotRun run = RunOnce(*this, op, failAt);
    if (!run.hit) {
      EXPECT_EQ(run.result, reference.result);
      break;
    }
    ++walked;
    EXPECT_THAT(run.staged, IsEmpty()) << "a staged copy outlived the run";
    EXPECT_THAT(run.result, AnyOfArray(allowed));
    EXPECT_EQ(run.again, reference.result) << "the object works after the failure";
    if (HasFailure()) break;
  }
  RecordProperty("allocations", static_cast<int>(walked));
  std::printf("%s: %zu allocation points walked\n", op.name, walked);
}

INSTANTIATE_TEST_SUITE_P(Slots, NoExceptionTest,
                         ::testing::Combine(::testing::Values(Library::kLinked, Library::kLoaded),
                                            ::testing::ValuesIn(Operations())),
                         [](const ::testing::TestParamInfo<NoExceptionTest::ParamType>& info) {
                           return std::string(std::get<Library>(info.param) == Library::kLinked
                                                  ? "Linked_"
                                                  : "Loaded_") +
                                  std::get<Operation>(info.param).name;
                         });

// The task allocator's seam: a text the download object cannot copy for the host is not handed
// out (its out arguments stay as they were) while the transfer's result stands; a text copied
// before it is still the host's.
class TaskAllocatorTest : public rctest::PrefixTest {
 protected:
  void SetUp() override {
    m_server.Route("/text", Reply::Whole("text of the answer"));
    m_url = m_server.Url("/text");
  }
  void TearDown() override { win::FailNextCoTaskMemAllocs(0); }

  rctest::RTestServer m_server;
  std::string m_url;
};

TEST_F(TaskAllocatorTest, ATextThatCannotBeCopiedIsNotHandedOut) {
  enum class Call { kPost, kGet, kGetWithHeaders };
  struct Case {
    const char* label;
    Call call;
    int failing;  // the next task allocations that fail (the body is copied first)
    bool headersHanded;
  };
  const Case cases[] = {
      {"Post", Call::kPost, 1, false},
      {"Get", Call::kGet, 1, false},
      {"GetWithHeaders, the body's copy", Call::kGetWithHeaders, 1, true},
      {"GetWithHeaders, both copies", Call::kGetWithHeaders, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto* curl = static_cast<ICurlWrap*>(DllQueryInterface(IID_ICurlWrap));
    ASSERT_NE(curl, nullptr);
    char sentinel = 0;
    char* body = &sentinel;
    char* headers = &sentinel;
    int32_t bodyLength = -7, headersLength = -7;
    win::FailNextCoTaskMemAllocs(c.failing);
    int32_t result = 0;
    switch (c.call) {
      case Call::kPost:
        result = curl->Post(m_url.c_str(), "a=1", 3, &body, &bodyLength);
        break;
      case Call::kGet:
        result = curl->Get(m_url.c_str(), nullptr, &body, &bodyLength, 10);
        break;
      case Call::kGetWithHeaders:
        result = curl->GetWithHeaders(m_url.c_str(), nullptr, &body, &bodyLength, &headers,
                                      &headersLength, 10);
        break;
    }
    win::FailNextCoTaskMemAllocs(0);
    EXPECT_EQ(result, RC_CURL_OK);
    EXPECT_EQ(body, &sentinel);
    EXPECT_EQ(bodyLength, -7);
    if (c.headersHanded) {
      ASSERT_NE(headers, &sentinel);
      EXPECT_THAT(std::string(headers, static_cast<size_t>(headersLength)),
                  ::testing::StartsWith("HTTP/1.1 200"));
      curl->FreeBuffer(headers);
    } else {
      EXPECT_EQ(headers, &sentinel);
      EXPECT_EQ(headersLength, -7);
    }
    curl->Release();
  }
}
