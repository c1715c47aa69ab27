// The whole update, end to end, against peers that do the same bytes' work.
//
// Builds a release (log-normal file sizes around total / files, mixed content: text, binary
// tables, incompressible data and runs; the files spread over 54 folders with a few at the top),
// publishes it with rpublish, serves the tree with nginx on a free loopback port and points a
// fresh machine at it (UpdateDev values; the library installed in C:\pocketdock). Each round:
//   full update   ours: a host process that loads rcomponent.dll by path, asks DllQueryInterface
//                 for IMobileUpdate and runs Init, SetOption(SkipVrsForce), CheckUpdate,
//                 DownloadFiles and UpdateFiles into an empty installation;
//                 peer "keep-alive": one libcurl handle for every item, each container
//                 collected in memory, inflated with zlib, checked by CRC-32 and written out;
//                 peer "closing": the same, a connection per item (Connection: close), and the
//                 three writes the update makes: the container, the unpacked file, and a copy
//                 of it into place;
//   no-change     ours: the same host process's Init and CheckUpdate over the installed
//                 release, which finds nothing to do;
//                 peer: a loop that reads every installed file in 153,600-byte blocks.
// Prints the median of the rounds for each, the ratios peer time / our time (1.00: as fast as
// the peer; above: faster) and the peak resident set of our host process for each run.
//
// Usage: update_bench [--rounds N] [--ours-only] [--keep] [--library PATH] [--wine DIR] [--signed]
//                     [--delay MS] [--parallel N] [files] [total MiB]
//        update_bench [--rounds N] [--ours-only] [--keep] [--library PATH] [--wine DIR] [--signed]
//                     [--delay MS] [--parallel N] --sweep [total MiB]
//   (defaults: 3 rounds, 2000 files, 200 MiB). --sweep runs 500, 2,000 and 8,000 files at the
//   same total size. --ours-only leaves the peers out (for profiles of the library alone).
//   --library installs that build of rcomponent.dll instead of the one built beside this program
//   (to compare two builds with the same benchmark). --keep leaves the work folder (releases,
//   installations, the library as loaded) in place and names it, for profilers. --signed
//   publishes the release signed (rpublish keygen, release --sign) and gives the machine the
//   key (ReleaseKeys), so that every index, sub-index and item is checked as a client with keys
//   checks it; run with and without it to see what the checks cost. --delay MS
//   puts a relay of the benchmark's own between nginx and every client, ours and the peers,
//   that delays each direction by MS milliseconds (a new connection's first request by a
//   handshake's round trip more), and adds the peers that run 4 and 8 closing transfers at
//   once; at --delay 0 the closing peer also runs without the relay, to show the relay's own
//   cost. --parallel N sets the machine's ParallelDownloads (transfers at once; the library's
//   default without it).
//   --wine BUILD-WIN32-DIR runs ours under Wine: that Windows build's update_bench_host.exe and
//   rcomponent.dll (--library then names a Windows build) in a 32-bit prefix of the
//   benchmark's own, whose wineserver every Windows program of the run shares. Each round then
//   also runs the peers as Windows programs in that prefix (update_bench_host peer, the same
//   loop as the native peers, on the Windows build's static libcurl and zlib), the read loop
//   under Wine (ReadFile), and ours natively (the native build beside this program; not with
//   --ours-only), so that the goals stand against peers under the same Wine and Wine's own
//   cost shows as ours under Wine over ours natively.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delay_relay.h"
#include "nginx_server.h"
#include "rcomponent.h"
#include "support/loopback_port.h"
#include "update_steps.h"
#include "win/emu/prefix.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/text.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 54;
constexpr size_t kReadBlock = 153600;
constexpr const char* kTryPath = "rmobile/bin/1509/";

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool WriteHostFile(const fs::path& path, const void* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

std::string ReadHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// --- the release ----------------------------------------------------------------------------

// Content of one of four kinds, as program folders hold them.
void FillContent(std::mt19937_64& rng, int kind, std::string* out, size_t size) {
  static const char* kWords[] = {"update",  "index",    "channel", "item",    "phone",
                                 "module",  "0x3f",     "crc",     "android", "package",
                                 "version", "resource", "folder",  "data",    "</entry>"};
  out->clear();
  out->reserve(size + 16);
  switch (kind) {
    case 0:  // text: words and a little noise (3:1 to 4:1)
      while (out->size() < size) {
        uint64_t r = rng();
        if ((r & 7) < 6) {
          *out += kWords[(r >> 8) % 15];
          *out += (r >> 16) % 9 == 0 ? '\n' : ' ';
        } else {
          *out += static_cast<char>(r >> 24);
        }
      }
      break;
    case 1:  // binary tables: small values in wide fields (about 2:1)
      while (out->size() < size) {
        uint64_t r = rng();
        char field[8] = {static_cast<char>(r & 0x1f),
                         0,
                         static_cast<char>((r >> 8) & 3),
                         0,
                         static_cast<char>(r >> 16),
                         static_cast<char>((r >> 24) & 0x0f),
                         0,
                         0};
        out->append(field, sizeof field);
      }
      break;
    case 2:  // already compressed (media, packages): incompressible
      while (out->size() < size) {
        uint64_t r = rng();
        out->append(reinterpret_cast<const char*>(&r), sizeof r);
      }
      break;
    default:  // runs: padding and sparse sections
      while (out->size() < size) {
        uint64_t r = rng();
        out->append(static_cast<size_t>(r % 4096) + 1, static_cast<char>(r >> 32));
      }
      break;
  }
  out->resize(size);
}

struct ReleaseFacts {
  size_t files = 0;
  size_t bytes = 0;
  size_t largest = 0;
};

// Writes the release files under src: sizes log-normal (sigma 1.6) scaled to totalBytes, each
// at most 24 MiB; every 50th file at the top, the others over kFolders folders.
ReleaseFacts MakeRelease(const fs::path& src, int count, size_t totalBytes) {
  std::mt19937_64 rng(1509u + static_cast<unsigned>(count));
  const double sigma = 1.6;
  std::lognormal_distribution<double> dist(0.0, sigma);
  std::vector<double> raw(static_cast<size_t>(count));
  double sum = 0;
  for (double& r : raw) sum += (r = dist(rng));
  std::vector<size_t> sizes;
  for (double r : raw)
    sizes.push_back(std::min<size_t>(
        static_cast<size_t>(r / sum * static_cast<double>(totalBytes)) + 1, 24u << 20));
  for (int f = 0; f < kFolders; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "folder%02d", f);
    fs::create_directories(src / name);
  }
  ReleaseFacts facts;
  std::string content;
  std::uniform_int_distribution<int> kindOf(0, 9);
  for (int i = 0; i < count; ++i) {
    int k = kindOf(rng);
    int kind = k < 4 ? 0 : k < 7 ? 1 : k < 9 ? 2 : 3;
    FillContent(rng, kind, &content, sizes[static_cast<size_t>(i)]);
    static const char* kExt[] = {".txt", ".dll", ".png", ".dat"};
    char name[64];
    std::snprintf(name, sizeof name, "file%05d%s", i, kExt[kind]);
    fs::path path = i % 50 == 0 ? src / name
                                : src /
                                      ("folder" + std::string(i % kFolders < 10 ? "0" : "") +
                                       std::to_string(i % kFolders)) /
                                      name;
    if (!WriteHostFile(path, content.data(), content.size())) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      std::exit(1);
    }
    facts.files++;
    facts.bytes += content.size();
    facts.largest = std::max(facts.largest, content.size());
  }
  return facts;
}

using rcbench::Inflate;
using rcbench::PeerItem;

// Sections of an index text: name -> key -> value (keys upper-cased).
std::map<std::string, std::map<std::string, std::string>> ParseIni(const std::string& text) {
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::string section;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 1 && line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      sections[section];
    } else if (size_t eq = line.find('='); eq != std::string::npos) {
      std::string key = line.substr(0, eq);
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      sections[section][key] = line.substr(eq + 1);
    }
  }
  return sections;
}

std::string UnpackHostFile(const fs::path& path) {
  std::string packed = ReadHostFile(path);
  std::vector<unsigned char> out;
  size_t size = 0;
  for (size_t guess = std::max<size_t>(packed.size() * 8, 1 << 16);; guess *= 4) {
    if (Inflate(packed, guess, &out, &size)) break;
    if (guess > (256u << 20)) {
      std::fprintf(stderr, "cannot unpack %s\n", path.c_str());
      std::exit(1);
    }
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::vector<PeerItem> ReadPublishedItems(const fs::path& served) {
  const fs::path base = served / kTryPath;
  auto top = ParseIni(UnpackHostFile(base / "index.dat"));
  std::vector<PeerItem> items;
  int count = std::atoi(top["info"]["C"].c_str());
  for (int i = 0; i < count; ++i) {
    const std::string number = std::to_string(i);
    std::string p = top["info"][std::string("P").append(number)];
    std::string m = top["info"][std::string("M").append(number)];
    for (auto& [name, keys] : ParseIni(UnpackHostFile(base / p / m))) {
      if (keys["SFN"].empty()) continue;
      PeerItem item;
      item.url = std::string(kTryPath) + p + keys["SFN"];
      std::string local = keys["LP"];
      std::replace(local.begin(), local.end(), '\\', '/');
      item.relative = local + keys["FN"];
      item.crc = static_cast<uint32_t>(std::strtoul(keys["C"].c_str(), nullptr, 10));
      item.size = static_cast<size_t>(std::atol(keys["FS"].c_str()));
      items.push_back(item);
    }
  }
  return items;
}

// Copies a file in the kernel (copy_file_range), as the platform layer's CopyFileW does.
bool CopyHostFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = out >= 0;
  while (ok) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) break;
    ok = n > 0;
  }
  if (out >= 0) ok = ::close(out) == 0 && ok;
  ::close(in);
  return ok;
}

// --- the peers ------------------------------------------------------------------------------

// The peer with `transfers` threads, each taking the next item not taken yet (1: the list in
// order on this thread), writing with the host's calls.
int RunPeer(const std::string& base, const std::vector<PeerItem>& items, const fs::path& out,
            bool keepAlive, int transfers = 1) {
  const rcbench::PeerFiles files = {WriteHostFile, CopyHostFile};
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 1; t < transfers; ++t)
    threads.emplace_back(
        [&] { failures += rcbench::RunPeerOn(base, items, out, keepAlive, files, &next); });
  failures += rcbench::RunPeerOn(base, items, out, keepAlive, files, &next);
  for (std::thread& thread : threads) thread.join();
  return failures;
}

// Reads every installed file in 153,600-byte blocks; the number of bytes read.
size_t RunReadLoop(const fs::path& install, const std::vector<PeerItem>& items) {
  std::vector<char> block(kReadBlock);
  size_t total = 0;
  for (const PeerItem& item : items) {
    int fd = ::open((install / item.relative).c_str(), O_RDONLY);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = ::read(fd, block.data(), block.size())) > 0) total += static_cast<size_t>(n);
    ::close(fd);
  }
  return total;
}

// --- ours: a host process ---------------------------------------------------------------------

struct HostRun {
  double seconds = -1;
  int32_t result = -100;  // the first failing step's result, else 0
  uint32_t count = 0;     // files listed by CheckUpdate
  long peakKiB = 0;       // the host process's peak resident set (VmHWM)
  rcbench::StepSeconds steps;
};

// The host side of a run, in a process of its own (update_bench --host-run PREFIX FD full|check):
// loads the installed library by path, runs the full update (Init to UpdateFiles) or, for check,
// Init and CheckUpdate, and writes a HostRun to FD.
int HostMain(const std::string& prefixRoot, int fd, bool checkOnly) {
  ::setenv("WIN_PREFIX", prefixRoot.c_str(), 1);
  win::SetPrefixRoot(prefixRoot);
  HostRun run;
  win::HMODULE module = win::LoadLibraryW(u"C:\\pocketdock\\rcomponent.dll");
  auto query = module ? reinterpret_cast<DllQueryInterfaceFn>(reinterpret_cast<void*>(
                            win::GetProcAddress(module, "DllQueryInterface")))
                      : nullptr;
  if (query) {
    auto t0 = std::chrono::steady_clock::now();
    run.result = rcbench::RunUpdateSteps(query, checkOnly, &run.count, &run.steps);
    run.seconds = Seconds(std::chrono::steady_clock::now() - t0);
  }
  // The high-water mark of this process since it began as this program (the fork it came
  // from shared the benchmark's pages, which the kernel's own peak figure would count).
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) run.peakKiB = std::atol(line.c_str() + 6);
  }
  return ::write(fd, &run, sizeof run) == sizeof run ? 0 : 1;
}

// Runs the host side in a fresh process, as a host program would run it.
HostRun RunHost(const std::string& prefixRoot, bool checkOnly) {
  int fds[2];
  HostRun run;
  if (::pipe(fds) != 0) return run;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    ::execl("/proc/self/exe", "update_bench", "--host-run", prefixRoot.c_str(), fd.c_str(),
            checkOnly ? "check" : "full", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (::read(fds[0], &run, sizeof run) != sizeof run) run = HostRun();
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return run;
}

// --- ours under Wine ------------------------------------------------------------------------

// A 32-bit Wine prefix of the benchmark's own with the Windows host program in C:\rcbench, and
// the wineserver kept running between the runs, so that no run pays for starting it (it stops
// with the object, or half a minute after the last Windows program when the benchmark ends
// without that).
class WinePrefix {
 public:
  // Makes the prefix at root (wineboot) with build's host program; false with a message in
  // *error when that failed.
  bool Start(const fs::path& root, const fs::path& build, std::string* error) {
    m_root = root;
    const fs::path host = build / "bin" / "update_bench_host.exe";
    if (!fs::exists(host)) {
      *error = host.string() + " is missing (scripts/build-windows builds it)";
      return false;
    }
    ::setenv("WINEARCH", "win32", 1);
    ::setenv("WINEPREFIX", root.c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 0);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // The server first, so that wineboot and every run after it meet this one.
    fs::create_directories(root);
    if (Run({"wineserver", "-p30"}, nullptr) != 0) {
      *error = "wineserver -p30 failed (another server for this prefix?)";
      return false;
    }
    m_started = true;
    if (Run({"wineboot", "-i"}, nullptr) != 0) {
      *error = "wineboot -i failed";
      return false;
    }
    fs::create_directories(DriveC() / "rcbench");
    fs::copy_file(host, DriveC() / "rcbench" / "update_bench_host.exe",
                  fs::copy_options::overwrite_existing);
    std::string version;
    Run({"wine", "--version"}, &version);
    m_version = version.substr(0, version.find_first_of("\r\n"));
    return true;
  }
  ~WinePrefix() {
    if (m_started) Run({"wineserver", "-k"}, nullptr);
  }

  fs::path DriveC() const { return m_root / "drive_c"; }
  const std::string& Version() const { return m_version; }

  // Runs the host program under Wine with args; its exit code, its standard output in *out.
  int Host(std::vector<std::string> args, std::string* out) const {
    args.insert(args.begin(), {"wine", "C:\\rcbench\\update_bench_host.exe"});
    return Run(args, out);
  }

 private:
  static pid_t Spawn(const std::vector<std::string>& args, int outFd = -1) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(outFd >= 0 ? outFd : null, 1);
      if (outFd < 0) ::dup2(null, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }
  // Runs args to its end; its exit code (-1 when it did not end by itself), its standard
  // output in *out when out is given (else it and the standard error go to /dev/null).
  static int Run(const std::vector<std::string>& args, std::string* out) {
    int fds[2] = {-1, -1};
    if (out && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = Spawn(args, out ? fds[1] : -1);
    if (out) {
      ::close(fds[1]);
      out->clear();
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out->append(buffer, static_cast<size_t>(n));
      ::close(fds[0]);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path m_root;
  std::string m_version;
  bool m_started = false;
};

// The host side of a run as a Windows program under Wine, loading C:\pocketdock\rcomponent.dll.
HostRun RunWineHost(const WinePrefix& wine, bool checkOnly) {
  HostRun run;
  std::string out;
  wine.Host({checkOnly ? "check" : "full", "C:\\pocketdock\\rcomponent.dll"}, &out);
  double seconds = 0;
  int result = 0;
  unsigned count = 0;
  long peak = 0;
  rcbench::StepSeconds steps;
  if (std::sscanf(out.c_str(), "%lf %d %u %ld %lf %lf %lf %lf", &seconds, &result, &count, &peak,
                  &steps.init, &steps.check, &steps.download, &steps.replace) == 8) {
    run.seconds = seconds;
    run.result = result;
    run.count = count;
    run.peakKiB = peak;
    run.steps = steps;
  }
  return run;
}

// The read loop as a Windows program under Wine over the files list names; its seconds (-1
// when it failed) and the bytes read in *bytes.
double RunWineReadLoop(const WinePrefix& wine, const char* list, size_t* bytes) {
  std::string out;
  double seconds = -1;
  unsigned long long total = 0;
  if (wine.Host({"readloop", list, "C:\\pocketdock"}, &out) != 0 ||
      std::sscanf(out.c_str(), "%lf %llu", &seconds, &total) != 2)
    return -1;
  *bytes = static_cast<size_t>(total);
  return seconds;
}

// A peer as a Windows program under Wine over the items list names, fetching from base and
// writing below out; its seconds (-1 when it did not run or an item failed).
double RunWinePeer(const WinePrefix& wine, bool keepAlive, const char* list,
                   const std::string& base, const char* out) {
  std::string text;
  double seconds = -1;
  int failures = -1;
  if (wine.Host({"peer", keepAlive ? "keepalive" : "closing", list, base, out}, &text) != 0 ||
      std::sscanf(text.c_str(), "%lf %d", &seconds, &failures) != 2 || failures != 0)
    return -1;
  return seconds;
}

// --- one configuration --------------------------------------------------------------------------

struct Figures {
  int files = 0;
  double full = 0, peerKeepAlive = 0, peerClosing = 0, check = 0, readLoop = 0;
  double checkStep = 0;                       // the check step of the full update
  double peerClosing4 = 0, peerClosing8 = 0;  // with --delay: closing transfers 4 and 8 at once
  double peerClosingDirect = 0;               // with --delay 0: the closing peer without the relay
  double wineReadLoop = 0, wineKeepAlive = 0, wineClosing = 0;  // under Wine only: its peers
  double nativeFull = 0, nativeCheck = 0;  // under Wine only: ours natively in the same rounds
  long fullPeakKiB = 0, checkPeakKiB = 0;
};

bool SetValue(win::HKEY root, const char16_t* key, const char16_t* name, const std::string& value) {
  win::HKEY h = nullptr;
  if (win::RegCreateKeyExW(root, key, 0, nullptr, win::REG_OPTION_NON_VOLATILE, win::KEY_ALL_ACCESS,
                           nullptr, &h, nullptr) != win::ERROR_SUCCESS)
    return false;
  std::u16string text = win::Utf8ToUtf16(value);
  win::LONG status =
      win::RegSetValueExW(h, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(text.c_str()),
                          static_cast<win::DWORD>((text.size() + 1) * 2));
  win::RegCloseKey(h);
  return status == win::ERROR_SUCCESS;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Moves what a run wrote out of the way, into a folder of the trash. Nothing is deleted
// until the benchmark ends: a file system that has just deleted thousands of files makes new
// ones slowly for a while (ext4 skips recently freed inodes), which would charge whoever runs
// next for the clean-up of the last run.
void MoveToTrash(const fs::path& path, const fs::path& trash) {
  static int serial = 0;
  fs::create_directories(trash);
  if (fs::exists(path)) fs::rename(path, trash / std::to_string(++serial));
}

// Leaves the installation as a fresh one: the library alone.
void EmptyInstallation(const fs::path& install, const fs::path& trash) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(install)) {
    if (entry.path().filename() != "rcomponent.dll") entries.push_back(entry.path());
  }
  for (const fs::path& entry : entries) MoveToTrash(entry, trash);
}

// wine: ours runs under Wine in that prefix, and, with the peers, natively too (the native
// build, in the emulation's prefix); null: natively alone.
bool RunConfiguration(int count, size_t totalMiB, int rounds, bool oursOnly, bool sign, int delayMs,
                      const std::string& parallel, const std::string& library,
                      const WinePrefix* wine, const fs::path& work, Figures* figures) {
  figures->files = count;
  fs::create_directories(work);
  ::chmod(work.c_str(), 0755);  // nginx's worker may run as another user
  const fs::path src = work / "release", apk = work / "apk", served = work / "served",
                 prefix = work / "prefix", peerOut = work / "peer", trash = work / "trash";
  fs::create_directories(apk);
  fs::create_directories(served);

  auto t0 = std::chrono::steady_clock::now();
  ReleaseFacts facts = MakeRelease(src, count, totalMiB << 20);
  WriteHostFile(apk / "dock.apk", "package\n", 8);

  std::string error;
  if (!win::InitPrefix(prefix.string(), win::MachineFacts(), &error)) {
    std::fprintf(stderr, "prefix: %s\n", error.c_str());
    return false;
  }
  win::SetPrefixRoot(prefix.string());
  const std::string rpublish = Quote(RC_BENCH_RPUBLISH) + " --prefix " + Quote(prefix.string());
  const std::string publish = rpublish + " release ";
  std::string signing, keyLine;
  if (sign) {
    const fs::path key = work / "publisher";
    FILE* keygen = ::popen((rpublish + " keygen " + Quote(key.string())).c_str(), "r");
    char line[256] = {};
    if (!keygen || !std::fgets(line, sizeof line, keygen) || ::pclose(keygen) != 0) {
      std::fprintf(stderr, "rpublish keygen failed\n");
      return false;
    }
    keyLine = line;
    while (!keyLine.empty() && keyLine.back() == '\n') keyLine.pop_back();
    signing = " --sign " + Quote(key.string() + ".key");
  }
  if (std::system((publish + Quote(src.string()) + " " + Quote(served.string()) + " --level 6" +
                   signing + " >/dev/null")
                      .c_str()) != 0 ||
      std::system((publish + Quote(apk.string()) + " " + Quote(served.string()) +
                   " --channel index_apk" + signing + " >/dev/null")
                      .c_str()) != 0) {
    std::fprintf(stderr, "rpublish failed\n");
    return false;
  }
  std::vector<PeerItem> items = ReadPublishedItems(served);
  std::printf("%d files, %.1f MiB (largest %.1f MiB) in %d folders, published in %.1f s\n", count,
              facts.bytes / 1048576.0, facts.largest / 1048576.0, kFolders,
              Seconds(std::chrono::steady_clock::now() - t0));
  if (items.size() != facts.files) {
    std::fprintf(stderr, "the published indexes list %zu items, not %zu\n", items.size(),
                 facts.files);
    return false;
  }

  const fs::path nativeInstall = prefix / "drive_c" / "pocketdock";
  const fs::path install = wine ? wine->DriveC() / "pocketdock" : nativeInstall;
  if (wine) MoveToTrash(install, trash);  // an earlier configuration's
  fs::create_directories(install);
  fs::copy_file(library, install / "rcomponent.dll");
  const bool alsoNative = wine && !oursOnly;
  if (alsoNative) {
    fs::create_directories(nativeInstall);
    fs::copy_file(RC_BENCH_LIBRARY, nativeInstall / "rcomponent.dll");
  }
  int port = rctest::FreeLoopbackPort();
  rcbench::RNginx nginx(work / "nginx", served, port);
  const std::string direct = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (port == 0 || !nginx.WaitReady(direct + items[0].url)) {
    std::fprintf(stderr, "nginx did not start\n");
    return false;
  }
  // Every client goes through the relay when there is one.
  std::unique_ptr<rcbench::RDelayRelay> relay;
  if (delayMs >= 0) {
    relay = std::make_unique<rcbench::RDelayRelay>(port, delayMs);
    if (relay->Port() == 0) {
      std::fprintf(stderr, "the relay did not start\n");
      return false;
    }
    port = relay->Port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  const char16_t* dev = u"SOFTWARE\\Velbrook\\pocketdock\\UpdateDev";
  const std::string nobody =
      "http://127.0.0.1:" + std::to_string(rctest::FreeLoopbackPort()) + "/v/";
  const std::string updateHost = "http://127.0.0.1:" + std::to_string(port);
  const std::string wineList = "C:\\rcbench\\items.txt";
  const std::string winePeerList = "C:\\rcbench\\peers.txt";
  if (wine) {
    std::string list, peerList;
    for (const PeerItem& item : items) {
      list += item.relative.string() + "\n";
      peerList += std::to_string(item.crc) + "\t" + std::to_string(item.size) + "\t" + item.url +
                  "\t" + item.relative.string() + "\n";
    }
    std::vector<std::string> setup = {"setup", "C:\\pocketdock", updateHost, nobody};
    if (sign) setup.push_back("ReleaseKeys=" + keyLine);
    if (!parallel.empty()) setup.push_back("ParallelDownloads=" + parallel);
    std::string ignored;
    if (!WriteHostFile(wine->DriveC() / "rcbench" / "items.txt", list.data(), list.size()) ||
        !WriteHostFile(wine->DriveC() / "rcbench" / "peers.txt", peerList.data(),
                       peerList.size()) ||
        wine->Host(setup, &ignored) != 0) {
      std::fprintf(stderr, "cannot write the Wine machine's settings\n");
      return false;
    }
  }
  // The emulation's machine, for ours natively.
  const win::HKEY machine = win::HKEY_LOCAL_MACHINE;
  if ((!wine || alsoNative) &&
      (!SetValue(machine, u"SOFTWARE\\Velbrook\\pocketdock", u"Install Path", "C:\\pocketdock") ||
       !SetValue(machine, dev, u"VersionUrl0", nobody) ||
       !SetValue(machine, dev, u"VersionUrl1", nobody) ||
       !SetValue(machine, dev, u"UpdateHost", updateHost) ||
       (sign && !SetValue(machine, dev, u"ReleaseKeys", keyLine)) ||
       (!parallel.empty() && !SetValue(machine, dev, u"ParallelDownloads", parallel)))) {
    std::fprintf(stderr, "cannot write the machine's settings\n");
    return false;
  }

  std::vector<double> full, keepAlive, closing, check, readLoop, wineReadLoop, checkStep;
  std::vector<double> closing4, closing8, closingDirect;
  std::vector<double> wineKeepAlive, wineClosing, nativeFull, nativeCheck;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    // Each timed run starts with no dirty pages of an earlier one, so that none pays for
    // another's write-back.
    if (!oursOnly) {
      ::sync();
      auto a = std::chrono::steady_clock::now();
      int failed = RunPeer(base, items, peerOut / "keepalive", true);
      auto b = std::chrono::steady_clock::now();
      ::sync();
      auto c = std::chrono::steady_clock::now();
      failed += RunPeer(base, items, peerOut / "closing", false);
      auto d = std::chrono::steady_clock::now();
      keepAlive.push_back(Seconds(b - a));
      closing.push_back(Seconds(d - c));
      if (relay) {
        for (int transfers : {4, 8}) {
          MoveToTrash(peerOut, trash);
          ::sync();
          auto e = std::chrono::steady_clock::now();
          failed += RunPeer(base, items, peerOut / "closing", false, transfers);
          (transfers == 4 ? closing4 : closing8)
              .push_back(Seconds(std::chrono::steady_clock::now() - e));
        }
      }
      if (relay && delayMs == 0) {
        MoveToTrash(peerOut, trash);
        ::sync();
        auto e = std::chrono::steady_clock::now();
        failed += RunPeer(direct, items, peerOut / "closing", false);
        closingDirect.push_back(Seconds(std::chrono::steady_clock::now() - e));
      }
      MoveToTrash(peerOut, trash);
      if (failed) {
        std::fprintf(stderr, "the peers failed %d items\n", failed);
        ok = false;
      }
      if (wine) {
        for (bool alive : {true, false}) {
          ::sync();
          const char* out = alive ? "C:\\rcbench\\peer\\keepalive" : "C:\\rcbench\\peer\\closing";
          double seconds = RunWinePeer(*wine, alive, winePeerList.c_str(), base, out);
          (alive ? wineKeepAlive : wineClosing).push_back(seconds);
          if (seconds < 0) {
            std::fprintf(stderr, "the %s peer under Wine failed\n",
                         alive ? "keep-alive" : "closing");
            ok = false;
          }
        }
        MoveToTrash(wine->DriveC() / "rcbench" / "peer", trash);
      }
    }
    EmptyInstallation(install, trash);
    ::sync();
    HostRun update = wine ? RunWineHost(*wine, false) : RunHost(prefix.string(), false);
    if (update.result != 0 || update.count != items.size() + 1) {
      std::fprintf(stderr, "the full update failed: result %d, %u files listed\n", update.result,
                   update.count);
      ok = false;
      break;
    }
    full.push_back(update.seconds);
    checkStep.push_back(update.steps.init + update.steps.check);
    figures->fullPeakKiB = std::max(figures->fullPeakKiB, update.peakKiB);

    size_t read = 0;
    ::sync();
    if (!oursOnly) {
      auto a = std::chrono::steady_clock::now();
      read = RunReadLoop(install, items);
      readLoop.push_back(Seconds(std::chrono::steady_clock::now() - a));
    }
    if (wine && !oursOnly) {
      size_t wineRead = 0;
      ::sync();
      wineReadLoop.push_back(RunWineReadLoop(*wine, wineList.c_str(), &wineRead));
      if (wineReadLoop.back() < 0 || wineRead != facts.bytes) {
        std::fprintf(stderr, "the read loop under Wine failed: %zu bytes read\n", wineRead);
        ok = false;
        break;
      }
    }
    HostRun nothing = wine ? RunWineHost(*wine, true) : RunHost(prefix.string(), true);
    if (nothing.result != 0 || nothing.count != 0 || (!oursOnly && read != facts.bytes)) {
      std::fprintf(stderr,
                   "the no-change check failed: result %d, %u files listed, %zu bytes read\n",
                   nothing.result, nothing.count, read);
      ok = false;
      break;
    }
    check.push_back(nothing.seconds);
    figures->checkPeakKiB = std::max(figures->checkPeakKiB, nothing.peakKiB);
    HostRun nativeUpdate, nativeNothing;
    if (alsoNative) {
      EmptyInstallation(nativeInstall, trash);
      ::sync();
      nativeUpdate = RunHost(prefix.string(), false);
      ::sync();
      nativeNothing = RunHost(prefix.string(), true);
      if (nativeUpdate.result != 0 || nativeUpdate.count != items.size() + 1 ||
          nativeNothing.result != 0 || nativeNothing.count != 0) {
        std::fprintf(stderr,
                     "ours natively failed: full update result %d, %u files listed; "
                     "no-change check result %d, %u files listed\n",
                     nativeUpdate.result, nativeUpdate.count, nativeNothing.result,
                     nativeNothing.count);
        ok = false;
        break;
      }
      nativeFull.push_back(nativeUpdate.seconds);
      nativeCheck.push_back(nativeNothing.seconds);
    }
    std::printf("  round %d: full update %.2f s", round + 1, update.seconds);
    if (!oursOnly)
      std::printf(" (keep-alive peer %.2f s, closing peer %.2f s", keepAlive.back(),
                  closing.back());
    if (!oursOnly && wine)
      std::printf("; under Wine %.2f s, %.2f s", wineKeepAlive.back(), wineClosing.back());
    if (!oursOnly) std::printf(")");
    if (!oursOnly && relay)
      std::printf(" (closing 4 at once %.2f s, 8 at once %.2f s)", closing4.back(),
                  closing8.back());
    if (!oursOnly && relay && delayMs == 0)
      std::printf(" (closing peer without the relay %.2f s)", closingDirect.back());
    std::printf(" [init %.3f, check %.3f, download %.2f, replace %.2f]", update.steps.init,
                update.steps.check, update.steps.download, update.steps.replace);
    std::printf(", no-change check %.3f s [init %.3f, check %.3f]", nothing.seconds,
                nothing.steps.init, nothing.steps.check);
    if (!oursOnly && wine) {
      std::printf(" (read loop %.3f s, under Wine %.3f s)", readLoop.back(), wineReadLoop.back());
    } else if (!oursOnly) {
      std::printf(" (read loop %.3f s)", readLoop.back());
    }
    if (alsoNative)
      std::printf("; natively: full update %.2f s, no-change check %.3f s", nativeUpdate.seconds,
                  nativeNothing.seconds);
    std::printf("\n");
  }
  figures->full = Median(full);
  figures->peerKeepAlive = Median(keepAlive);
  figures->peerClosing = Median(closing);
  figures->peerClosing4 = Median(closing4);
  figures->peerClosing8 = Median(closing8);
  figures->peerClosingDirect = Median(closingDirect);
  figures->checkStep = Median(checkStep);
  figures->check = Median(check);
  figures->readLoop = Median(readLoop);
  figures->wineReadLoop = Median(wineReadLoop);
  figures->wineKeepAlive = Median(wineKeepAlive);
  figures->wineClosing = Median(wineClosing);
  figures->nativeFull = Median(nativeFull);
  figures->nativeCheck = Median(nativeCheck);
  return ok;
}

// One ratio line of the figures, with its goal when it has one.
void PrintRatio(const char* label, double ratio, const char* goal = nullptr) {
  std::printf("  %-58s%5.2f", label, ratio);
  if (goal) std::printf("   (goal >= %s)", goal);
  std::printf("\n");
}

void PrintFigures(const Figures& f, bool oursOnly, bool underWine, int delayMs) {
  std::printf(
      "\n%d files, medians: full update %.2f s (its check step %.3f s), no-change check "
      "%.3f s\n",
      f.files, f.full, f.checkStep, f.check);
  if (delayMs >= 0) {
    std::printf(
        "  through the relay, %d ms each way: keep-alive peer %.2f s, closing peer %.2f s, "
        "4 at once %.2f s, 8 at once %.2f s\n",
        delayMs, f.peerKeepAlive, f.peerClosing, f.peerClosing4, f.peerClosing8);
    if (!oursOnly)
      PrintRatio("full update vs 8 closing transfers at once", f.peerClosing8 / f.full);
    if (!oursOnly && delayMs == 0)
      std::printf("  the relay's own cost: closing peer %.2f s through it, %.2f s without (%.2f)\n",
                  f.peerClosing, f.peerClosingDirect, f.peerClosing / f.peerClosingDirect);
  }
  if (!oursOnly && !underWine) {
    PrintRatio("full update vs keep-alive peer (inflate, CRC, write)", f.peerKeepAlive / f.full,
               "0.70");
    PrintRatio("full update vs closing peer doing the three writes", f.peerClosing / f.full,
               "0.85");
    PrintRatio("no-change check vs read loop (153,600-byte blocks)", f.readLoop / f.check, "0.67");
  }
  // Under Wine the goals stand beside the peers under the same Wine; the native peers show
  // what Wine costs on top.
  if (!oursOnly && underWine) {
    std::printf(
        "  peers under Wine: keep-alive %.2f s, closing %.2f s, read loop %.3f s; "
        "ours natively: full update %.2f s, no-change check %.3f s\n",
        f.wineKeepAlive, f.wineClosing, f.wineReadLoop, f.nativeFull, f.nativeCheck);
    PrintRatio("full update vs the native keep-alive peer", f.peerKeepAlive / f.full);
    PrintRatio("full update vs the native closing peer (three writes)", f.peerClosing / f.full);
    PrintRatio("no-change check vs the native read loop", f.readLoop / f.check);
    PrintRatio("full update vs the keep-alive peer under Wine", f.wineKeepAlive / f.full);
    PrintRatio("full update vs the closing peer under Wine (three writes)", f.wineClosing / f.full,
               "0.85");
    PrintRatio("no-change check vs the read loop under Wine (ReadFile)", f.wineReadLoop / f.check,
               "0.67");
    std::printf("  ours under Wine over ours natively: full update %.1fx, no-change check %.1fx\n",
                f.full / f.nativeFull, f.check / f.nativeCheck);
  }
  std::printf("  peak resident set of the host: full update %.1f MiB, no-change check %.1f MiB\n",
              f.fullPeakKiB / 1024.0, f.checkPeakKiB / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--host-run")
    return HostMain(argv[2], std::atoi(argv[3]), std::string(argv[4]) == "check");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = 3;
  int delayMs = -1;      // -1: no relay
  std::string parallel;  // empty: the library's default
  std::string library = RC_BENCH_LIBRARY, wineBuild;
  bool oursOnly = false, sweep = false, keep = false, libraryGiven = false, sign = false;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--ours-only") {
      oursOnly = true;
    } else if (arg == "--sweep") {
      sweep = true;
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--signed") {
      sign = true;
    } else if (arg == "--delay" && i + 1 < argc) {
      delayMs = std::atoi(argv[++i]);
      if (delayMs < 0) delayMs = -2;
    } else if (arg == "--parallel" && i + 1 < argc) {
      parallel = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--library" && i + 1 < argc) {
      library = argv[++i];
      libraryGiven = true;
    } else if (arg == "--wine" && i + 1 < argc) {
      wineBuild = argv[++i];
    } else {
      positional.push_back(argv[i]);
    }
  }
  // With --sweep the one number given is the total size.
  const size_t sizeArg = sweep ? 0 : 1;
  int count = !sweep && positional.size() > 0 ? std::atoi(positional[0]) : 2000;
  size_t totalMiB =
      positional.size() > sizeArg ? static_cast<size_t>(std::atol(positional[sizeArg])) : 200;
  if (count < 10 || totalMiB < 1 || rounds < 1 || positional.size() > sizeArg + 1 || delayMs < -1) {
    std::fprintf(stderr,
                 "usage: update_bench [--rounds N >= 1] [--ours-only] [--keep] [--library PATH] "
                 "[--wine BUILD-WIN32-DIR] [--signed] [--delay MS >= 0] [--parallel N] "
                 "[files >= 10] [total MiB >= 1]\n"
                 "       update_bench [--rounds N >= 1] [--ours-only] [--keep] [--library PATH] "
                 "[--wine BUILD-WIN32-DIR] [--signed] [--delay MS >= 0] [--parallel N] "
                 "--sweep [total MiB >= 1]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<int> counts = sweep ? std::vector<int>{500, 2000, 8000} : std::vector<int>{count};
  std::vector<Figures> all;
  bool ok = true;
  std::string tmpl = (fs::temp_directory_path() / "rcupdate.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path work = tmpl;
  ::chmod(work.c_str(), 0755);  // nginx's worker may run as another user
  std::unique_ptr<WinePrefix> wine;
  if (!wineBuild.empty()) {
    if (!libraryGiven) library = (fs::path(wineBuild) / "bin" / "rcomponent.dll").string();
    auto t0 = std::chrono::steady_clock::now();
    wine = std::make_unique<WinePrefix>();
    std::string error;
    if (!wine->Start(work / "wine", wineBuild, &error)) {
      std::fprintf(stderr, "Wine: %s\n", error.c_str());
      ok = false;
      counts.clear();
    } else {
      std::printf(
          "under %s (prefix made in %.1f s): the host process and %s are Windows programs,\n"
          "and so are the peers under Wine (the same loops on the same static libcurl and zlib,\n"
          "in the same prefix); nginx and the native peers run natively, and ours runs natively\n"
          "too in each round (the native build), for what Wine costs. The host's peak resident\n"
          "set is its peak working set under Wine, Wine's own memory included\n",
          wine->Version().c_str(), Seconds(std::chrono::steady_clock::now() - t0), library.c_str());
    }
  }
  for (int n : counts) {
    Figures f;
    if (!RunConfiguration(n, totalMiB, rounds, oursOnly, sign, delayMs, parallel, library,
                          wine.get(), work / std::to_string(n), &f)) {
      ok = false;
      break;
    }
    PrintFigures(f, oursOnly, wine != nullptr, delayMs);
    all.push_back(f);
  }
  if (all.size() > 1 && !oursOnly) {
    // Under Wine, against the peers under Wine.
    const bool underWine = wine != nullptr;
    auto keepAlive = [underWine](const Figures& f) {
      return (underWine ? f.wineKeepAlive : f.peerKeepAlive) / f.full;
    };
    auto closing = [underWine](const Figures& f) {
      return (underWine ? f.wineClosing : f.peerClosing) / f.full;
    };
    auto reading = [underWine](const Figures& f) {
      return (underWine ? f.wineReadLoop : f.readLoop) / f.check;
    };
    std::printf("\nsweep at %zu MiB: files, full/keep-alive, full/closing, check/read loop%s\n",
                totalMiB, underWine ? " (the peers under Wine)" : "");
    for (const Figures& f : all)
      std::printf("  %5d   %5.2f   %5.2f   %5.2f\n", f.files, keepAlive(f), closing(f), reading(f));
    std::printf("  keep-alive ratio at %d files / at %d files: %.2f (goal >= 0.90)\n",
                all.back().files, all.front().files,
                keepAlive(all.back()) / keepAlive(all.front()));
  }
  wine.reset();
  if (keep) {
    std::printf("kept %s\n", work.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  curl_global_cleanup();
  return ok ? 0 : 1;
}
