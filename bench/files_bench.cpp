// Costs of the layer's file semantics on the paths an update takes for each of its files:
// mapping a Windows path (names found in their stored case, or by scanning a large folder for
// another case), opening and closing a file with share locks, the files-in-use check on an
// executable image (a scan of every process reused between checks, against a fresh scan each
// time), and copying a file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "win/emu/file_internal.h"
#include "win/emu/prefix.h"
#include "win/file.h"
#include "win/text.h"

namespace {

struct BenchPrefix {
  BenchPrefix() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rcbench.XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    std::string error;
    win::InitPrefix(root, win::MachineFacts(), &error);
    std::string app = root + "/drive_c/Program Files/Velbrook/pocketdock";
    std::filesystem::create_directories(app);
    for (int i = 0; i < 1000; ++i) std::ofstream(app + "/file" + std::to_string(i) + ".dat") << "x";
    std::ofstream(app + "/rcomponent.dll", std::ios::binary) << std::string(
                                                                    "\x7f"
                                                                    "ELF",
                                                                    4)
                                                             << std::string(4096, 'e');
    std::ofstream(app + "/big.bin", std::ios::binary) << std::string(1 << 20, 'b');
  }
  ~BenchPrefix() { std::filesystem::remove_all(root); }
  std::string root;
};
BenchPrefix& Prefix() {
  static BenchPrefix prefix;
  return prefix;
}

void BM_MapPathExactCase(benchmark::State& state) {
  Prefix();
  std::string host;
  win::DWORD error = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(win::WindowsToHostPath(
        u"C:\\Program Files\\Velbrook\\pocketdock\\file500.dat", &host, &error));
  }
}
BENCHMARK(BM_MapPathExactCase);

void BM_MapPathOtherCaseIn1000EntryFolder(benchmark::State& state) {
  Prefix();
  std::string host;
  win::DWORD error = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(win::WindowsToHostPath(
        u"C:\\program files\\velbrook\\POCKETDOCK\\FILE500.DAT", &host, &error));
  }
}
BENCHMARK(BM_MapPathOtherCaseIn1000EntryFolder);

void BM_OpenCloseWithShareLocks(benchmark::State& state) {
  Prefix();
  for (auto _ : state) {
    win::HANDLE h =
        win::CreateFileW(u"C:\\Program Files\\Velbrook\\pocketdock\\file1.dat", win::GENERIC_READ,
                         win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, nullptr);
    win::CloseHandle(h);
  }
}
BENCHMARK(BM_OpenCloseWithShareLocks);

// Opening an executable image for writing asks whether a process runs or has loaded it.
void OpenImageForWriting(benchmark::State& state, bool freshScan) {
  Prefix();
  for (auto _ : state) {
    if (freshScan) win::detail::ForgetInUseScan();
    win::HANDLE h =
        win::CreateFileW(u"C:\\Program Files\\Velbrook\\pocketdock\\rcomponent.dll",
                         win::GENERIC_WRITE, 0, nullptr, win::OPEN_EXISTING, 0, nullptr);
    win::CloseHandle(h);
  }
}
void BM_OpenImageForWritingScanReused(benchmark::State& state) {
  OpenImageForWriting(state, false);
}
void BM_OpenImageForWritingFreshScan(benchmark::State& state) { OpenImageForWriting(state, true); }
BENCHMARK(BM_OpenImageForWritingScanReused);
BENCHMARK(BM_OpenImageForWritingFreshScan);

void BM_CopyFile1MiB(benchmark::State& state) {
  Prefix();
  for (auto _ : state) {
    win::CopyFileW(u"C:\\Program Files\\Velbrook\\pocketdock\\big.bin",
                   u"C:\\Program Files\\Velbrook\\pocketdock\\big.copy", win::FALSE);
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_CopyFile1MiB);

}  // namespace

BENCHMARK_MAIN();
