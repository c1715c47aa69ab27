// rhost: a command-line host for rcomponent.dll. It loads the library by path, asks its one
// export for an object and drives it the way the product's host does.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/number.h"
#include "common/tool.h"
#include "file_sink.h"
#include "progress.h"
#include "rcomponent.h"
#include "reasons.h"
#include "target.h"
#include "win/base.h"
#include "win/crt.h"
#include "win/holder.h"
#include "win/module.h"
#include "win/text.h"

namespace {

using rhost::Progress;
using rtool::Args;
using rtool::Fail;
using rtool::kExitFailed;
using rtool::kExitOk;
using rtool::kExitUsage;
constexpr int kExitNothingToDo = 3;

std::u16string U16(const std::string& text) { return win::Utf8ToUtf16(text); }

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
  return rhost::BuiltLibrary();
}

bool Load(Library* lib) {
  const std::string& given = g_libraryPath;
  const std::u16string path = given.empty() ? DefaultLibrary() : rhost::LibraryPath(given);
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

// The library's object for iid, with the one reference the export gave; null when it offers none.
template <class Interface>
win::ObjectHolder<Interface> Ask(const Library& lib, const GUID& iid) {
  return win::ObjectHolder<Interface>(static_cast<Interface*>(lib.query(iid)));
}

// The library's own file as it was loaded (a Windows path), and its folder with a backslash.
std::u16string ModulePath(win::HMODULE module) {
  std::vector<char16_t> path(1024);
  const win::DWORD n =
      win::GetModuleFileNameW(module, path.data(), static_cast<win::DWORD>(path.size()));
  return std::u16string(path.data(), n);
}
std::u16string FolderOf(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

// --- stop requests: Ctrl-C (and SIGTERM) cancel the running operation through Cancel -------

// While it lives, a stop request says "rhost: cancelling" and calls the object's Cancel.
template <class Cancellable>
class CancelOnStop {
 public:
  CancelOnStop(Cancellable* object, Progress* progress)
      : m_object(object), m_progress(progress), m_watch(&OnStop, this) {}
  // True once a stop request came.
  bool Requested() const { return m_requested; }

 private:
  static void OnStop(void* self) {
    auto* me = static_cast<CancelOnStop*>(self);
    me->m_requested = true;
    if (me->m_progress) {
      me->m_progress->Say("rhost: cancelling");
    } else {
      std::fprintf(stderr, "rhost: cancelling\n");
      std::fflush(stderr);
    }
    me->m_object->Cancel();
  }

  Cancellable* const m_object;
  Progress* const m_progress;
  std::atomic<bool> m_requested{false};
  rhost::StopWatch m_watch;  // last: it goes first
};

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

// "1 file", "2 files".
std::string Files(uint32_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

// When a failure may come from a folder the library cannot write (its downloads and its log
// live beside it), says so with the folder.
void TellUnwritableFolder(const std::u16string& libraryFolder) {
  std::u16string folder;
  win::DWORD code = 0;
  if (rhost::FolderCannotBeWritten(libraryFolder, &folder, &code)) {
    Fail(win::Utf16ToUtf8(folder),
         "this user cannot write the folder, where the library keeps its downloads and its log (" +
             rtool::SystemMessage(code) + ")");
  }
}

// The update run on an object that exists; its exit status, and in *summary what goes to
// standard output once the object is gone.
int RunUpdate(IMobileUpdate* update, const std::u16string& libraryFolder,
              const std::vector<std::pair<std::string, std::string>>& options,
              std::string* summary) {
  static const Reason kInitFailures[] = {
      {RC_UPDATE_BUSY, "another update is running on the machine"}};
  int32_t rc = update->Init();
  if (rc != 0) {
    FailWithReason("Init", rc, kInitFailures);
    return kExitFailed;
  }
  for (const auto& [name, value] : options) {
    if (!Check(update->SetOption(U16(name).c_str(), U16(value).c_str()), "SetOption"))
      return kExitFailed;
  }
  Progress progress(rhost::ErrorIsTerminal(), libraryFolder + u"rtool_update\\rdownload\\");
  update->SetProcessCallback(&Progress::OnEvent, &progress);
  CancelOnStop<IMobileUpdate> stop(update, &progress);
  // A failed step: cancelled when a stop request came, else its reason, and the folder when
  // that is why.
  auto failed = [&](const char* what, int32_t result, auto& reasons) {
    progress.Finish();
    if (stop.Requested()) {
      Fail(what, "cancelled (" + std::to_string(result) + ")");
    } else {
      FailWithReason(what, result, reasons);
      TellUnwritableFolder(libraryFolder);
    }
    return kExitFailed;
  };
  rc = update->CheckUpdate();
  uint32_t totalSize = 0, totalCount = 0;
  update->GetTotalInfo(&totalSize, &totalCount);
  if (rc != 0) {
    static const Reason kCheckFailures[] = {
        {RC_CHECK_BUSY, "another update is running on the machine"},
        {RC_CHECK_INDEX_DOWNLOAD_FAILED, "an index download failed"},
        {RC_CHECK_INDEX_PARSE_FAILED, "an index failed to parse"},
        {RC_CHECK_VERSION_FAILED, "the version request failed"}};
    return failed("CheckUpdate", rc, kCheckFailures);
  }
  if (totalCount == 0) {
    *summary = stop.Requested() ? "cancelled, nothing to update\n" : "nothing to update\n";
    return stop.Requested() ? kExitFailed : kExitNothingToDo;
  }
  std::fprintf(stderr, "%s, %s to download\n", Files(totalCount).c_str(),
               Progress::Bytes(totalSize).c_str());
  progress.Start(totalSize, totalCount);
  rc = update->DownloadFiles();
  if (rc != 0) {
    static const Reason kDownloadFailures[] = {
        {RC_DOWNLOAD_BUSY, "another update is running on the machine"},
        {RC_CHANNEL_FAILED, "failed"},
        {RC_DOWNLOAD_ITEM_FAILED, "a file could not be downloaded"},
        {RC_DOWNLOAD_UNPACK_FAILED, "a downloaded file did not unpack"},
        {RC_DOWNLOAD_CRC_FAILED, "a downloaded file's CRC-32 could not be computed"},
        {RC_CHANNEL_CRC_MISMATCH, "a downloaded file's checksum did not match the index"},
        {RC_CHANNEL_MD5_MISMATCH, "a downloaded file's MD5 did not match the index"},
        {RC_CHANNEL_MD5_FAILED, "a downloaded file's MD5 could not be computed"}};
    return failed("DownloadFiles", rc, kDownloadFailures);
  }
  // -1: no channel had anything to replace; otherwise 0, or bits for the channels that failed
  // (the program files also when their index failed while the package set went on).
  rc = update->UpdateFiles();
  if (rc > 0) {
    static const Reason kUpdateFailures[] = {
        {RC_UPDATE_FILES_PROGRAM_FAILED, "the program files were not updated"},
        {RC_UPDATE_FILES_PACKAGE_FAILED, "the package set was not updated"},
        {RC_UPDATE_FILES_PROGRAM_FAILED | RC_UPDATE_FILES_PACKAGE_FAILED,
         "neither the program files nor the package set were updated"}};
    return failed("UpdateFiles", rc, kUpdateFailures);
  }
  progress.Finish();
  *summary = "updated " + Files(totalCount) + " (" + Progress::Bytes(totalSize) + ")" +
             (update->IsGroupChanged() ? ", server group changed" : "") + "\n";
  return kExitOk;
}

int CmdUpdate(const Args& args) {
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
  const std::u16string libraryPath = ModulePath(lib.module);
  rhost::LibraryLog log(libraryPath);
  std::string summary;
  int status;
  {
    auto update = Ask<IMobileUpdate>(lib, IID_IMobileUpdate);
    if (!update) return Fail("IMobileUpdate", "the library offers no update object");
    log.Mark();
    status = RunUpdate(update.Get(), FolderOf(libraryPath), options, &summary);
  }
  // The object is gone, so its log is complete: a channel the roll-out left out is told.
  for (const std::string& line : rhost::LeftOutChannels(log.Since()))
    std::printf("%s\n", line.c_str());
  std::printf("%s", summary.c_str());
  return status;
}

int CmdChannel(const Args& args) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {{"--file", 2}})) return kExitUsage;
  if (a.Words().size() != 1) return WrongCount();
  const std::string& name = a.Words()[0];
  const auto files = a.All("--file");
  Library lib;
  if (!Load(&lib)) return kExitFailed;
  const std::u16string libraryFolder = FolderOf(ModulePath(lib.module));
  auto channel = Ask<IRChannelFile>(lib, IID_IRChannelFile);
  if (!channel) return Fail("IRChannelFile", "the library offers no channel object");
  if (!Check(channel->Init(U16(name).c_str(), u""), "Init")) return kExitFailed;
  CancelOnStop<IRChannelFile> stop(channel.Get(), nullptr);
  auto step = [&](int32_t rc, const char* what) {
    if (rc == 0) return true;
    if (stop.Requested()) {
      Fail(what, "cancelled (" + std::to_string(rc) + ")");
    } else {
      Check(rc, what);
      TellUnwritableFolder(libraryFolder);
    }
    return false;
  };
  if (!step(channel->CheckUpdate(), "CheckUpdate")) return kExitFailed;
  if (!files.empty()) {
    const std::string& item = files.back()[0];
    const std::string& dest = files.back()[1];
    if (!step(channel->DownloadAndUpdateFile(U16(item).c_str(), U16(dest).c_str()),
              "DownloadAndUpdateFile"))
      return kExitFailed;
    std::printf("channel %s: %s downloaded and put at %s\n", name.c_str(), item.c_str(),
                dest.c_str());
    return kExitOk;
  }
  if (!step(channel->DownloadFiles(), "DownloadFiles")) return kExitFailed;
  if (!step(channel->UpdateFiles(), "UpdateFiles")) return kExitFailed;
  // The channel object tells no count: what it did is every step of the run.
  std::printf(
      "channel %s: index checked, every file that differed from it downloaded and replaced\n",
      name.c_str());
  return kExitOk;
}

// Runs one request of the library's transfer object: send(curl, &body, &length) makes it and
// returns its result; the answer's body goes to outPath, or to standard output when it is empty.
template <class Send>
int Transfer(const std::string& url, const std::string& outPath, Send send) {
  Library lib;
  if (!Load(&lib)) return kExitFailed;
  auto curl = Ask<ICurlWrap>(lib, IID_ICurlWrap);
  if (!curl) return Fail("ICurlWrap", "the library offers no transfer object");
  char* body = nullptr;
  int32_t length = 0;
  int32_t rc = send(curl.Get(), &body, &length);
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

int CmdGet(const Args& args) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {{"--out", 1}})) return kExitUsage;
  if (a.Words().size() != 1) return WrongCount();
  const auto out = a.All("--out");
  const std::string& url = a.Words()[0];
  return Transfer(url, out.empty() ? "" : out.back()[0],
                  [&](ICurlWrap* curl, char** body, int32_t* length) {
                    return curl->Get(url.c_str(), "", body, length, 30);
                  });
}

int CmdPost(const Args& args) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {})) return kExitUsage;
  if (a.Words().size() != 2) return WrongCount();
  const std::string& url = a.Words()[0];
  const std::string& sent = a.Words()[1];
  return Transfer(url, "", [&](ICurlWrap* curl, char** body, int32_t* length) {
    return curl->Post(url.c_str(), sent.c_str(), static_cast<int32_t>(sent.size()), body, length);
  });
}

// The body goes to a file beside the target, moved over it once the whole transfer succeeded:
// a failed or cancelled download leaves the target as it was.
int CmdDownload(const Args& args) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {})) return kExitUsage;
  if (a.Words().size() != 2) return WrongCount();
  const std::string& url = a.Words()[0];
  const std::string& target = a.Words()[1];
  Library lib;
  if (!Load(&lib)) return kExitFailed;
  auto curl = Ask<ICurlWrap>(lib, IID_ICurlWrap);
  if (!curl) return Fail("ICurlWrap", "the library offers no transfer object");
  rhost::PartFileSink sink(U16(target));
  int32_t rc;
  {
    CancelOnStop<rhost::PartFileSink> stop(&sink, nullptr);
    rc = curl->DownloadToSink(url.c_str(), &sink);
  }
  const std::string kept = "; " + target + " left as it was";
  if (sink.Cancelled()) return Fail(url, "cancelled (" + std::to_string(rc) + ")" + kept);
  if (sink.FileError() != 0)
    return Fail(win::Utf16ToUtf8(sink.PartPath()), rtool::SystemMessage(sink.FileError()) + kept);
  if (rc != 0) return Fail(url, "failed (" + std::to_string(rc) + ")" + kept);
  if (const win::DWORD error = sink.Commit(); error != 0)
    return Fail(target, rtool::SystemMessage(error) + kept);
  std::printf("saved %s\n", target.c_str());
  return kExitOk;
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
  auto setup = Ask<ISetup>(lib, IID_ISetup);
  if (!setup) return Fail("ISetup", "the library offers no setup object");
  const int32_t rc = takesId ? setup->Uninstall(id) : setup->Install(0);
  std::printf("%s: %d\n", verb, rc);
  // Both operations answer 1 on success.
  return rc == 1 ? kExitOk : kExitFailed;
}

int CmdInstall(const Args& args) { return SetupVerb("install", args, false); }
int CmdUninstall(const Args& args) { return SetupVerb("uninstall", args, true); }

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
  auto component = Ask<IComponent>(lib, IID_IComponent);
  if (!component) return Fail("IComponent", "the library offers no component object");
  return use(component.Get(), id, a.Words());
}

int CmdCount(const Args& args) {
  return WithComponent(args, 0, [](IComponent* component, int32_t, const Args&) {
    std::printf("%d\n", component->CountComponents());
    return kExitOk;
  });
}

int CmdRegister(const Args& args) {
  return WithComponent(args, 4, [](IComponent* component, int32_t id, const Args& w) {
    const std::u16string name = U16(w[1]), files = U16(w[2]), path = U16(w[3]);
    if (component->RegisterComponent(id, name.c_str(), files.c_str(), path.c_str()) != 0)
      return Fail(w[0], "refused");
    std::printf("registered %s\n", w[0].c_str());
    return kExitOk;
  });
}

int CmdUnregister(const Args& args) {
  return WithComponent(args, 1, [](IComponent* component, int32_t id, const Args& w) {
    if (component->UnregisterComponent(id) != 0) return Fail(w[0], "refused");
    std::printf("unregistered %s\n", w[0].c_str());
    return kExitOk;
  });
}

const rtool::Verb kVerbs[] = {
    {"update", "[--option NAME=VALUE ...]",
     "the full update of both channels, with progress (exit 3: nothing to do)", CmdUpdate},
    {"channel", "NAME [--file ITEM DEST]", "update one channel, or one file of it", CmdChannel},
    {"get", "URL [--out FILE]", "GET a URL, body to stdout or FILE", CmdGet},
    {"post", "URL BODY", "POST BODY to a URL, answer to stdout", CmdPost},
    {"download", "URL PATH", "download a URL to a Windows path", CmdDownload},
    {"install", "", "run the library's install", CmdInstall},
    {"uninstall", "ID", "run the library's uninstall", CmdUninstall},
    {"register", "ID NAME FILES PATH", "register a component (FILES: comma- or space-separated)",
     CmdRegister},
    {"unregister", "ID", "remove a component's registration", CmdUnregister},
    {"count", "", "the number of registered components whose files are present", CmdCount},
};

const rtool::GlobalOption kOptions[] = {
    {"--prefix", "DIR", "the machine to use",
     [](const std::string& dir) { rhost::UseMachine(dir); }},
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

int main(int argc, char** argv) {
  // Before anything can start a thread: every thread the process will have leaves Ctrl-C and
  // SIGTERM to rhost's own.
  rhost::TakeStopRequests();
  return rtool::RunTool(kTool, argc, argv);
}
