// Runs the program-files update of the library installed in a folder, as a host
// process would, and can die at a chosen file operation of its UpdateFiles.
//
//   rc_helper_update_crash FOLDER list          prints "<operation> <path>" for
//   each operation rc_helper_update_crash FOLDER before N      dies as the Nth
//   operation is about to run rc_helper_update_crash FOLDER during N      dies
//   once the Nth operation's file has changed rc_helper_update_crash FOLDER
//   heal          the update, run to its end
//
// FOLDER is the Windows path of the installed library's folder, ending in '\'.
// Like a host, the helper first loads "rcomponent.dll" from there when the file
// is present (a torn file fails to load or crashes the process, as it would a
// host's); the update itself runs this build's engine, standing for that
// library. The channel's index files are expected in its download folder;
// "list" and "heal" download the items, "before" and "during" take the
// downloads a run before them left. Operations are those the layer's fault hook
// sees, apart from the reads and writes of single blocks. Exit status: 0 done,
// 3 the library cannot be loaded, 4 a step of the update failed, 86 died on
// purpose.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/tevlive_update.h"
#include "support/scoped_fault.h"
#include "win/emu/file.h"
#include "win/emu/module.h"
#include "win/emu/prefix.h"
#include "win/text.h"

namespace {

constexpr int kDied = 86;

std::string HostPath(const std::u16string& winPath) {
  std::string host;
  win::DWORD error = 0;
  win::WindowsToHostPath(winPath.c_str(), &host, &error);
  return host;
}

// Ends the process as soon as the file at hostPath is not what it is now
// (created, removed, renamed over, grown or cut).
void DieWhenChanged(const std::string& hostPath) {
  struct stat first {};
  const bool existed = ::stat(hostPath.c_str(), &first) == 0;
  std::thread([hostPath, first, existed] {
    for (;;) {
      struct stat now {};
      const bool exists = ::stat(hostPath.c_str(), &now) == 0;
      if (exists != existed ||
          (exists && (now.st_ino != first.st_ino || now.st_size != first.st_size))) {
        ::_exit(kDied);
      }
    }
  }).detach();
}

int Failed(const char* step, int32_t result) {
  std::printf("%s failed (%d)\n", step, static_cast<int>(result));
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::u16string folder = win::Utf8ToUtf16(argv[1]);
  const std::string mode = argv[2];
  const long nth = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0;
  const std::u16string library = folder + u"rcomponent.dll";

  if (win::GetFileAttributesW(library.c_str()) != win::INVALID_FILE_ATTRIBUTES &&
      !win::LoadLibraryW(library.c_str())) {
    std::printf("cannot load the library (error %u)\n", static_cast<unsigned>(win::GetLastError()));
    return 3;
  }
  const win::HMODULE standIn = reinterpret_cast<win::HMODULE>(0x10000000);
  win::SetThisModuleOverride(standIn);
  win::SetModulePathOverride(standIn, HostPath(library));

  RTevliveUpdate channel;
  if (int32_t r = channel.Init(u"rmobile", nullptr)) return Failed("Init", r);
  if (int32_t r = channel.ParseIndex()) return Failed("ParseIndex", r);
  // A run that is to die finds the downloads of the run before it in place.
  const bool dies = mode == "before" || mode == "during";
  if (int32_t r = dies ? 0 : channel.DownloadFiles()) return Failed("DownloadFiles", r);

  long seen = 0;
  rctest::ScopedFault watch([&](win::FileOp operation, const std::u16string& path) -> win::DWORD {
    if (operation == win::FileOp::kRead || operation == win::FileOp::kWrite) {
      return win::ERROR_SUCCESS;
    }
    ++seen;
    if (mode == "list") {
      std::printf("%s %s\n", win::FileOpName(operation), win::Utf16ToUtf8(path).c_str());
    } else if (seen == nth && mode == "before") {
      ::_exit(kDied);
    } else if (seen == nth && mode == "during") {
      DieWhenChanged(HostPath(path));
    }
    return win::ERROR_SUCCESS;
  });
  const int32_t result = channel.UpdateFiles();
  std::fflush(stdout);
  return result == 0 ? 0 : Failed("UpdateFiles", result);
}
