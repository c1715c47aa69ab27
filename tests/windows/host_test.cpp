// The library as a Windows host sees it: rcomponent.dll loaded by path with LoadLibraryW and
// driven through the public header only (<windows.h> included before it here; the other two
// orders are compiled beside this file). Exit code 0 when every check holds.
#include <windows.h>

#include "rcomponent.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

::IUnknown* AsSdkUnknownAfter(IMobileUpdate* update);
const GUID* SetupIdentifierAlone();

namespace {

int g_failures = 0;

#define CHECK_EQ(a, b)                                                                 \
  do {                                                                                 \
    auto va = (a);                                                                     \
    auto vb = (b);                                                                     \
    if (!(va == vb)) {                                                                 \
      std::printf("FAIL %s:%d: %s == %s (%lld vs %lld)\n", __FILE__, __LINE__, #a, #b, \
                  static_cast<long long>(va), static_cast<long long>(vb));             \
      ++g_failures;                                                                    \
    }                                                                                  \
  } while (0)
#define CHECK(c)                                               \
  do {                                                         \
    if (!(c)) {                                                \
      std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #c); \
      ++g_failures;                                            \
    }                                                          \
  } while (0)

struct ClassCase {
  const char* name;
  GUID iid;
  bool strict;  // QueryInterface answers; else it fails for every identifier
};

const ClassCase kClasses[] = {
    {"IComponent", IID_IComponent, false},      {"ISetup", IID_ISetup, false},
    {"IMobileUpdate", IID_IMobileUpdate, true}, {"ICurlWrap", IID_ICurlWrap, true},
    {"IRChannelFile", IID_IRChannelFile, true},
};

long long P(const void* p) { return static_cast<long long>(reinterpret_cast<uintptr_t>(p)); }

void CheckClass(DllQueryInterfaceFn query, const ClassCase& c) {
  std::printf("class %s\n", c.name);
  auto* object = static_cast<IUnknown*>(query(c.iid));
  CHECK(object != nullptr);
  if (!object) return;
  CHECK_EQ(object->AddRef(), 2u);
  CHECK_EQ(object->Release(), 1u);
  const GUID& other =
      std::memcmp(&c.iid, &IID_ISetup, sizeof(GUID)) == 0 ? IID_IComponent : IID_ISetup;
  void* const untouched = reinterpret_cast<void*>(0x1234);
  if (!c.strict) {
    for (const GUID* iid : {&IID_IUnknown, &c.iid, &other}) {
      void* out = untouched;
      CHECK_EQ(object->QueryInterface(*iid, &out), RC_E_FAIL);
      CHECK_EQ(P(out), P(untouched));
    }
    CHECK_EQ(object->QueryInterface(c.iid, nullptr), RC_E_FAIL);
    CHECK_EQ(object->AddRef(), 2u);
    CHECK_EQ(object->Release(), 1u);
  } else {
    CHECK_EQ(object->QueryInterface(IID_IUnknown, nullptr), RC_E_INVALIDARG);
    void* out = untouched;
    CHECK_EQ(object->QueryInterface(IID_IUnknown, &out), RC_S_OK);
    CHECK_EQ(P(out), P(object));
    out = untouched;
    CHECK_EQ(object->QueryInterface(c.iid, &out), RC_S_OK);
    CHECK_EQ(P(out), P(object));
    out = untouched;
    CHECK_EQ(object->QueryInterface(other, &out), RC_E_NOINTERFACE);
    CHECK_EQ(P(out), 0);
    CHECK_EQ(object->AddRef(), 4u);
    CHECK_EQ(object->Release(), 3u);
    CHECK_EQ(object->Release(), 2u);
    CHECK_EQ(object->Release(), 1u);
  }
  CHECK_EQ(object->Release(), 0u);
  for (size_t byte = 0; byte < sizeof(GUID); ++byte) {
    GUID changed = c.iid;
    reinterpret_cast<uint8_t*>(&changed)[byte] ^= 0x01;
    CHECK_EQ(P(query(changed)), 0);
  }
}

// The version resource as GetFileVersionInfoW reads it.
void CheckVersion(const wchar_t* path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  CHECK(size > 0);
  std::vector<char> block(size);
  CHECK(GetFileVersionInfoW(path, 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  CHECK(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  if (fixed) {
    CHECK_EQ(fixed->dwSignature, 0xFEEF04BDu);
    CHECK_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(RC_TEST_VERSION_MS));
    CHECK_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(RC_TEST_VERSION_LS));
    CHECK_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  }
  wchar_t* product = nullptr;
  CHECK(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductName",
                       reinterpret_cast<void**>(&product), &length));
  CHECK(product && std::wstring(product) == L"pocketdock");
}

// The host frees the library while it still holds the object of the class named: FreeLibrary
// returns (the library stays while a thread of its own runs) and so does the process's exit.
// run-wine bounds the run with a time-out; a hang is the fault.
int UnloadWithObjectAlive(const std::wstring& path, const std::wstring& name) {
  const ClassCase* chosen = nullptr;
  for (const ClassCase& c : kClasses)
    if (name == std::wstring(c.name, c.name + std::strlen(c.name))) chosen = &c;
  CHECK(chosen != nullptr);
  HMODULE library = LoadLibraryW(path.c_str());
  CHECK(library != nullptr);
  if (!chosen || !library) return 1;
  auto query = reinterpret_cast<DllQueryInterfaceFn>(
      reinterpret_cast<void*>(GetProcAddress(library, "DllQueryInterface")));
  CHECK(query != nullptr);
  void* object = query ? query(chosen->iid) : nullptr;
  CHECK(object != nullptr);
  CHECK(FreeLibrary(library));
  std::printf("freed with %s alive: %d failure(s)\n", chosen->name, g_failures);
  std::fflush(stdout);
  return g_failures ? 1 : 0;
}

// Cancel called from another thread while DownloadFiles runs, as a host's cancel button does:
// at the first progress event a thread of its own calls Cancel and ends. The download then
// stops early with a failure, and nothing is replaced (UpdateFiles is not called).
struct CancelRun {
  IMobileUpdate* update = nullptr;
  int events = 0;
  int endsAfterCancel = 0;
  bool cancelled = false;
};

DWORD WINAPI CallCancel(LPVOID update) {
  static_cast<IMobileUpdate*>(update)->Cancel();
  return 0;
}

int32_t RC_CALL CancelAtFirstEvent(const char16_t* event, const char16_t*, void* ctx) {
  auto* run = static_cast<CancelRun*>(ctx);
  ++run->events;
  if (run->cancelled) {
    std::u16string name = event ? event : u"";
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, u"End") == 0) ++run->endsAfterCancel;
    return 0;
  }
  run->cancelled = true;
  HANDLE thread = CreateThread(nullptr, 0, &CallCancel, run->update, 0, nullptr);
  CHECK(thread != nullptr);
  if (thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  return 0;
}

int CancelFromAnotherThread(const std::wstring& path) {
  HMODULE library = LoadLibraryW(path.c_str());
  CHECK(library != nullptr);
  if (!library) return 1;
  auto query = reinterpret_cast<DllQueryInterfaceFn>(
      reinterpret_cast<void*>(GetProcAddress(library, "DllQueryInterface")));
  auto* update = query ? static_cast<IMobileUpdate*>(query(IID_IMobileUpdate)) : nullptr;
  CHECK(update != nullptr);
  if (!update) return 1;
  CancelRun run;
  run.update = update;
  CHECK_EQ(update->Init(), 0);
  CHECK_EQ(update->SetProcessCallback(&CancelAtFirstEvent, &run), 0);
  CHECK_EQ(update->CheckUpdate(), RC_CHECK_OK);
  uint32_t size = 0, count = 0;
  update->GetTotalInfo(&size, &count);
  CHECK(count >= 3);
  const int32_t downloaded = update->DownloadFiles();
  CHECK(downloaded != RC_DOWNLOAD_OK);
  CHECK(run.cancelled);
  // The item under way when the cancel came may still finish; the others are never begun.
  CHECK(run.endsAfterCancel <= 1);
  std::printf("cancelled: %u items listed, %d events, DownloadFiles %d\n", count, run.events,
              downloaded);
  CHECK_EQ(update->Release(), 0u);
  FreeLibrary(library);
  std::printf("%s: %d failure(s)\n", g_failures ? "FAILED" : "passed", g_failures);
  return g_failures ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring path = argc > 1 ? argv[1] : L"rcomponent.dll";
  if (argc > 3 && std::wstring(argv[2]) == L"--unload-alive")
    return UnloadWithObjectAlive(path, argv[3]);
  if (argc > 2 && std::wstring(argv[2]) == L"--cancel") return CancelFromAnotherThread(path);
  HMODULE library = LoadLibraryW(path.c_str());
  CHECK(library != nullptr);
  if (!library) return 1;
  auto query = reinterpret_cast<DllQueryInterfaceFn>(
      reinterpret_cast<void*>(GetProcAddress(library, "DllQueryInterface")));
  CHECK(query != nullptr);
  // The export is undecorated: no stdcall-style name exists beside it.
  CHECK(GetProcAddress(library, "_DllQueryInterface@4") == nullptr);
  CHECK(GetProcAddress(library, "DllQueryInterface@4") == nullptr);
  if (!query) return 1;
  for (const ClassCase& c : kClasses) CheckClass(query, c);
  CHECK_EQ(P(query(IID_IUnknown)), 0);
  // The same interface seen through the other header orders.
  auto* update = static_cast<IMobileUpdate*>(query(IID_IMobileUpdate));
  CHECK(update != nullptr);
  if (update) {
    CHECK_EQ(P(AsSdkUnknownAfter(update)), P(update));
    CHECK_EQ(update->Release(), 0u);
  }
  CHECK_EQ(std::memcmp(SetupIdentifierAlone(), &IID_ISetup, sizeof(GUID)), 0);
  CheckVersion(path.c_str());
  FreeLibrary(library);
  std::printf("%s: %d failure(s)\n", g_failures ? "FAILED" : "passed", g_failures);
  return g_failures ? 1 : 0;
}
