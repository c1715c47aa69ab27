// Costs of the layer's kernel objects and conversions on the paths the system takes often:
// a log line's wide argument in code page 936, a named event's set/test (the log writer's
// enable check runs on every line), creating and closing a named event (the update guard),
// and a critical section round trip.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "win/codepage.h"
#include "win/crt_runtime.h"
#include "win/emu/prefix.h"
#include "win/sync.h"

namespace {

// A prefix of its own for the run, removed at exit.
struct BenchPrefix {
  BenchPrefix() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rcbench.XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    std::string error;
    win::InitPrefix(root, win::MachineFacts(), &error);
  }
  ~BenchPrefix() { std::filesystem::remove_all(root); }
  std::string root;
};
BenchPrefix& Prefix() {
  static BenchPrefix prefix;
  return prefix;
}

const std::u16string kLine =
    u"C:\\Program Files\\Velbrook\\pocketdock\\rtool_update\\rdownload\\手机助手\\rcomponent.dll";

void BM_WideToCodePage936(benchmark::State& state) {
  Prefix();
  char out[512];
  for (auto _ : state) {
    int n = win::WideCharToMultiByte(936, 0, kLine.data(), static_cast<int>(kLine.size()), out,
                                     sizeof out, nullptr, nullptr);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * kLine.size() * 2);
}
BENCHMARK(BM_WideToCodePage936);

void BM_CodePage936ToWide(benchmark::State& state) {
  Prefix();
  char narrow[512];
  int n = win::WideCharToMultiByte(936, 0, kLine.data(), static_cast<int>(kLine.size()), narrow,
                                   sizeof narrow, nullptr, nullptr);
  char16_t out[512];
  for (auto _ : state)
    benchmark::DoNotOptimize(win::MultiByteToWideChar(936, 0, narrow, n, out, 512));
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_CodePage936ToWide);

void BM_RuntimeNarrowText(benchmark::State& state) {
  Prefix();
  win::setlocale(LC_ALL, "Chinese-simplified");
  for (auto _ : state) benchmark::DoNotOptimize(win::RuntimeNarrowText(kLine));
}
BENCHMARK(BM_RuntimeNarrowText);

void BM_NamedEventTest(benchmark::State& state) {
  Prefix();
  win::HANDLE h = win::CreateEventW(nullptr, win::TRUE, win::TRUE, u"Global\\bench-enable");
  for (auto _ : state) benchmark::DoNotOptimize(win::WaitForSingleObject(h, 0));
  win::CloseHandle(h);
}
BENCHMARK(BM_NamedEventTest);

void BM_NamedEventSetReset(benchmark::State& state) {
  Prefix();
  win::HANDLE h = win::CreateEventW(nullptr, win::TRUE, win::FALSE, u"Global\\bench-toggle");
  for (auto _ : state) {
    win::SetEvent(h);
    win::ResetEvent(h);
  }
  win::CloseHandle(h);
}
BENCHMARK(BM_NamedEventSetReset);

void BM_NamedEventCreateClose(benchmark::State& state) {
  Prefix();
  for (auto _ : state) {
    win::HANDLE h = win::CreateEventW(nullptr, win::FALSE, win::FALSE, u"Global\\bench-guard");
    win::CloseHandle(h);
  }
}
BENCHMARK(BM_NamedEventCreateClose);

void BM_CriticalSection(benchmark::State& state) {
  win::CRITICAL_SECTION cs;
  win::InitializeCriticalSection(&cs);
  for (auto _ : state) {
    win::EnterCriticalSection(&cs);
    win::LeaveCriticalSection(&cs);
  }
  win::DeleteCriticalSection(&cs);
}
BENCHMARK(BM_CriticalSection);

}  // namespace

BENCHMARK_MAIN();
