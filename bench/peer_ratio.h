// Shared by the format and log benchmarks: a temporary prefix for the run, and a main that
// runs the registered benchmarks and then prints each figure as a ratio against its peer
// measured in the same run (peer time / our time: 1.00 is as fast as the peer, above is faster;
// the median of the repetitions when --benchmark_repetitions is given).
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "win/emu/prefix.h"

namespace rcbench {

// A prefix of its own for the run, made the layer's prefix in use and removed at exit.
class BenchPrefix {
 public:
  BenchPrefix() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rcbench.XXXXXX").string();
    m_root = ::mkdtemp(tmpl.data());
    std::string error;
    win::InitPrefix(m_root, win::MachineFacts(), &error);
    win::SetPrefixRoot(m_root);
  }
  ~BenchPrefix() { std::filesystem::remove_all(m_root); }
  std::string DriveC() const { return m_root + "/drive_c/"; }

 private:
  std::string m_root;
};

inline BenchPrefix& Prefix() {
  static BenchPrefix prefix;
  return prefix;
}

struct Ratio {
  std::string ours;  // benchmark names as the table prints them
  std::string peer;
  std::string label;
  double scale = 1.0;  // the peer's time is multiplied by it (a peer doing a fraction of the work)
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median of the repetitions stands for the benchmark.
    for (const Run& run : runs) {
      std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        m_times[name] = run.GetAdjustedRealTime();
        m_median[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !m_median[name]) {
        m_times[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios(const std::vector<Ratio>& ratios) const {
    std::printf("\nratios (peer time / our time, same run):\n");
    for (const Ratio& r : ratios) {
      auto ours = m_times.find(r.ours), peer = m_times.find(r.peer);
      if (ours == m_times.end() || peer == m_times.end() || ours->second <= 0) continue;
      std::printf("  %-58s %6.2f   (%s vs %s)\n", r.label.c_str(),
                  r.scale * peer->second / ours->second, r.ours.c_str(), r.peer.c_str());
    }
  }

 private:
  std::map<std::string, double> m_times;
  std::map<std::string, bool> m_median;
};

inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(ratios);
  benchmark::Shutdown();
  return 0;
}

}  // namespace rcbench
