// The Windows host of update_bench --wine: the host side of a run as a Windows program, through
// the public header and the SDK only. One run a process; the answer is one line on stdout.
//
//   update_bench_host setup INSTALL_DIR UPDATE_HOST VERSION_URL [RELEASE_KEYS]
//       writes the machine's settings: the product's Install Path, and the UpdateDev values
//       (both version URLs set to VERSION_URL, UpdateHost, and ReleaseKeys when given). Exit
//       code 0 when all were written.
//   update_bench_host full|check LIBRARY
//       loads LIBRARY by path, asks DllQueryInterface for IMobileUpdate and runs Init,
//       SetOption(SkipVrsForce), CheckUpdate and, for full, DownloadFiles and UpdateFiles.
//       Prints "seconds result count peakKiB init check download replace": the time from Init
//       to Release, the first failing step's result (else 0), the files CheckUpdate listed, the
//       process's peak working set, and the seconds of each step.
//   update_bench_host readloop LIST ROOT
//       reads every file LIST names (UTF-8, one path below ROOT a line, '/' separated) in
//       153,600-byte blocks with CreateFileW and ReadFile. Prints "seconds bytes".
#include <windows.h>
#include <psapi.h>

#include "rcomponent.h"
#include "update_steps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int Setup(const wchar_t* install, const wchar_t* updateHost, const wchar_t* versionUrl,
          const wchar_t* releaseKeys) {
  const wchar_t* product = L"SOFTWARE\\Velbrook\\pocketdock";
  const wchar_t* dev = L"SOFTWARE\\Velbrook\\pocketdock\\UpdateDev";
  bool ok = SetValue(product, L"Install Path", install) && SetValue(dev, L"VersionUrl0", versionUrl) &&
            SetValue(dev, L"VersionUrl1", versionUrl) && SetValue(dev, L"UpdateHost", updateHost) &&
            (!releaseKeys || SetValue(dev, L"ReleaseKeys", releaseKeys));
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
              static_cast<unsigned long>(memory.PeakWorkingSetSize / 1024), steps.init,
              steps.check, steps.download, steps.replace);
  return result == 0 ? 0 : 1;
}

std::wstring Widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

int ReadLoop(const wchar_t* list, const wchar_t* root) {
  std::vector<std::wstring> paths;
  FILE* in = _wfopen(list, L"rb");
  if (!in) return 1;
  char line[4096];
  while (std::fgets(line, sizeof line, in)) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) continue;
    std::wstring path = std::wstring(root) + L"\\" + Widen(text);
    for (wchar_t& c : path) c = c == L'/' ? L'\\' : c;
    paths.push_back(path);
  }
  std::fclose(in);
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"setup" && (argc == 5 || argc == 6))
    return Setup(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
  if ((mode == L"full" || mode == L"check") && argc == 3) return Run(argv[2], mode == L"check");
  if (mode == L"readloop" && argc == 4) return ReadLoop(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: update_bench_host setup INSTALL_DIR UPDATE_HOST VERSION_URL [RELEASE_KEYS]\n"
               "       update_bench_host full|check LIBRARY\n"
               "       update_bench_host readloop LIST ROOT\n");
  return 2;
}
