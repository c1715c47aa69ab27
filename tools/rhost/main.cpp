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

#include "rcomponent.h"
#include "win/base.h"
#include "win/crt.h"
#include "win/module.h"
#include "win/prefix.h"
#include "win/text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNothingToDo = 3;

void Fail(const std::string& message) { std::fprintf(stderr, "rhost: %s\n", message.c_str()); }

std::u16string U16(const std::string& text) { return win::Utf8ToUtf16(text); }
std::string U8(const char16_t* text) { return text ? win::Utf16ToUtf8(text) : std::string(); }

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

bool Load(const std::string& given, Library* lib) {
  std::u16string path = given.empty() ? DefaultLibrary() : U16(given);
#ifndef _WIN32
  if (!given.empty() && given[0] == '/') path = win::HostToWindowsPath(given);
#endif
  lib->module = win::LoadLibraryW(reinterpret_cast<win::LPCWSTR>(path.c_str()));
  if (!lib->module) {
    Fail("cannot load the library " + win::Utf16ToUtf8(path) + " (error " +
         std::to_string(win::GetLastError()) + ")");
    return false;
  }
  lib->query = reinterpret_cast<DllQueryInterfaceFn>(
      reinterpret_cast<void*>(win::GetProcAddress(lib->module, "DllQueryInterface")));
  if (!lib->query) {
    Fail("the library " + win::Utf16ToUtf8(path) + " has no DllQueryInterface export");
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
  const unsigned percent = total ? static_cast<unsigned>(std::min<uint64_t>(100, 100ull * p->steps / total)) : 0;
  std::string file = ArgValue(text, "filename");
  std::string what = name.rfind("Download", 0) == 0 ? "download" : name.rfind("Update", 0) == 0 ? "replace" : name;
  std::string line = "[" + std::to_string(percent) + "%] " + what + " " + (file.empty() ? text : file);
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

struct Args {
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> options;
  std::string fileItem, fileDest, out;
  bool help = false;
};

bool Check(int32_t rc, const char* what) {
  if (rc == 0) return true;
  Fail(std::string(what) + " failed (" + std::to_string(rc) + ")");
  return false;
}

// "WHAT failed (rc)", followed by the reason reasons[rc] when rc names one.
template <size_t N>
void FailWithReason(const char* what, int32_t rc, const char* const (&reasons)[N]) {
  std::string message = std::string(what) + " failed (" + std::to_string(rc) + ")";
  if (rc > 0 && static_cast<size_t>(rc) < N) message += std::string(": ") + reasons[rc];
  Fail(message);
}

int Update(const Library& lib, const Args& a) {
  Object<IMobileUpdate> update(lib, IID_IMobileUpdate);
  if (!update) {
    Fail("the library offers no update object (IMobileUpdate)");
    return kExitFailed;
  }
  if (!Check(update->Init(), "Init")) return kExitFailed;
  for (const auto& [name, value] : a.options) {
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
    static const char* const kCheckFailures[] = {
        "", "another update is running on the machine", "an index download failed",
        "an index failed to parse", "the version request failed"};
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
    static const char* const kUpdateFailures[] = {
        "", "the program files were not updated", "the package set was not updated",
        "neither the program files nor the package set were updated"};
    FailWithReason("UpdateFiles", rc, kUpdateFailures);
    return kExitFailed;
  }
  std::printf("updated %u files (%u bytes)%s\n", progress.totalCount, progress.totalSize,
              update->IsGroupChanged() ? ", server group changed" : "");
  return kExitOk;
}

int Channel(const Library& lib, const Args& a) {
  if (a.words.size() != 1) return kExitUsage;
  Object<IRChannelFile> channel(lib, IID_IRChannelFile);
  if (!channel) {
    Fail("the library offers no channel object (IRChannelFile)");
    return kExitFailed;
  }
  if (!Check(channel->Init(U16(a.words[0]).c_str(), u""), "Init")) return kExitFailed;
  CancelWatch watch(&*channel.operator->());
  if (!Check(channel->CheckUpdate(), "CheckUpdate")) return kExitFailed;
  if (!a.fileItem.empty()) {
    if (!Check(channel->DownloadAndUpdateFile(U16(a.fileItem).c_str(), U16(a.fileDest).c_str()),
               "DownloadAndUpdateFile"))
      return kExitFailed;
    std::printf("%s -> %s\n", a.fileItem.c_str(), a.fileDest.c_str());
    return kExitOk;
  }
  if (!Check(channel->DownloadFiles(), "DownloadFiles")) return kExitFailed;
  if (!Check(channel->UpdateFiles(), "UpdateFiles")) return kExitFailed;
  std::printf("channel %s up to date\n", a.words[0].c_str());
  return kExitOk;
}

int Transfer(const Library& lib, const std::string& verb, const Args& a) {
  Object<ICurlWrap> curl(lib, IID_ICurlWrap);
  if (!curl) {
    Fail("the library offers no transfer object (ICurlWrap)");
    return kExitFailed;
  }
  char* body = nullptr;
  int32_t length = 0;
  int32_t rc;
  if (verb == "get") {
    if (a.words.size() != 1) return kExitUsage;
    rc = curl->Get(a.words[0].c_str(), "", &body, &length, 30);
  } else if (verb == "post") {
    if (a.words.size() != 2) return kExitUsage;
    rc = curl->Post(a.words[0].c_str(), a.words[1].c_str(),
                    static_cast<int32_t>(a.words[1].size()), &body, &length);
  } else {
    if (a.words.size() != 2) return kExitUsage;
    rc = curl->DownloadToFile(a.words[0].c_str(), U16(a.words[1]).c_str());
    if (rc == 0) std::printf("saved %s\n", a.words[1].c_str());
  }
  if (body && rc == 0) {
    std::FILE* out = a.out.empty() ? stdout : std::fopen(a.out.c_str(), "wb");
    if (!out) {
      Fail("cannot write " + a.out);
      rc = -1;
    } else {
      std::fwrite(body, 1, static_cast<size_t>(length), out);
      if (out != stdout) std::fclose(out);
    }
  }
  if (body) curl->FreeBuffer(body);
  if (rc != 0) {
    Fail(verb + " failed (" + std::to_string(rc) + ")");
    return kExitFailed;
  }
  return kExitOk;
}

int SetupVerb(const Library& lib, const std::string& verb, const Args& a) {
  Object<ISetup> setup(lib, IID_ISetup);
  if (!setup) {
    Fail("the library offers no setup object (ISetup)");
    return kExitFailed;
  }
  int32_t rc;
  if (verb == "install") {
    if (!a.words.empty()) return kExitUsage;
    rc = setup->Install(0);
  } else {
    if (a.words.size() != 1) return kExitUsage;
    rc = setup->Uninstall(std::atoi(a.words[0].c_str()));
  }
  std::printf("%s: %d\n", verb.c_str(), rc);
  // Both operations answer 1 on success.
  return rc == 1 ? kExitOk : kExitFailed;
}

int ComponentVerb(const Library& lib, const std::string& verb, const Args& a) {
  Object<IComponent> component(lib, IID_IComponent);
  if (!component) {
    Fail("the library offers no component object (IComponent)");
    return kExitFailed;
  }
  if (verb == "count") {
    if (!a.words.empty()) return kExitUsage;
    std::printf("%d\n", component->CountComponents());
    return kExitOk;
  }
  int32_t rc;
  if (verb == "register") {
    if (a.words.size() != 4) return kExitUsage;
    rc = component->RegisterComponent(std::atoi(a.words[0].c_str()), U16(a.words[1]).c_str(),
                                      U16(a.words[2]).c_str(), U16(a.words[3]).c_str());
  } else {
    if (a.words.size() != 1) return kExitUsage;
    rc = component->UnregisterComponent(std::atoi(a.words[0].c_str()));
  }
  if (rc != 0) {
    Fail(verb + " refused");
    return kExitFailed;
  }
  std::printf("%sed %s\n", verb.c_str(), a.words[0].c_str());
  return kExitOk;
}

struct Verb {
  const char* name;
  const char* usage;
  const char* summary;
};
const Verb kVerbs[] = {
    {"update", "update [--option NAME=VALUE ...]",
     "the full update of both channels, with progress (exit 3: nothing to do)"},
    {"channel", "channel NAME [--file ITEM DEST]", "update one channel, or one file of it"},
    {"get", "get URL [--out FILE]", "GET a URL, body to stdout or FILE"},
    {"post", "post URL BODY", "POST BODY to a URL, answer to stdout"},
    {"download", "download URL PATH", "download a URL to a Windows path"},
    {"install", "install", "run the library's install"},
    {"uninstall", "uninstall ID", "run the library's uninstall"},
    {"register", "register ID NAME FILES PATH", "register a component (FILES: comma- or space-separated)"},
    {"unregister", "unregister ID", "remove a component's registration"},
    {"count", "count", "the number of registered components whose files are present"},
};

void Usage(std::FILE* to) {
  std::fprintf(to, "usage: rhost [--prefix DIR] [--library PATH] VERB ...\n");
  for (const Verb& v : kVerbs) std::fprintf(to, "  %-36s %s\n", v.usage, v.summary);
}

}  // namespace

int main(int argc, char** argv) {
  std::string prefix, library;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--prefix" || arg == "--library") && i + 1 < argc) {
      (arg == "--prefix" ? prefix : library) = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return kExitOk;
    } else {
      break;
    }
  }
  if (i >= argc) {
    Usage(stderr);
    return kExitUsage;
  }
  std::string verb = argv[i++];
  const Verb* known = nullptr;
  for (const Verb& v : kVerbs)
    if (verb == v.name) known = &v;
  if (!known) {
    Fail("unknown verb '" + verb + "'");
    Usage(stderr);
    return kExitUsage;
  }
  Args a;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      a.help = true;
    } else if (arg == "--option" && verb == "update" && i + 1 < argc) {
      std::string pair = argv[++i];
      size_t eq = pair.find('=');
      if (eq == std::string::npos) {
        Fail("--option takes NAME=VALUE");
        return kExitUsage;
      }
      a.options.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (arg == "--file" && verb == "channel" && i + 2 < argc) {
      a.fileItem = argv[++i];
      a.fileDest = argv[++i];
    } else if (arg == "--out" && verb == "get" && i + 1 < argc) {
      a.out = argv[++i];
    } else {
      a.words.push_back(arg);
    }
  }
  if (a.help) {
    std::printf("usage: rhost [--prefix DIR] [--library PATH] %s\n  %s\n", known->usage,
                known->summary);
    return kExitOk;
  }
#ifndef _WIN32
  if (!prefix.empty()) {
    // The library keeps its own view of the machine: it finds the prefix through WIN_PREFIX.
    ::setenv("WIN_PREFIX", prefix.c_str(), 1);
    win::SetPrefixRoot(prefix);
  }
#endif
  Library lib;
  if (!Load(library, &lib)) return kExitFailed;
  int rc;
  if (verb == "update") rc = Update(lib, a);
  else if (verb == "channel") rc = Channel(lib, a);
  else if (verb == "get" || verb == "post" || verb == "download") rc = Transfer(lib, verb, a);
  else if (verb == "install" || verb == "uninstall") rc = SetupVerb(lib, verb, a);
  else rc = ComponentVerb(lib, verb, a);
  if (rc == kExitUsage) {
    std::fprintf(stderr, "usage: rhost %s\n", known->usage);
  }
  return rc;
}
