// The Windows host of update_bench --wine: the host side of a run as a Windows program, through
// the public header and the SDK only. One run a process; the answer is one line on stdout.
//
//   update_bench_host setup INSTALL_DIR UPDATE_HOST VERSION_URL [NAME=VALUE...]
//       writes the machine's settings: the product's Install Path, and the UpdateDev values
//       (both version URLs set to VERSION_URL, UpdateHost, and each NAME=VALUE given, e.g.
//       ReleaseKeys or ParallelDownloads). Exit code 0 when all were written.
//   update_bench_host full|check LIBRARY
//       loads LIBRARY by path, asks DllQueryInterface for IMobileUpdate and runs Init,
//       SetOption(SkipVrsForce), CheckUpdate and, for full, DownloadFiles and UpdateFiles.
//       Prints "seconds result count peakKiB init check download replace": the time from Init
//       to Release, the first failing step's result (else 0), the files CheckUpdate listed, the
//       process's peak working set, and the seconds of each step.
//   update_bench_host readloop LIST ROOT
//       reads every file LIST names (UTF-8, one path below ROOT a line, '/' separated) in
//       153,600-byte blocks with CreateFileW and ReadFile. Prints "seconds bytes".
//   update_bench_host peer keepalive|closing LIST BASE_URL OUT_DIR
//       the update's peers as Windows programs: the libcurl loop of update_bench's native
//       peers (update_steps.h) over the items LIST names (UTF-8, a line an item: CRC-32, size,
//       URL below BASE_URL and installed path, '/' separated, tab between them), writing with
//       CreateFileW, WriteFile and CopyFileW below OUT_DIR. Prints "seconds failures": the
//       time from the first handle to the last one's cleanup, and the items that failed.
#include <windows.h>

#include <psapi.h>

#include "rcomponent.h"
#include "update_steps.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr DWORD kReadBlock = 153600;

double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

bool SetValue(const wchar_t* key, const wchar_t* name, const wchar_t* value) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  LONG status = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                               static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  return status == ERROR_SUCCESS;
}

// extra: NAME=VALUE settings of UpdateDev, count of them.
int Setup(const wchar_t* install, const wchar_t* updateHost, const wchar_t* versionUrl,
          wchar_t** extra, int count) {
  const wchar_t* product = L"SOFTWARE\\Velbrook\\pocketdock";
  const wchar_t* dev = L"SOFTWARE\\Velbrook\\pocketdock\\UpdateDev";
  bool ok = SetValue(product, L"Install Path", install) &&
            SetValue(dev, L"VersionUrl0", versionUrl) &&
            SetValue(dev, L"VersionUrl1", versionUrl) && SetValue(dev, L"UpdateHost", updateHost);
  for (int i = 0; ok && i < count; ++i) {
    std::wstring setting = extra[i];
    size_t eq = setting.find(L'=');
    ok = eq != std::wstring::npos && eq > 0 &&
         SetValue(dev, setting.substr(0, eq).c_str(), setting.c_str() + eq + 1);
  }
  return ok ? 0 : 1;
}

int Run(const wchar_t* library, bool checkOnly) {
  double seconds = -1;
  int32_t result = -100;
  uint32_t count = 0;
  rcbench::StepSeconds steps;
  HMODULE module = LoadLibraryW(library);
  auto query = module ? reinterpret_cast<DllQueryInterfaceFn>(
                            reinterpret_cast<void*>(GetProcAddress(module, "DllQueryInterface")))
                      : nullptr;
  if (query) {
    double t0 = Now();
    result = rcbench::RunUpdateSteps(query, checkOnly, &count, &steps);
    seconds = Now() - t0;
  }
  PROCESS_MEMORY_COUNTERS memory = {};
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  std::printf("%.6f %ld %lu %lu %.6f %.6f %.6f %.6f\n", seconds, static_cast<long>(result),
              static_cast<unsigned long>(count),
              static_cast<unsigned long>(memory.PeakWorkingSetSize / 1024), steps.init, steps.check,
              steps.download, steps.replace);
  return result == 0 ? 0 : 1;
}

std::wstring Widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                      nullptr, nullptr);
  return text;
}

// A '/' separated path of a list, with Windows' separators.
std::wstring WindowsPath(const std::string& text) {
  std::wstring path = Widen(text);
  for (wchar_t& c : path) c = c == L'/' ? L'\\' : c;
  return path;
}

// The lines of a list file, without their ends; false when it cannot be read.
bool ReadLines(const wchar_t* list, std::vector<std::string>* lines) {
  FILE* in = _wfopen(list, L"rb");
  if (!in) return false;
  char line[4096];
  while (std::fgets(line, sizeof line, in)) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) lines->push_back(text);
  }
  std::fclose(in);
  return true;
}

int ReadLoop(const wchar_t* list, const wchar_t* root) {
  std::vector<std::string> lines;
  if (!ReadLines(list, &lines)) return 1;
  std::vector<std::wstring> paths;
  for (const std::string& line : lines)
    paths.push_back(std::wstring(root) + L"\\" + WindowsPath(line));
  std::vector<char> block(kReadBlock);
  unsigned long long total = 0;
  double t0 = Now();
  for (const std::wstring& path : paths) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    DWORD got = 0;
    while (ReadFile(file, block.data(), kReadBlock, &got, nullptr) && got > 0) total += got;
    CloseHandle(file);
  }
  std::printf("%.6f %llu\n", Now() - t0, total);
  return 0;
}

bool WriteWinFile(const std::filesystem::path& path, const void* data, size_t size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const char* p = static_cast<const char*>(data);
  bool ok = true;
  while (ok && size > 0) {
    DWORD wrote = 0;
    ok = WriteFile(file, p, static_cast<DWORD>(size), &wrote, nullptr) && wrote > 0;
    p += wrote;
    size -= wrote;
  }
  return CloseHandle(file) && ok;
}

bool CopyWinFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
}

int Peer(bool keepAlive, const wchar_t* list, const wchar_t* base, const wchar_t* out) {
  std::vector<std::string> lines;
  if (!ReadLines(list, &lines)) return 1;
  std::vector<rcbench::PeerItem> items;
  for (const std::string& line : lines) {
    size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
    if (c == std::string::npos) return 1;
    rcbench::PeerItem item;
    item.crc = static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
    item.size = static_cast<size_t>(std::strtoul(line.c_str() + a + 1, nullptr, 10));
    item.url = line.substr(b + 1, c - b - 1);
    item.relative = WindowsPath(line.substr(c + 1));
    items.push_back(item);
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  const rcbench::PeerFiles files = {WriteWinFile, CopyWinFile};
  std::atomic<size_t> next{0};
  double t0 = Now();
  int failures = rcbench::RunPeerOn(Narrow(base), items, out, keepAlive, files, &next);
  std::printf("%.6f %d\n", Now() - t0, failures);
  curl_global_cleanup();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"setup" && argc >= 5) return Setup(argv[2], argv[3], argv[4], argv + 5, argc - 5);
  if ((mode == L"full" || mode == L"check") && argc == 3) return Run(argv[2], mode == L"check");
  if (mode == L"readloop" && argc == 4) return ReadLoop(argv[2], argv[3]);
  std::wstring kind = argc > 2 ? argv[2] : L"";
  if (mode == L"peer" && argc == 6 && (kind == L"keepalive" || kind == L"closing"))
    return Peer(kind == L"keepalive", argv[3], argv[4], argv[5]);
  std::fprintf(
      stderr,
      "usage: update_bench_host setup INSTALL_DIR UPDATE_HOST VERSION_URL [NAME=VALUE...]\n"
      "       update_bench_host full|check LIBRARY\n"
      "       update_bench_host readloop LIST ROOT\n"
      "       update_bench_host peer keepalive|closing LIST BASE_URL OUT_DIR\n");
  return 2;
}
