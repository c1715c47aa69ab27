// rserver: serves a tree that rpublish made over HTTP and answers the version-check request.
//
// GET and HEAD serve the files under the root as static_files.h describes; POST "/v/" takes the
// 35-byte version request and answers with the framed, CRC-checked zlib stream of the answer
// text: the switches and roll-out fractions of the tree ("vrsinfo.ini", as 'rpublish answer'
// set them), each overridden by the command line's option when it is given, and, per channel,
// the index name and CRC that rpublish recorded there (read again whenever the file changed,
// so a new release or a widened roll-out is served without a restart). --rate slows every
// file down to a given number of bytes a second, to watch progress and cancelling by hand. Any
// other method gives 405. The port is the server's alone: one already in use is an error (exit 1).
// Responses go out without Nagle's delay; connections stay open for up to 1000 requests. One
// access-log line per request goes to stderr; SIGINT and SIGTERM stop the server, which then exits
// 0.
#include <errno.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "access_log.h"
#include "common/number.h"
#include "common/tool.h"
#include "formats/checksum.h"
#include "formats/ini_file.h"
#include "rpublish/version_answer.h"
#include "static_files.h"
#include "win/emu/prefix.h"
#include "win/file.h"
#include "win/sync.h"
#include "win/text.h"

namespace {

constexpr size_t kRequestSize = 35;
constexpr size_t kDefaultThreads = 128;
constexpr size_t kKeepAliveRequests = 1000;
constexpr int kListenBacklog = 511;

struct Settings {
  std::string root;
  int port = 8080;
  size_t threads = kDefaultThreads;
  uint64_t rate = 0;  // bytes per second of each file body; 0: as fast as it goes
  // The roll-out options of the command line, applied over the tree's own roll-out.
  rtool::VerbArgs rolloutOptions;
};

uint32_t GetLe32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

// The try number of a well-formed version request: 35 bytes, 02, the length 35, the CRC-32 of
// bytes 7 to 34, 8, the try number, 20 zero bytes. False for anything else.
bool ParseRequest(const std::string& body, int32_t* tryNo) {
  if (body.size() != kRequestSize || body[0] != 2 || body[1] != 35 || body[2] != 0) return false;
  if (GetLe32(body, 3) != Crc32Update(0, body.data() + 7, kRequestSize - 7)) return false;
  if (GetLe32(body, 7) != 8) return false;
  for (size_t i = 15; i < kRequestSize; ++i)
    if (body[i] != 0) return false;
  *tryNo = static_cast<int32_t>(GetLe32(body, 11));
  return true;
}

// The framed answer: the roll-out that "vrsinfo.ini" keeps (as 'rpublish answer' set it) with
// the command line's roll-out options over it, and each published channel's index name and
// CRC from the same file. Built anew whenever that file's time or size changed since the last
// one.
class AnswerCache {
 public:
  AnswerCache(const rtool::VerbArgs& rolloutOptions, const std::u16string& root)
      : m_options(rolloutOptions), m_path(root + u"\\" + rpublish::kVrsInfoName) {}

  std::string Get() {
    win::WIN32_FILE_ATTRIBUTE_DATA data{};
    std::string key = "absent";
    if (win::GetFileAttributesExW(m_path.c_str(), win::GetFileExInfoStandard, &data)) {
      key = std::to_string(data.ftLastWriteTime.dwHighDateTime) + ":" +
            std::to_string(data.ftLastWriteTime.dwLowDateTime) + ":" +
            std::to_string(data.nFileSizeLow) + ":" + std::to_string(data.nFileSizeHigh);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (key != m_key || m_answer.empty()) {
      m_answer = rpublish::FrameAnswer(Text());
      m_key = key;
    }
    return m_answer;
  }

 private:
  std::string Text() const {
    IniFile info;
    if (!info.Load(m_path.c_str(), IniFile::kAnsi)) {
      std::fprintf(stderr, "rserver: no readable %s under the root: no channel in the answer\n",
                   win::Utf16ToUtf8(rpublish::kVrsInfoName).c_str());
      rpublish::Rollout rollout;
      rpublish::ApplyRolloutOptions(m_options, &rollout);
      return rpublish::AnswerText(rollout, nullptr);
    }
    rpublish::Rollout rollout = rpublish::StoredRollout(info);
    rpublish::ApplyRolloutOptions(m_options, &rollout);
    return rpublish::AnswerText(rollout, &info);
  }

  const rtool::VerbArgs m_options;
  const std::u16string m_path;
  std::mutex m_mutex;
  std::string m_key, m_answer;
};

// The listening socket: reusable after a restart (SO_REUSEADDR), never shared with a server
// that holds the port (no SO_REUSEPORT), without Nagle's delay, which connections inherit.
// *listener keeps it for the backlog.
void ListenerOptions(socket_t sock, socket_t* listener) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  *listener = sock;
}

// Reads the command line into *settings; false after a usage error.
bool ParseSettings(const rtool::Args& args, Settings* settings) {
  rtool::VerbArgs a;
  if (!a.Parse(args, {{"--root", 1},
                      {"--port", 1},
                      {"--threads", 1},
                      {"--rate", 1},
                      {"--prefix", 1},
                      RPUBLISH_ROLLOUT_OPTIONS}))
    return false;
  if (!a.Words().empty()) {
    rtool::UsageError(a.Words()[0], "unknown argument");
    return false;
  }
  for (const auto& values : a.All("--root")) settings->root = values[0];
  for (const auto& values : a.All("--prefix")) win::SetPrefixRoot(values[0]);
  int64_t n = 0;
  for (const auto& values : a.All("--port")) {
    if (!rtool::ParseInteger(values[0], 0, 65535, &n)) {
      rtool::UsageError(values[0], "--port takes 0 (a free port) to 65535");
      return false;
    }
    settings->port = static_cast<int>(n);
  }
  for (const auto& values : a.All("--threads")) {
    if (!rtool::ParseInteger(values[0], 1, 4096, &n)) {
      rtool::UsageError(values[0], "--threads takes 1 to 4096");
      return false;
    }
    settings->threads = static_cast<size_t>(n);
  }
  for (const auto& values : a.All("--rate")) {
    if (!rtool::ParseInteger(values[0], 1, INT64_MAX, &n)) {
      rtool::UsageError(values[0], "--rate takes a number of bytes per second (1 or more)");
      return false;
    }
    settings->rate = static_cast<uint64_t>(n);
  }
  rpublish::Rollout checked;
  if (!rpublish::ApplyRolloutOptions(a, &checked)) return false;
  settings->rolloutOptions = a;
  if (settings->root.empty()) {
    rtool::UsageError("--root", "the tree to serve is needed");
    return false;
  }
  return true;
}

int Serve(const rtool::Args& args) {
  Settings settings;
  if (!ParseSettings(args, &settings)) return rtool::kExitUsage;
  const std::u16string root = win::HostToWindowsPath(settings.root);
  const win::DWORD attributes = win::GetFileAttributesW(root.c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES || !(attributes & win::FILE_ATTRIBUTE_DIRECTORY))
    return rtool::Fail(settings.root, "is not a folder");

  // The signals are taken by this thread alone, so the server's threads must inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  httplib::Server server;
  const size_t threads = settings.threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  socket_t listener = INVALID_SOCKET;
  server.set_socket_options([&listener](socket_t sock) { ListenerOptions(sock, &listener); });
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD" || (req.method == "POST" && req.path == "/v/"))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Allow", req.path == "/v/" ? "POST" : "GET, HEAD");
    res.set_content("method not allowed\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  AnswerCache answers(settings.rolloutOptions, root);
  server.Post("/v/", [&answers](const httplib::Request& req, httplib::Response& res) {
    int32_t tryNo = 0;
    if (!ParseRequest(req.body, &tryNo)) {
      res.status = 400;
      res.set_content("not a version request\n", "text/plain");
      return;
    }
    res.set_content(answers.Get(), "application/octet-stream");
  });
  const uint64_t rate = settings.rate;
  server.Get(".*", [&root, rate](const httplib::Request& req, httplib::Response& res) {
    rserver::ServeFile(root, req, res, rate);
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    win::SYSTEMTIME now{};
    win::GetSystemTime(&now);
    const std::string line = rserver::AccessLogLine(req, res, now) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  });

  int port = settings.port;
  errno = 0;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    const int error = errno;
    return rtool::Fail("cannot listen on 127.0.0.1:" + std::to_string(settings.port),
                       error == EADDRINUSE ? "the port is in use by another server"
                       : error == EACCES   ? "permission denied"
                       : error != 0        ? std::strerror(error)
                                           : "the address cannot be bound");
  }
  // The server library listens with a backlog of 5, which drops the connections of a burst of
  // clients for a second (SYN retransmission): a listening socket takes a new backlog.
  if (listener != INVALID_SOCKET) ::listen(listener, kListenBacklog);
  std::printf("listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);

  std::thread serving([&server] { server.listen_after_bind(); });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.stop();
  serving.join();
  std::fprintf(stderr, "rserver: stopped by signal %d\n", signal);
  return rtool::kExitOk;
}

const rtool::GlobalOption kOptions[] = {
    {"--root", "OUT", "the tree that 'rpublish release' wrote (needed)", nullptr},
    {"--port", "P",
     "port to listen on (default 8080; 0: a free port); a port that\n"
     "                       another server holds is an error",
     nullptr},
    {"--threads", "N",
     "connections served at once (default 128); an open keep-alive\n"
     "                       connection holds one until it has been idle for 5 s",
     nullptr},
    {"--rate", "BYTES",
     "send each file at most BYTES a second (a slow link, to watch\n"
     "                       progress and cancelling)",
     nullptr},
    {"--rollout-program", "F",
     "fraction of machines that fetch the program-files index, 0 to 1\n"
     "                       (default: the tree's, as 'rpublish answer' set it; 1 when it\n"
     "                       has none)",
     nullptr},
    {"--rollout-package", "F", "the same for the package index", nullptr},
    {"--switch-program", "S",
     "1: the fraction decides; 0: every machine fetches (default: 1\n"
     "                       when a fraction other than 1 is given, else 0)",
     nullptr},
    {"--switch-package", "S", "the same for the package index", nullptr},
    {"--prefix", "DIR", "the machine whose ANSI code page the answer is written in", nullptr},
};

const rtool::Tool kTool = {
    "rserver",
    "Serves the tree that 'rpublish release' wrote under OUT on 127.0.0.1 and answers the\n"
    "version-check request (POST /v/). Prints \"listening on http://127.0.0.1:PORT\" first.\n"
    "Only GET and HEAD of files under OUT are served (with ETag, Last-Modified and byte\n"
    "ranges); paths with '.', '..' or empty components, or through a symbolic link below\n"
    "OUT, are refused. One line per request\n"
    "goes to stderr in the common log format. SIGINT or SIGTERM stops the server (exit 0)\n"
    "once the requests under way are answered and open connections have idled out (5 s).",
    kOptions,
    {},
    "Exit status: 0 stopped by a signal, 1 the root or the port cannot be used, 2 usage.",
    nullptr,
    Serve,
};

}  // namespace

int main(int argc, char** argv) { return rtool::RunTool(kTool, argc, argv); }
