// IniFile::Load of a 2 MiB index of 20,000 sections against inih filling lower-cased ordered
// maps from the same file, and Load at a quarter and half of that size to show how the cost
// grows with the size (with inih's own growth beside it: the larger maps leave the caches).
#include <ini.h>

#include <cctype>
#include <fstream>
#include <map>
#include <string>

#include "formats/ini_file.h"
#include "peer_ratio.h"
#include "win/text.h"

namespace {

constexpr int kSections = 20000;

// An index like the update servers': one section per file with its size, CRC, version, time
// and path. About 100 bytes per section.
std::string IndexText(int sections) {
  std::string text;
  text.reserve(static_cast<size_t>(sections) * 104);
  for (int i = 0; i < sections; ++i) {
    std::string n = std::to_string(10000 + i);
    text += "[bin\\Module" + n + ".dll]\r\nS=" + std::to_string(1000000 + i * 37) +
            "\r\nC=" + std::to_string(3421780262u - static_cast<unsigned>(i) * 7919u) +
            "\r\nV=1.0.0." + n + "\r\nT=20120307\r\nP=bin\\Module" + n + ".dll\r\n";
  }
  return text;
}

struct IndexFile {
  std::string host;
  std::u16string windows;
  size_t bytes;
};

IndexFile Make(int sections) {
  std::string name = "index" + std::to_string(sections) + ".txt";
  IndexFile f{rcbench::Prefix().DriveC() + name, u"C:\\" + win::Utf8ToUtf16(name), 0};
  std::string text = IndexText(sections);
  std::ofstream(f.host, std::ios::binary) << text;
  f.bytes = text.size();
  return f;
}

const IndexFile& File(int sections) {
  static std::map<int, IndexFile> files;
  auto it = files.find(sections);
  if (it == files.end()) it = files.emplace(sections, Make(sections)).first;
  return it->second;
}

void BM_IniFileLoad(benchmark::State& state) {
  const IndexFile& f = File(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    IniFile ini;
    if (!ini.Load(f.windows.c_str(), IniFile::kAnsi)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(ini.Sections().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["MiB"] = static_cast<double>(f.bytes) / (1 << 20);
}

// The peer: inih reading the file, its handler filing lower-cased names in ordered maps.
using NarrowSections = std::map<std::string, std::map<std::string, std::string>>;
struct PeerState {
  NarrowSections sections;
  std::string lastSection;
  std::map<std::string, std::string>* current = nullptr;
};
std::string Lower(const char* text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
int PeerHandler(void* user, const char* section, const char* name, const char* value) {
  auto* peer = static_cast<PeerState*>(user);
  if (!peer->current || peer->lastSection != section) {
    peer->lastSection = section;
    peer->current = &peer->sections[Lower(section)];
  }
  (*peer->current)[Lower(name)] = value;
  return 1;
}

void BM_InihLoad(benchmark::State& state) {
  const IndexFile& f = File(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    PeerState peer;
    if (ini_parse(f.host.c_str(), PeerHandler, &peer) != 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(peer.sections.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

BENCHMARK(BM_InihLoad)
    ->Arg(kSections / 4)
    ->Arg(kSections)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_IniFileLoad)
    ->Arg(kSections / 4)
    ->Arg(kSections / 2)
    ->Arg(kSections)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return rcbench::RunWithRatios(
      argc, argv,
      {{"BM_IniFileLoad/20000/real_time", "BM_InihLoad/20000/real_time",
        "Load of a 2 MiB index (20,000 sections) against inih"},
       {"BM_IniFileLoad/20000/real_time", "BM_IniFileLoad/5000/real_time",
        "linearity: 4 x Load of 0.5 MiB against Load of 2 MiB", 4.0},
       {"BM_IniFileLoad/20000/real_time", "BM_IniFileLoad/10000/real_time",
        "linearity: 2 x Load of 1 MiB against Load of 2 MiB", 2.0},
       {"BM_InihLoad/20000/real_time", "BM_InihLoad/5000/real_time",
        "the peer's own: 4 x inih on 0.5 MiB against inih on 2 MiB", 4.0}});
}
