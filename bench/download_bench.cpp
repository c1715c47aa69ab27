// Download throughput of the update engine's item download, against a minimal peer.
//
// Publishes a tree of compressed item containers (2,000 items, about 200 MiB unpacked, one
// item much larger than the rest) into a temporary folder, serves it with nginx on a free
// loopback port, and fetches every item once a round each way (three rounds unless told),
// the peer first:
//   ours  RDownloadHelper::DownloadFileAndDecompressCrc per item (one helper for all, its handle
//         reset and a connection of its own per transfer, the platform layer's files, the log
//         running), as the engine's DownloadFiles calls it;
//   peer  one libcurl handle kept open for all items, each body collected in memory and written
//         to a file, inflated with zlib's uncompress (or, with --peer-libdeflate, with the
//         inflater ours uses) and checked with zlib's crc32; with --peer-close its requests
//         ask for the connection to be closed after each answer, as ours do, so that it
//         connects once per item as ours does.
// Each side writes into fresh folders every round. Prints each round's wall and processor time
// (this process's threads, not the server's), the best wall time of each, their ratio, and the
// largest growth of the resident set during a run of ours, against the largest item.
//
// Usage: download_bench [--ours-only] [--peer-libdeflate] [--peer-close] [--rounds N]
//                       [items] [total MiB]
//   (defaults: both sides, 3 rounds, 2000 items, 200 MiB). --ours-only leaves the peer out, so
//   that a profile of the run shows the engine's download alone.
#include <curl/curl.h>
#include <libdeflate.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log_writer.h"
#include "net/download_helper.h"
#include "nginx_server.h"
#include "support/loopback_port.h"
#include "win/emu/prefix.h"
#include "win/text.h"

namespace fs = std::filesystem;

namespace {

struct Item {
  std::string relative;  // "d07/item_0712.z" below the served root
  uint32_t crc = 0;
  size_t unpacked = 0;
};

// Text-like content that compresses about as well as program files do (3:1 to 4:1).
std::string MakeContent(std::mt19937& rng, size_t size) {
  static const char* kWords[] = {"update",  "index",    "channel",  "item",    "phone",
                                 "module",  "0x3f",     "crc",      "android", "package",
                                 "version", "resource", "\x01\x02", "folder",  "data"};
  std::string text;
  text.reserve(size + 16);
  std::uniform_int_distribution<int> word(0, 14), noise(0, 255), kind(0, 9);
  while (text.size() < size) {
    if (kind(rng) < 7) {
      text += kWords[word(rng)];
      text += ' ';
    } else {
      text += static_cast<char>(noise(rng));
    }
  }
  text.resize(size);
  return text;
}

bool WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<Item> Publish(const fs::path& root, int count, size_t totalBytes, size_t* largest) {
  std::mt19937 rng(1509);
  std::vector<Item> items;
  // One large item (a twentieth of the total, at least 4 MiB); the rest share what is left,
  // spread between a fifth and twice their mean.
  size_t big = std::max<size_t>(totalBytes / 20, 4u << 20);
  size_t mean = (totalBytes - big) / static_cast<size_t>(count - 1);
  std::uniform_int_distribution<size_t> spread(mean / 5, mean * 2 - mean / 5);
  *largest = big;
  for (int i = 0; i < count; ++i) {
    size_t size = i == count / 2 ? big : spread(rng);
    std::string content = MakeContent(rng, size);
    uLongf bound = compressBound(content.size());
    std::string packed(bound, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &bound,
              reinterpret_cast<const Bytef*>(content.data()), content.size(), 6);
    packed.resize(bound);
    char name[64];
    std::snprintf(name, sizeof name, "d%02d/item_%04d.z", i / 100, i);
    Item item;
    item.relative = name;
    item.crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    item.unpacked = content.size();
    if (!WriteFile(root / item.relative, packed)) {
      std::fprintf(stderr, "cannot write %s\n", item.relative.c_str());
      std::exit(1);
    }
    items.push_back(item);
  }
  return items;
}

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Inflates a container into out (sized to the unpacked size): zlib's uncompress, or with
// libdeflate, the inflater ours uses. True when it unpacked; *size is what it produced.
bool PeerInflate(bool libdeflate, const std::string& packed, std::vector<unsigned char>* out,
                 size_t* size) {
  if (libdeflate) {
    static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    return libdeflate_zlib_decompress(d, packed.data(), packed.size(), out->data(), out->size(),
                                      size) == LIBDEFLATE_SUCCESS;
  }
  uLongf got = out->size();
  bool ok = uncompress(out->data(), &got, reinterpret_cast<const Bytef*>(packed.data()),
                       packed.size()) == Z_OK;
  *size = got;
  return ok;
}

// The peer: one handle for every item; each container lands in a file, is inflated in memory
// and written out, and its CRC-32 is compared. Returns the number of items that failed.
// With closing, every request asks the server to close the connection after its answer, as
// ours must, so that each item costs a connection of its own.
int RunPeer(const std::string& base, const std::vector<Item>& items, const fs::path& out,
            bool libdeflate, bool closing) {
  CURL* curl = curl_easy_init();
  std::string body;
  std::vector<unsigned char> unpacked;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_slist* headers = closing ? curl_slist_append(nullptr, "Connection: close") : nullptr;
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  int failures = 0;
  for (const Item& item : items) {
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, (base + item.relative).c_str());
    if (curl_easy_perform(curl) != CURLE_OK) {
      ++failures;
      continue;
    }
    fs::path packedPath = out / item.relative;
    WriteFile(packedPath, body);
    unpacked.resize(item.unpacked);
    size_t size = 0;
    if (!PeerInflate(libdeflate, body, &unpacked, &size) ||
        static_cast<uint32_t>(crc32(0, unpacked.data(), size)) != item.crc) {
      ++failures;
      continue;
    }
    fs::path plainPath = packedPath;
    plainPath.replace_extension();
    std::ofstream plain(plainPath, std::ios::binary | std::ios::trunc);
    plain.write(reinterpret_cast<const char*>(unpacked.data()), static_cast<std::streamsize>(size));
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return failures;
}

// Ours, as the engine calls it: Windows paths on the prefix's C: drive.
int RunOurs(const std::string& base, const std::vector<Item>& items,
            const std::u16string& outFolder) {
  RDownloadHelper helper;
  int failures = 0;
  for (const Item& item : items) {
    std::u16string relative = win::Utf8ToUtf16(item.relative);
    std::replace(relative.begin(), relative.end(), u'/', u'\\');
    std::u16string plain = outFolder + relative.substr(0, relative.size() - 2);
    std::u16string packed = plain + u".z";
    std::u16string url = win::Utf8ToUtf16(base + item.relative);
    std::u16string crc = win::Utf8ToUtf16(std::to_string(item.crc));
    if (helper.DownloadFileAndDecompressCrc(url.c_str(), packed.c_str(), plain.c_str(), crc.c_str(),
                                            nullptr) != 0) {
      ++failures;
    }
  }
  return failures;
}

// Resident set now and its high-water mark since the last reset, in KiB.
long StatusField(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t n = std::string(field).size();
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

void ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Processor time of this process so far (every thread, user and system), in seconds; the
// server's time is not included.
double CpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const struct timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
  bool oursOnly = false;
  bool peerLibdeflate = false;
  bool peerClosing = false;
  int rounds = 3;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--ours-only") {
      oursOnly = true;
    } else if (arg == "--peer-libdeflate") {
      peerLibdeflate = true;
    } else if (arg == "--peer-close") {
      peerClosing = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      positional.push_back(argv[i]);
    }
  }
  int count = positional.size() > 0 ? std::atoi(positional[0]) : 2000;
  size_t totalMiB = positional.size() > 1 ? static_cast<size_t>(std::atol(positional[1])) : 200;
  if (count < 2 || totalMiB < 8 || rounds < 1 || positional.size() > 2) {
    std::fprintf(stderr,
                 "usage: download_bench [--ours-only] [--peer-libdeflate] [--peer-close] "
                 "[--rounds N >= 1] [items >= 2] [total MiB >= 8]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::string tmpl = (fs::temp_directory_path() / "rcbench.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path work = tmpl;
  ::chmod(work.c_str(), 0755);  // nginx's worker may run as another user
  fs::path served = work / "served";
  fs::path peerOut = work / "peer";
  fs::create_directories(served);
  fs::create_directories(peerOut);

  size_t largest = 0;
  auto published = std::chrono::steady_clock::now();
  std::vector<Item> items = Publish(served, count, totalMiB << 20, &largest);
  size_t unpackedTotal = 0;
  for (const Item& item : items) unpackedTotal += item.unpacked;
  std::printf("published %d items, %.1f MiB unpacked, largest %.1f MiB, in %.1f s\n", count,
              unpackedTotal / 1048576.0, largest / 1048576.0,
              Seconds(std::chrono::steady_clock::now() - published));

  std::string prefixError;
  fs::path prefixRoot = work / "prefix";
  if (!win::InitPrefix(prefixRoot.string(), win::MachineFacts(), &prefixError)) {
    std::fprintf(stderr, "prefix: %s\n", prefixError.c_str());
    return 1;
  }
  win::SetPrefixRoot(prefixRoot.string());
  LogWriter().Start(u"C:\\bench\\log\\download_bench.log");

  int port = rctest::FreeLoopbackPort();
  fs::create_directories(work / "nginx");
  rcbench::RNginx nginx(work / "nginx", served, port);
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (port == 0 || !nginx.WaitReady(base + items[0].relative)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  double bestPeer = 1e30, bestOurs = 1e30;
  long oursPeakGrowth = 0;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    // Each side writes into folders of its own for each round, as a fresh update does.
    std::string runName = "run" + std::to_string(round);
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CpuSeconds();
    if (!oursOnly) failures += RunPeer(base, items, peerOut / runName, peerLibdeflate, peerClosing);
    auto t1 = std::chrono::steady_clock::now();
    double c1 = CpuSeconds();
    long before = StatusField("VmRSS:");
    ResetPeakResident();
    failures += RunOurs(base, items, u"C:\\bench\\" + win::Utf8ToUtf16(runName) + u"\\");
    auto t2 = std::chrono::steady_clock::now();
    double c2 = CpuSeconds();
    oursPeakGrowth = std::max(oursPeakGrowth, StatusField("VmHWM:") - before);
    bestPeer = std::min(bestPeer, Seconds(t1 - t0));
    bestOurs = std::min(bestOurs, Seconds(t2 - t1));
    if (oursOnly) {
      std::printf("round %d: ours %.2f s (cpu %.2f s)\n", round + 1, Seconds(t2 - t1), c2 - c1);
    } else {
      std::printf("round %d: peer %.2f s (cpu %.2f s), ours %.2f s (cpu %.2f s)\n", round + 1,
                  Seconds(t1 - t0), c1 - c0, Seconds(t2 - t1), c2 - c1);
    }
  }
  LogWriter().Stop();

  if (oursOnly) {
    std::printf("best: ours %.2f s (%.0f MiB/s)\n", bestOurs, unpackedTotal / 1048576.0 / bestOurs);
  } else {
    std::printf(
        "best: peer %.2f s (%.0f MiB/s), ours %.2f s (%.0f MiB/s), ours / peer = %.2f "
        "(limit 1.50)\n",
        bestPeer, unpackedTotal / 1048576.0 / bestPeer, bestOurs,
        unpackedTotal / 1048576.0 / bestOurs, bestOurs / bestPeer);
  }
  std::printf(
      "ours: resident set grew by at most %.1f MiB during a run; largest item %.1f MiB, total %.1f "
      "MiB\n",
      oursPeakGrowth / 1024.0, largest / 1048576.0, unpackedTotal / 1048576.0);
  if (failures) std::printf("FAILED items: %d\n", failures);

  std::error_code ec;
  fs::remove_all(work, ec);
  curl_global_cleanup();
  return failures == 0 ? 0 : 1;
}
