// RLogWriter::Write against spdlog's synchronous file logger (basic_logger_mt) writing the same
// lines: the median cost of one line with one producer, and the cost per line in aggregate with
// eight producers, each ending with every line on disk (Stop for the writer, flush for spdlog).
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log/log_writer.h"
#include "peer_ratio.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSingleLines = 100000;
constexpr int kProducers = 8;
constexpr int kLinesPerProducer = 100000;

struct Contender {
  const char* name;
  std::function<void()> start;
  std::function<void(int thread, int line)> write;
  std::function<void()> finish;  // every line on disk when it returns
  std::string hostPath;
};

double MedianNs(std::vector<int64_t> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return static_cast<double>(samples[samples.size() / 2]);
}

// The cost of reading the clock twice, taken off every timed line.
double ClockCostNs() {
  std::vector<int64_t> samples(100000);
  for (auto& s : samples) {
    auto a = Clock::now();
    auto b = Clock::now();
    s = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  }
  return MedianNs(samples);
}

size_t CountLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

double SingleProducerMedianNs(Contender& c, double clockCost) {
  std::remove(c.hostPath.c_str());
  c.start();
  std::vector<int64_t> samples(kSingleLines);
  for (int n = 0; n < kSingleLines; ++n) {
    auto a = Clock::now();
    c.write(0, n);
    auto b = Clock::now();
    samples[n] = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  }
  c.finish();
  if (CountLines(c.hostPath) != kSingleLines) std::printf("  %s: lines missing!\n", c.name);
  return std::max(0.0, MedianNs(samples) - clockCost);
}

// Returns the producers' time per line and, in *withFinish, the time per line until every line
// is on disk.
double AggregateNsPerLine(Contender& c, double* withFinish) {
  std::remove(c.hostPath.c_str());
  c.start();
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducers; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < kLinesPerProducer; ++n) c.write(t, n);
    });
  }
  while (ready.load() < kProducers) std::this_thread::yield();
  auto begin = Clock::now();
  go = true;
  for (auto& th : threads) th.join();
  auto produced = Clock::now();
  c.finish();
  auto done = Clock::now();
  constexpr double kTotal = double{kProducers} * kLinesPerProducer;
  if (CountLines(c.hostPath) != static_cast<size_t>(kTotal))
    std::printf("  %s: lines missing!\n", c.name);
  *withFinish = std::chrono::duration<double, std::nano>(done - begin).count() / kTotal;
  return std::chrono::duration<double, std::nano>(produced - begin).count() / kTotal;
}

}  // namespace

int main() {
  rcbench::BenchPrefix& prefix = rcbench::Prefix();
  std::shared_ptr<spdlog::logger> peer;

  Contender ours{"RLogWriter", [] { LogWriter().Start(u"C:\\ours.log"); },
                 [](int t, int n) {
                   LogWriter().Write("RUpdate::CheckUpdate thread %d line %d %ws", t, n,
                                     u"rmobile");
                 },
                 [] { LogWriter().Stop(); }, prefix.DriveC() + "ours.log"};
  Contender spd{"spdlog basic_logger_mt",
                [&peer, &prefix] {
                  spdlog::drop("peer");
                  peer = spdlog::basic_logger_mt("peer", prefix.DriveC() + "spdlog.log", true);
                  peer->set_formatter(std::make_unique<spdlog::pattern_formatter>(
                      "%Y-%m-%d %H:%M:%S %e  %v", spdlog::pattern_time_type::local, "\r\n"));
                },
                [&peer](int t, int n) {
                  peer->info("RUpdate::CheckUpdate thread {} line {} {}", t, n, "rmobile");
                },
                [&peer] {
                  peer->flush();
                  spdlog::drop("peer");
                  peer.reset();
                },
                prefix.DriveC() + "spdlog.log"};

  double clockCost = ClockCostNs();
  std::printf(
      "one producer, %d lines: median cost of one line (clock reading of %.0f ns taken off)\n",
      kSingleLines, clockCost);
  // The contenders take turns, round after round, so both see the same machine; each figure is
  // the median over the rounds after the first.
  constexpr int kRounds = 7;
  std::vector<double> oursMedians, peerMedians;
  for (int round = 0; round < kRounds; ++round) {
    double o = SingleProducerMedianNs(ours, clockCost);
    double p = SingleProducerMedianNs(spd, clockCost);
    if (round == 0) continue;
    oursMedians.push_back(o);
    peerMedians.push_back(p);
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  double oursMedian = median(oursMedians), peerMedian = median(peerMedians);
  std::printf("  %-24s %8.0f ns\n  %-24s %8.0f ns\n", ours.name, oursMedian, spd.name, peerMedian);

  std::printf("\n%d producers, %d lines each: time per line in aggregate\n", kProducers,
              kLinesPerProducer);
  std::vector<double> oursAgg, peerAgg, oursFin, peerFin;
  for (int round = 0; round < 3; ++round) {
    double of = 0, pf = 0;
    oursAgg.push_back(AggregateNsPerLine(ours, &of));
    peerAgg.push_back(AggregateNsPerLine(spd, &pf));
    oursFin.push_back(of);
    peerFin.push_back(pf);
  }
  double oursAggregate = median(oursAgg), peerAggregate = median(peerAgg);
  double oursFinish = median(oursFin), peerFinish = median(peerFin);
  std::printf("  %-24s %8.0f ns while producing, %8.0f ns until all on disk\n", ours.name,
              oursAggregate, oursFinish);
  std::printf("  %-24s %8.0f ns while producing, %8.0f ns until all on disk\n", spd.name,
              peerAggregate, peerFinish);

  std::printf("\nratios (peer time / our time, same run):\n");
  std::printf("  %-58s %6.2f\n", "median line, one producer, against spdlog",
              peerMedian / std::max(1.0, oursMedian));
  std::printf("  %-58s %6.2f\n", "per line, 8 producers, against spdlog",
              peerAggregate / oursAggregate);
  std::printf("  %-58s %6.2f\n", "per line until on disk, 8 producers, against spdlog",
              peerFinish / oursFinish);
  return 0;
}
