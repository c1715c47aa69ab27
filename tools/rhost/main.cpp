// rhost: a command-line host for rcomponent.dll. It loads the library by path, asks its one
// export for an object and drives it the way the product's host does.
#include <signal.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/number.h"
#include "common/tool.h"
#include "rcomponent.h"
#include "win/base.h"
#include "win/crt.h"
#include "win/module.h"
#include "win/prefix.h"
#include "win/text.h"

namespace {

using rtool::Args;
using rtool::Fail;
using rtool::kExitFailed;
using rtool::kExitOk;
using rtool::kExitUsage;
constexpr int kExitNothingToDo = 3;

std::u16string U16(const std::string& text) { return win::Utf8ToUtf16(text); }
std::string U8(const char16_t* text) { return text ? win::Utf16ToUtf8(text) : std::string(); }

// The library named by --library; empty: the default.
std::string g_libraryPath;

// The loaded library and its export.
struct Library {
  win::HMODULE module = nullptr;
  DllQueryInterfaceFn query = nullptr;
};

// The library beside this program's own file, else the one this build made.
std::u16string DefaultLibrary() {
  std::vector<char16_t> self(1024);
  win::DWORD n = win::GetModuleFileNameW(nullptr, reinterpret_cast<win::LPWSTR>(self.data()),
                                         static_cast<win::DWORD>(self.size()));
  std::u16string path(self.data(), n);
  size_t slash = path.find_last_of(u"\\/");
  if (slash != std::u16string::npos) {
    std::u16string beside = path.substr(0, slash + 1) + u"rcomponent.dll";
    if (win::_waccess(reinterpret_cast<win::LPCWSTR>(beside.c_str()), win::kAccessExists) == 0)
      return beside;
  }
#ifdef _WIN32
  return u"rcomponent.dll";
#else
  return win::HostToWindowsPath(RHOST_BUILD_LIBRARY);
#endif
}

bool Load(Library* lib) {
  const std::string& given = g_libraryPath;
  std::u16string path = given.empty() ? DefaultLibrary() : U16(given);
#ifndef _WIN32
  if (!given.empty() && given[0] == '/') path = win::HostToWindowsPath(given);
#endif
  const std::string shown = win::Utf16ToUtf8(path);
  lib->module = win::LoadLibraryW(reinterpret_cast<win::LPCWSTR>(path.c_str()));
  if (!lib->module) {
    rtool::FailWithCode(shown, win::GetLastError());
    return false;
  }
  lib->query = reinterpret_cast<DllQueryInterfaceFn>(
      reinterpret_cast<void*>(win::GetProcAddress(lib->module, "DllQueryInterface")));
  if (!lib->query) {
    Fail(shown, "the library has no DllQueryInterface export");
    return false;
  }
  return true;
}

// One object of the library, released when it goes.
template <class Interface>
class Object {
 public:
  Object(const Library& lib, const GUID& iid) : m_p(static_cast<Interface*>(lib.query(iid))) {}
  ~Object() {
    if (m_p) m_p->Release();
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  Interface* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  Interface* m_p;
};

// --- Ctrl-C: a thread waits for SIGINT/SIGTERM and calls the running object's Cancel ---------

#ifdef _WIN32
// On Windows the runtime calls the SIGINT handler on a thread of its own for each Ctrl-C.
class CancelWatch {
 public:
  template <class Interface>
  explicit CancelWatch(Interface* object) {
    s_cancel = [](void* o) { static_cast<Interface*>(o)->Cancel(); };
    s_object = object;
    std::signal(SIGINT, &OnSignal);
  }
  ~CancelWatch() {
    std::signal(SIGINT, SIG_DFL);
    s_object = nullptr;
  }

 private:
  static void OnSignal(int) {
    std::signal(SIGINT, &OnSignal);
    std::fprintf(stderr, "\nrhost: cancelling\n");
    if (void* object = s_object) s_cancel(object);
  }
  static inline std::atomic<void*> s_object{nullptr};
  static inline void (*s_cancel)(void*) = nullptr;
};
#else
class CancelWatch {
 public:
  template <class Interface>
  explicit CancelWatch(Interface* object) {
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGINT);
    sigaddset(&m_signals, SIGTERM);
    sigaddset(&m_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    m_thread = std::thread([this, object] {
      int signal = 0;
      while (sigwait(&m_signals, &signal) == 0) {
        if (signal == SIGUSR1 && m_done) return;
        if (signal != SIGUSR1) {
          std::fprintf(stderr, "\nrhost: cancelling\n");
          object->Cancel();
        }
      }
    });
  }
  ~CancelWatch() {
    m_done = true;
    pthread_kill(m_thread.native_handle(), SIGUSR1);
    m_thread.join();
  }

 private:
  sigset_t m_signals;
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};
#endif

// --- progress on stderr --------------------------------------------------------------------

struct Progress {
  bool terminal = false;
  uint32_t totalSize = 0;
  uint32_t totalCount = 0;
  uint32_t steps = 0;  // files downloaded plus files replaced so far
  bool lineOpen = false;
};

// The value of key="..." in an event's argument text, empty when absent.
std::string ArgValue(const std::string& args, const std::string& key) {
  const std::string start = key + "=\"";
  size_t at = args.find(start);
  if (at == std::string::npos) return {};
  at += start.size();
  size_t end = args.find('"', at);
  return args.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// One line per file and phase, with the share of both phases done: rewritten in place on a
// terminal, one line after another otherwise.
int32_t RC_CALL OnEvent(const char16_t* event, const char16_t* args, void* ctx) {
  auto* p = static_cast<Progress*>(ctx);
  const std::string name = U8(event), text = U8(args);
  const bool end = name.size() >= 3 && name.compare(name.size() - 3, 3, "End") == 0;
  if (end) ++p->steps;
  const uint32_t total = 2 * p->totalCount;
  const unsigned percent =
      total ? static_cast<unsigned>(std::min<uint64_t>(100, 100ull * p->steps / total)) : 0;
  std::string file = ArgValue(text, "filename");
  std::string what = name.rfind("Download", 0) == 0 ? "download"
                     : name.rfind("Update", 0) == 0 ? "replace"
                                                    : name;
  std::string line =
      "[" + std::to_string(percent) + "%] " + what + " " + (file.empty() ? text : file);
  if (end) {
    std::string result = ArgValue(text, "result");
    line += result.empty() || result == "0" ? " ok" : " failed (" + result + ")";
  }
  if (p->terminal) {
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    p->lineOpen = true;
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
  return 0;
}

void EndProgress(Progress* p) {
  if (p->lineOpen) std::fprintf(stderr, "\n");
  p->lineOpen = false;
}

// --- verbs ---------------------------------------------------------------------------------

int WrongCount() { return rtool::UsageError("", "wrong number of arguments"); }

// Reads a component or setup ID: a decimal 32-bit integer.
bool ParseId(const std::string& text, int32_t* id) {
  int64_t value = 0;
  if (!rtool::ParseInteger(text, INT32_MIN, INT32_MAX, &value)) {
    rtool::UsageError(text, "not a whole number (an ID is a 32-bit integer)");
    return false;
  }
  *id = static_cast<int32_t>(value);
  return true;
}

bool Check(int32_t rc, const char* what) {
  if (rc == 0) return true;
  Fail(what, "failed (" + std::to_string(rc) + ")");
  return false;
}

// One result an operation names, and its text.
struct Reason {
  int32_t rc;
  const char* text;
};

// "WHAT: text (rc)" when reasons names rc, else "WHAT: failed (rc)".
template <size_t N>
void FailWithReason(const char* what, int32_t rc, const Reason (&reasons)[N]) {
  const char* text = "failed";
  for (const Reason& reason : reasons) {
    if (reason.rc == rc) text = reason.text;
  }
  Fail(what, std::string(text) + " (" + std::to_string(rc) + ")");
}

int Update(const Args& args) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {{"--option", 1}})) return kExitUsage;
  if (!a.Words().empty()) return WrongCount();
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& values : a.All("--option")) {
    const size_t eq = values[0].find('=');
    if (eq == std::string::npos) return rtool::UsageError(values[0], "--option takes NAME=VALUE");
    options.emplace_back(values[0].substr(0, eq), values[0].substr(eq + 1));
  }
  Library lib;
  if (!Load(&lib)) return kExitFailed;
  Object<IMobileUpdate> update(lib, IID_IMobileUpdate);
  if (!update) return Fail("IMobileUpdate", "the library offers no update object");
  if (!Check(update->Init(), "Init")) return kExitFailed;
  for (const auto& [name, value] : options) {
    if (!Check(update->SetOption(U16(name).c_str(), U16(value).c_str()), "SetOption"))
      return kExitFailed;
  }
  Progress progress;
  progress.terminal = ::isatty(2) == 1;
  update->SetProcessCallback(&OnEvent, &progress);
  CancelWatch watch(&*update.operator->());
  int32_t rc = update->CheckUpdate();
  update->GetTotalInfo(&progress.totalSize, &progress.totalCount);
  if (rc != 0) {
    static const Reason kCheckFailures[] = {
        {RC_CHECK_BUSY, "another update is running on the machine"},
        {RC_CHECK_INDEX_DOWNLOAD_FAILED, "an index download failed"},
        {RC_CHECK_INDEX_PARSE_FAILED, "an index failed to parse"},
        {RC_CHECK_VERSION_FAILED, "the version request failed"}};
    FailWithReason("CheckUpdate", rc, kCheckFailures);
    return kExitFailed;
  }
  if (progress.totalCount == 0) {
    std::printf("nothing to update\n");
    return kExitNothingToDo;
  }
  std::fprintf(stderr, "%u files, %u bytes to download\n", progress.totalCount, progress.totalSize);
  rc = update->DownloadFiles();
  EndProgress(&progress);
  if (!Check(rc, "DownloadFiles")) return kExitFailed;
  // -1: no channel had anything to replace; otherwise 0, or bits for the channels that failed
  // (the program files also when their index failed while the package set went on).
  rc = update->UpdateFiles();
  EndProgress(&progress);
  if (rc > 0) {
    static const Reason kUpdateFailures[] = {
        {RC_UPDATE_FILES_PROGRAM_FAILED, "the program files were not updated"},
        {RC_UPDATE_FILES_PACKAGE_FAILED, "the package set was not updated"},
        {RC_UPDATE_FILES_PROGRAM_FAILED | RC_UPDATE_FILES_PACKAGE_FAILED,
         "neither the program files nor the package set were updated"}};
    FailWithReason("UpdateFiles", rc, kUpdateFailures);
    return kExitFailed;
  }
  std::printf("updated %u files (%u bytes)%s\n", progress.totalCount, progress.totalSize,
              update->IsGroupChanged() ? ", server group changed" : "");
  return kExitOk;
}

int Channel(const Args& args) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {{"--file", 2}})) return kExitUsage;
  if (a.Words().size() != 1) return WrongCount();
  const std::string& name = a.Words()[0];
  const auto files = a.All("--file");
  Library lib;
  if (!Load(&lib)) return kExitFailed;
  Object<IRChannelFile> channel(lib, IID_IRChannelFile);
  if (!channel) return Fail("IRChannelFile", "the library offers no channel object");
  if (!Check(channel->Init(U16(name).c_str(), u""), "Init")) return kExitFailed;
  CancelWatch watch(&*channel.operator->());
  if (!Check(channel->CheckUpdate(), "CheckUpdate")) return kExitFailed;
  if (!files.empty()) {
    const std::string& item = files.back()[0];
    const std::string& dest = files.back()[1];
    if (!Check(channel->DownloadAndUpdateFile(U16(item).c_str(), U16(dest).c_str()),
               "DownloadAndUpdateFile"))
      return kExitFailed;
    std::printf("channel %s: %s downloaded and put at %s\n", name.c_str(), item.c_str(),
                dest.c_str());
    return kExitOk;
  }
  if (!Check(channel->DownloadFiles(), "DownloadFiles")) return kExitFailed;
  if (!Check(channel->UpdateFiles(), "UpdateFiles")) return kExitFailed;
  // The channel object tells no count: what it did is every step of the run.
  std::printf(
      "channel %s: index checked, every file that differed from it downloaded and replaced\n",
      name.c_str());
  return kExitOk;
}

int Transfer(const std::string& verb, const std::string& url, const Args& words,
             const std::string& outPath) {
  Library lib;
  if (!Load(&lib)) return kExitFailed;
  Object<ICurlWrap> curl(lib, IID_ICurlWrap);
  if (!curl) return Fail("ICurlWrap", "the library offers no transfer object");
  char* body = nullptr;
  int32_t length = 0;
  int32_t rc;
  if (verb == "get") {
    rc = curl->Get(url.c_str(), "", &body, &length, 30);
  } else if (verb == "post") {
    rc = curl->Post(url.c_str(), words[1].c_str(), static_cast<int32_t>(words[1].size()), &body,
                    &length);
  } else {
    rc = curl->DownloadToFile(url.c_str(), U16(words[1]).c_str());
    if (rc == 0) std::printf("saved %s\n", words[1].c_str());
  }
  if (body && rc == 0) {
    std::FILE* out = outPath.empty() ? stdout : std::fopen(outPath.c_str(), "wb");
    if (!out) {
      Fail(outPath, "cannot be written");
      rc = -1;
    } else {
      std::fwrite(body, 1, static_cast<size_t>(length), out);
      if (out != stdout) std::fclose(out);
    }
  }
  if (body) curl->FreeBuffer(body);
  if (rc != 0) {
    Fail(url, "failed (" + std::to_string(rc) + ")");
    return kExitFailed;
  }
  return kExitOk;
}

int Get(const Args& args) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {{"--out", 1}})) return kExitUsage;
  if (a.Words().size() != 1) return WrongCount();
  const auto out = a.All("--out");
  return Transfer("get", a.Words()[0], a.Words(), out.empty() ? "" : out.back()[0]);
}

int Post(const Args& args) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {})) return kExitUsage;
  if (a.Words().size() != 2) return WrongCount();
  return Transfer("post", a.Words()[0], a.Words(), "");
}

int Download(const Args& args) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {})) return kExitUsage;
  if (a.Words().size() != 2) return WrongCount();
  return Transfer("download", a.Words()[0], a.Words(), "");
}

// Runs the setup object's install (no ID) or uninstall (an ID) and prints its answer.
int SetupVerb(const char* verb, const Args& args, bool takesId) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {})) return kExitUsage;
  if (a.Words().size() != (takesId ? 1u : 0u)) return WrongCount();
  int32_t id = 0;
  if (takesId && !ParseId(a.Words()[0], &id)) return kExitUsage;
  Library lib;
  if (!Load(&lib)) return kExitFailed;
  Object<ISetup> setup(lib, IID_ISetup);
  if (!setup) return Fail("ISetup", "the library offers no setup object");
  const int32_t rc = takesId ? setup->Uninstall(id) : setup->Install(0);
  std::printf("%s: %d\n", verb, rc);
  // Both operations answer 1 on success.
  return rc == 1 ? kExitOk : kExitFailed;
}

int Install(const Args& args) { return SetupVerb("install", args, false); }
int Uninstall(const Args& args) { return SetupVerb("uninstall", args, true); }

// Checks the words (the first an ID when there are any), then runs use on the library's
// component object; reports when it cannot be had.
int WithComponent(const Args& args, size_t words,
                  int (*use)(IComponent*, int32_t id, const Args&)) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {})) return kExitUsage;
  if (a.Words().size() != words) return WrongCount();
  int32_t id = 0;
  if (words > 0 && !ParseId(a.Words()[0], &id)) return kExitUsage;
  Library lib;
  if (!Load(&lib)) return kExitFailed;
  Object<IComponent> component(lib, IID_IComponent);
  if (!component) return Fail("IComponent", "the library offers no component object");
  return use(component.operator->(), id, a.Words());
}

int Count(const Args& args) {
  return WithComponent(args, 0, [](IComponent* component, int32_t, const Args&) {
    std::printf("%d\n", component->CountComponents());
    return kExitOk;
  });
}

int Register(const Args& args) {
  return WithComponent(args, 4, [](IComponent* component, int32_t id, const Args& w) {
    const std::u16string name = U16(w[1]), files = U16(w[2]), path = U16(w[3]);
    if (component->RegisterComponent(id, name.c_str(), files.c_str(), path.c_str()) != 0)
      return Fail(w[0], "refused");
    std::printf("registered %s\n", w[0].c_str());
    return kExitOk;
  });
}

int Unregister(const Args& args) {
  return WithComponent(args, 1, [](IComponent* component, int32_t id, const Args& w) {
    if (component->UnregisterComponent(id) != 0) return Fail(w[0], "refused");
    std::printf("unregistered %s\n", w[0].c_str());
    return kExitOk;
  });
}

const rtool::Verb kVerbs[] = {
    {"update", "[--option NAME=VALUE ...]",
     "the full update of both channels, with progress (exit 3: nothing to do)", Update},
    {"channel", "NAME [--file ITEM DEST]", "update one channel, or one file of it", Channel},
    {"get", "URL [--out FILE]", "GET a URL, body to stdout or FILE", Get},
    {"post", "URL BODY", "POST BODY to a URL, answer to stdout", Post},
    {"download", "URL PATH", "download a URL to a Windows path", Download},
    {"install", "", "run the library's install", Install},
    {"uninstall", "ID", "run the library's uninstall", Uninstall},
    {"register", "ID NAME FILES PATH", "register a component (FILES: comma- or space-separated)",
     Register},
    {"unregister", "ID", "remove a component's registration", Unregister},
    {"count", "", "the number of registered components whose files are present", Count},
};

const rtool::GlobalOption kOptions[] = {
    {"--prefix", "DIR", "the machine to use",
     [](const std::string& dir) {
#ifdef _WIN32
       // On Windows the machine is the one the program runs on; say so rather than ignore it.
       std::fprintf(stderr,
                    "rhost: --prefix %s: ignored on Windows (the machine rhost runs on is used)\n",
                    dir.c_str());
#else
       // The library keeps its own view of the machine: it finds the prefix through WIN_PREFIX.
       ::setenv("WIN_PREFIX", dir.c_str(), 1);
       win::SetPrefixRoot(dir);
#endif
     }},
    {"--library", "PATH", "the library to load (default: the one beside rhost, else the build's)",
     [](const std::string& path) { g_libraryPath = path; }},
};

const rtool::Tool kTool = {
    "rhost",
    "Loads rcomponent.dll by path, asks its one export for an object and drives it the way the\n"
    "product's host does.",
    kOptions,
    kVerbs,
    "Exit status: 0 done, 1 the operation failed, 2 a usage error, 3 (update) nothing to do.",
};

}  // namespace

int main(int argc, char** argv) { return rtool::RunTool(kTool, argc, argv); }
