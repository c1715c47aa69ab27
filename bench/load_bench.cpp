// Load on the two ways a release is served: rserver, and nginx from the server block rpublish
// writes, on the same published tree in the same run.
//
// Publishes a release of 2,000 files (20 folders, text-like content of 0.5 to 48 KiB) with
// rpublish into a temporary folder, writes its version answer, starts rserver and nginx on free
// loopback ports, and against each server in turn:
//   stall  one client on one keep-alive connection fetches every file of the tree in order: a
//          server that lets Nagle's algorithm hold back the end of each answer costs the
//          client's delayed acknowledgement (some 40 ms) per request here;
//   tree   64 concurrent keep-alive clients each fetch every file of the tree once (each from
//          its own starting point), 128,000 requests;
//   vrs    the same 64 clients post 10,000 version checks in all.
// Every answer is checked (status 200 and the file's bytes by CRC-32, or the answer file's exact
// bytes). Prints the wall time, requests per second and MiB per second of each phase and
// server, and the ratios rserver / nginx. Exit status 0 when no request failed and rserver's
// throughput is at least half of nginx's in the tree and vrs phases; 1 otherwise.
//
// The tree and vrs phases run --rounds times (servers alternating); the best round of each
// counts, so that a moment of load from elsewhere on the machine does not decide.
//
// Usage: load_bench [--clients N] [--checks N] [--rounds N] [--nginx-workers N]
//                   [--rserver PATH] [--no-stall]
//   (defaults 64 clients, 10,000 checks, 3 rounds, 4 nginx workers, the rserver beside this
//   program).
#include <curl/curl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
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

#include "support/nginx_server.h"
#include "tools/rserver_process.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 2000;
constexpr int kFolders = 20;

struct Target {
  std::string path;  // "/rmobile/bin/1509/3/0042_f0042.dat.z"
  uint32_t crc = 0;
  size_t size = 0;
};

struct Outcome {
  double seconds = 0;
  size_t requests = 0, failures = 0;
  uint64_t bytes = 0;
};

std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

uint32_t Crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Text-like content that compresses about as well as program files do.
std::string Content(std::mt19937& rng, size_t size) {
  static const char* kWords[] = {"update", "index", "channel", "item", "phone",   "module",
                                 "0x3f",   "crc",   "android", "data", "\x01\x02"};
  std::uniform_int_distribution<int> word(0, 10), noise(0, 255), kind(0, 9);
  std::string text;
  while (text.size() < size) {
    if (kind(rng) < 7)
      text += std::string(kWords[word(rng)]) + ' ';
    else
      text += static_cast<char>(noise(rng));
  }
  text.resize(size);
  return text;
}

int Run(const std::string& commandLine) {
  const int status = std::system(commandLine.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One client: a libcurl handle kept for all its requests, so the connection stays open.
class Client {
 public:
  Client() : m_curl(curl_easy_init()) {
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &m_body);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, 60L);
  }
  ~Client() { curl_easy_cleanup(m_curl); }
  // The body of a GET (or of a POST of body), or false when the request failed.
  bool Request(const std::string& url, const std::string* post, std::string** body) {
    m_body.clear();
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    if (post) {
      curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, post->data());
      curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
    } else {
      curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
    }
    long status = 0;
    if (curl_easy_perform(m_curl) != CURLE_OK) return false;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    *body = &m_body;
    return status == 200;
  }

 private:
  CURL* m_curl;
  std::string m_body;
};

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs work(client, index) on clients threads, each with a client of its own; work returns
// the bytes of a good answer, -1 for a failed request, or -2 when that client has no more.
template <class Work>
Outcome RunClients(int clients, const Work& work) {
  std::atomic<size_t> failures{0}, requests{0};
  std::atomic<uint64_t> bytes{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Client client;
      for (;;) {
        const long long got = work(client, c);
        if (got == -2) break;
        ++requests;
        if (got < 0)
          ++failures;
        else
          bytes += static_cast<uint64_t>(got);
      }
    });
  }
  for (auto& t : threads) t.join();
  return {Since(start), requests, failures, bytes};
}

// Each client fetches every target once, starting at its own offset.
Outcome FetchTree(const std::string& base, const std::vector<Target>& targets, int clients) {
  std::vector<size_t> done(static_cast<size_t>(clients), 0);
  const size_t n = targets.size();
  return RunClients(clients, [&](Client& client, int c) -> long long {
    size_t& i = done[static_cast<size_t>(c)];
    if (i == n) return -2;
    const Target& t =
        targets[(i++ + static_cast<size_t>(c) * n / static_cast<size_t>(clients)) % n];
    std::string* body = nullptr;
    if (!client.Request(base + t.path, nullptr, &body) || body->size() != t.size ||
        Crc(*body) != t.crc)
      return -1;
    return static_cast<long long>(body->size());
  });
}

// The clients post checks version requests in all, each answer compared with expected.
Outcome CheckVersions(const std::string& base, const std::string& request,
                      const std::string& expected, int clients, int checks) {
  std::atomic<int> next{0};
  return RunClients(clients, [&](Client& client, int) -> long long {
    if (next++ >= checks) return -2;
    std::string* body = nullptr;
    if (!client.Request(base + "/v/", &request, &body) || *body != expected) return -1;
    return static_cast<long long>(body->size());
  });
}

void Print(const char* phase, const char* server, const Outcome& o) {
  std::printf("%-6s %-8s %8zu requests %7.2f s %9.0f req/s %8.1f MiB/s  %zu failed\n", phase,
              server, o.requests, o.seconds, o.requests / o.seconds,
              o.bytes / 1048576.0 / o.seconds, o.failures);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 64, checks = 10000, workers = 4, rounds = 3;
  bool stall = true;
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  std::string rserverPath = (bin / "rserver").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--clients" && i + 1 < argc) {
      clients = std::atoi(argv[++i]);
    } else if (a == "--checks" && i + 1 < argc) {
      checks = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--nginx-workers" && i + 1 < argc) {
      workers = std::atoi(argv[++i]);
    } else if (a == "--rserver" && i + 1 < argc) {
      rserverPath = argv[++i];
    } else if (a == "--no-stall") {
      stall = false;
    } else {
      std::fprintf(stderr,
                   "usage: load_bench [--clients N] [--checks N] [--rounds N] [--nginx-workers N] "
                   "[--rserver PATH] [--no-stall]\n");
      return 2;
    }
  }
  if (clients < 1 || checks < 1 || workers < 1 || rounds < 1) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::string tmpl = (fs::temp_directory_path() / "rcload.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path work = tmpl;
  ::chmod(work.c_str(), 0755);  // nginx's workers may run as another user
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{work};
  const fs::path release = work / "release", served = work / "served";
  ::setenv("WIN_PREFIX", (work / "prefix").c_str(), 1);

  std::mt19937 rng(1509);
  std::uniform_int_distribution<size_t> size(512, 48 << 10);
  for (int i = 0; i < kFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "d%02d/f%04d.dat", i % kFolders, i);
    fs::create_directories((release / name).parent_path());
    std::ofstream(release / name, std::ios::binary) << Content(rng, size(rng));
  }
  const std::string rpublish = Quote((bin / "rpublish").string());
  if (Run(rpublish + " release " + Quote(release.string()) + " " + Quote(served.string()) +
          " >/dev/null") != 0 ||
      Run(rpublish + " answer " + Quote(served.string()) + " >/dev/null") != 0) {
    std::fprintf(stderr, "rpublish failed\n");
    return 1;
  }
  Run("chmod -R a+rX " + Quote(work.string()));
  std::vector<Target> targets;
  uint64_t treeBytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(served / "rmobile")) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = ReadText(entry.path());
    targets.push_back(
        {"/" + fs::relative(entry.path(), served).string(), Crc(bytes), bytes.size()});
    treeBytes += bytes.size();
  }
  std::sort(targets.begin(), targets.end(),
            [](const Target& a, const Target& b) { return a.path < b.path; });
  std::printf(
      "published %d files: %zu files served, %.1f MiB; %d clients, %d version checks, "
      "nginx with %d worker(s)\n",
      kFiles, targets.size(), treeBytes / 1048576.0, clients, checks, workers);

  rctest::RServer rserver(rserverPath, served.string(), (work / "rserver.log").string());
  rctest::NginxServer nginx(
      [&](int port) {
        FILE* pipe = ::popen((rpublish + " nginx " + Quote(served.string()) +
                              " --listen 127.0.0.1:" + std::to_string(port))
                                 .c_str(),
                             "r");
        std::string block;
        char buf[4096];
        size_t n;
        while (pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0) block.append(buf, n);
        if (pipe) ::pclose(pipe);
        return block;
      },
      workers);
  if (!rserver.Ok() || !nginx.Ok()) {
    std::fprintf(stderr, "a server did not start: %s\n", nginx.ErrorLog().c_str());
    return 1;
  }
  // The client's request for try number 1509: 02, its length 35, the CRC-32 of bytes 7 to
  // 34, 8, the try number, 20 zero bytes.
  const std::string requestBytes = [] {
    std::string r(35, '\0');
    r[0] = 2;
    r[1] = 35;
    r[7] = 8;
    r[11] = static_cast<char>(1509 & 0xff);
    r[12] = static_cast<char>(1509 >> 8);
    const uint32_t crc = Crc(r.substr(7));
    for (int i = 0; i < 4; ++i) r[3 + i] = static_cast<char>(crc >> (8 * i));
    return r;
  }();
  const std::string answer = ReadText(served / "vrsanswer.dat");
  struct Server {
    const char* name;
    std::string base;
  };
  const Server servers[] = {{"nginx", nginx.Url("")}, {"rserver", rserver.Url("")}};

  Outcome tree[2], vrs[2];
  size_t failures = 0;
  if (stall) {
    for (const Server& s : servers) {
      const Outcome o = FetchTree(s.base, targets, 1);
      Print("stall", s.name, o);
      std::printf("       %-8s %.2f ms per request on one keep-alive connection\n", s.name,
                  o.seconds * 1000 / o.requests);
      failures += o.failures;
    }
  }
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      const Outcome t = FetchTree(servers[i].base, targets, clients);
      Print("tree", servers[i].name, t);
      const Outcome v = CheckVersions(servers[i].base, requestBytes, answer, clients, checks);
      Print("vrs", servers[i].name, v);
      failures += t.failures + v.failures;
      if (round == 0 || t.seconds < tree[i].seconds) tree[i] = t;
      if (round == 0 || v.seconds < vrs[i].seconds) vrs[i] = v;
    }
  }
  std::printf("best of %d rounds:\n", rounds);
  for (int i = 0; i < 2; ++i) {
    Print("tree", servers[i].name, tree[i]);
    Print("vrs", servers[i].name, vrs[i]);
  }
  const double treeRatio =
      (tree[1].requests / tree[1].seconds) / (tree[0].requests / tree[0].seconds);
  const double vrsRatio = (vrs[1].requests / vrs[1].seconds) / (vrs[0].requests / vrs[0].seconds);
  std::printf("ratios rserver / nginx (throughput): tree %.2f, vrs %.2f; %zu failed requests\n",
              treeRatio, vrsRatio, failures);
  const bool ok = failures == 0 && treeRatio >= 0.5 && vrsRatio >= 0.5;
  std::printf("%s\n", ok ? "ok: no failed request, rserver at least half of nginx"
                         : "NOT MET: failed requests, or rserver below half of nginx");
  curl_global_cleanup();
  return ok ? 0 : 1;
}
