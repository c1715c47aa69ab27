// rserver: serves a tree that rpublish made over HTTP and answers the version-check request.
//
// GET and HEAD serve the files under the root; a path with a "." or ".." component, an empty
// component, a backslash, a colon or a zero byte is refused with 403, folders and missing files
// give 404. POST "/v/" takes the 35-byte version request and answers with the framed, CRC-checked
// zlib stream of the answer text: the switches and roll-out fractions given on the command line
// and, per channel, the index name and CRC that rpublish recorded in "vrsinfo.ini" (read anew
// for every request, so a new release is served without a restart). Any other request is
// refused. One line per request goes to stderr. SIGINT and SIGTERM stop the server.
#include <httplib.h>
#include <signal.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/checksum.h"
#include "formats/ini_file.h"
#include "formats/scoped_handle.h"
#include "win/codepage.h"
#include "win/file.h"
#include "win/prefix.h"
#include "win/text.h"

namespace {

constexpr size_t kRequestSize = 35;
constexpr size_t kAnswerHeaderSize = 18;
constexpr const char16_t* kVrsInfoName = u"vrsinfo.ini";
constexpr const char* kChannels[] = {"rmobile", "index_apk"};

struct Settings {
  std::string root;
  int port = 8080;
  std::string rolloutProgram = "1";
  std::string rolloutPackage = "1";
  int switchProgram = -1;  // -1: 1 when a fraction was given, else 0
  int switchPackage = -1;
};

uint32_t GetLe32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

void PutLe32(std::string* bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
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

std::string Narrow(const std::u16string& text) {
  if (text.empty()) return std::string();
  int n = win::WideCharToMultiByte(win::CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0)
    win::WideCharToMultiByte(win::CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                             out.data(), n, nullptr, nullptr);
  return out;
}

// The answer text: the roll-out settings and each published channel's index name and CRC.
std::string AnswerText(const Settings& settings, const std::u16string& root) {
  auto sw = [](int value, const std::string& fraction) {
    return value >= 0 ? value : (fraction != "1" ? 1 : 0);
  };
  std::string text = "[common]\r\ns=" +
                     std::to_string(sw(settings.switchProgram, settings.rolloutProgram)) +
                     "\r\nr=" + settings.rolloutProgram +
                     "\r\np=" + std::to_string(sw(settings.switchPackage, settings.rolloutPackage)) +
                     "\r\nfr=" + settings.rolloutPackage + "\r\n";
  IniFile info;
  const std::u16string path = root + u"\\" + kVrsInfoName;
  if (!info.Load(path.c_str(), IniFile::kAnsi)) {
    std::fprintf(stderr, "rserver: no readable %s under the root: no channel in the answer\n",
                 win::Utf16ToUtf8(kVrsInfoName).c_str());
    return text;
  }
  for (const char* channel : kChannels) {
    const std::u16string section = win::Utf8ToUtf16(channel);
    const std::u16string v = info.GetString(section, u"v", u"");
    const std::u16string c = info.GetString(section, u"c", u"");
    if (v.empty() || c.empty()) continue;
    text += std::string("[") + channel + "]\r\nv=" + Narrow(v) + "\r\nc=" + Narrow(c) + "\r\n";
  }
  return text;
}

// The answer around a zlib stream of text: 02 and the 16-bit length (free bytes), the CRC-32 of
// everything from offset 8, the zero flag, ten zero bytes, the stream.
std::string FrameAnswer(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string answer(kAnswerHeaderSize + size, '\0');
  compress2(reinterpret_cast<Bytef*>(&answer[kAnswerHeaderSize]), &size,
            reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9);
  answer.resize(kAnswerHeaderSize + size);
  answer[0] = 2;
  const size_t length = answer.size() < 0xffff ? answer.size() : 0xffff;
  answer[1] = static_cast<char>(length & 0xff);
  answer[2] = static_cast<char>(length >> 8);
  PutLe32(&answer, 3, Crc32Update(0, answer.data() + 8, answer.size() - 8));
  return answer;
}

// The Windows path of a request path under root, or false when the path may not be served.
bool MapPath(const std::u16string& root, const std::string& requestPath, std::u16string* path) {
  if (requestPath.empty() || requestPath[0] != '/') return false;
  if (requestPath.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return false;
  *path = root;
  size_t start = 1;
  while (start <= requestPath.size()) {
    size_t end = requestPath.find('/', start);
    if (end == std::string::npos) end = requestPath.size();
    const std::string part = requestPath.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    *path += u"\\" + win::Utf8ToUtf16(part);
    start = end + 1;
  }
  return true;
}

bool ReadWhole(const std::u16string& path, std::string* bytes) {
  RScopedHandle file(win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ,
                                      nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
  win::LARGE_INTEGER length{};
  if (!file.Valid() || !win::GetFileSizeEx(file.Get(), &length)) return false;
  bytes->assign(static_cast<size_t>(length.QuadPart), '\0');
  size_t done = 0;
  while (done < bytes->size()) {
    win::DWORD got = 0;
    if (!win::ReadFile(file.Get(), bytes->data() + done,
                       static_cast<win::DWORD>(bytes->size() - done), &got, nullptr) ||
        got == 0) {
      return false;
    }
    done += got;
  }
  return true;
}

bool IsFraction(const std::string& text) {
  size_t digits = 0, points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.')
      ++points;
    else
      return false;
  }
  return digits > 0 && points <= 1;
}

void PrintHelp() {
  std::printf(
      "usage: rserver --root OUT [--port P] [--rollout-program F] [--rollout-package F]\n"
      "               [--switch-program 0|1] [--switch-package 0|1] [--prefix DIR]\n\n"
      "Serves the tree that 'rpublish release' wrote under OUT on 127.0.0.1 and answers the\n"
      "version-check request (POST /v/). Prints \"listening on http://127.0.0.1:PORT\" first.\n"
      "  --port P             port to listen on (default 8080; 0: a free port)\n"
      "  --rollout-program F  fraction of machines that fetch the program-files index, a\n"
      "                       decimal such as 0.25 (default 1: all of them)\n"
      "  --rollout-package F  the same for the package index\n"
      "  --switch-program S   1: the fraction decides; 0: every machine fetches (default: 1\n"
      "                       when a fraction below 1 is given, else 0)\n"
      "  --switch-package S   the same for the package index\n"
      "  --prefix DIR         the machine whose ANSI code page the answer is written in\n"
      "Only GET and HEAD of files under OUT are served; paths with '.', '..' or empty\n"
      "components are refused. One line per request goes to stderr. SIGINT or SIGTERM stops.\n");
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "rserver: %s (see rserver --help)\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      PrintHelp();
      return 0;
    }
    if (i + 1 >= argc) return Usage(a.rfind("--", 0) == 0 ? a + " needs a value" : "unknown argument '" + a + "'");
    const std::string v = argv[++i];
    if (a == "--root") {
      settings.root = v;
    } else if (a == "--prefix") {
      win::SetPrefixRoot(v);
    } else if (a == "--port") {
      char* end = nullptr;
      long port = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || port < 0 || port > 65535) return Usage("--port takes 0 to 65535");
      settings.port = static_cast<int>(port);
    } else if (a == "--rollout-program" || a == "--rollout-package") {
      if (!IsFraction(v)) return Usage(a + " takes a decimal number such as 0.25");
      (a == "--rollout-program" ? settings.rolloutProgram : settings.rolloutPackage) = v;
    } else if (a == "--switch-program" || a == "--switch-package") {
      if (v != "0" && v != "1") return Usage(a + " takes 0 or 1");
      (a == "--switch-program" ? settings.switchProgram : settings.switchPackage) = v[0] - '0';
    } else {
      return Usage("unknown option '" + a + "'");
    }
  }
  if (settings.root.empty()) return Usage("--root is needed");
  const std::u16string root = win::HostToWindowsPath(settings.root);
  const win::DWORD attributes = win::GetFileAttributesW(root.c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES || !(attributes & win::FILE_ATTRIBUTE_DIRECTORY)) {
    std::fprintf(stderr, "rserver: '%s' is not a folder\n", settings.root.c_str());
    return 1;
  }

  // The signals are taken by this thread alone, so the server's threads must inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  httplib::Server server;
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD" || (req.method == "POST" && req.path == "/v/"))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_content("method not allowed\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Post("/v/", [&settings, &root](const httplib::Request& req, httplib::Response& res) {
    int32_t tryNo = 0;
    if (!ParseRequest(req.body, &tryNo)) {
      res.status = 400;
      res.set_content("not a version request\n", "text/plain");
      return;
    }
    res.set_content(FrameAnswer(AnswerText(settings, root)), "application/octet-stream");
  });
  server.Get(".*", [&root](const httplib::Request& req, httplib::Response& res) {
    std::u16string path;
    if (!MapPath(root, req.path, &path)) {
      res.status = 403;
      res.set_content("refused\n", "text/plain");
      return;
    }
    const win::DWORD kind = win::GetFileAttributesW(path.c_str());
    std::string bytes;
    if (kind == win::INVALID_FILE_ATTRIBUTES || (kind & win::FILE_ATTRIBUTE_DIRECTORY) ||
        !ReadWhole(path, &bytes)) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    res.set_content(std::move(bytes), "application/octet-stream");
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "%s %s %s %d %zu\n", req.remote_addr.c_str(), req.method.c_str(),
                 req.path.c_str(), res.status, res.body.size());
  });

  int port = settings.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "rserver: cannot listen on 127.0.0.1:%d\n", settings.port);
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);

  std::thread serving([&server] { server.listen_after_bind(); });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.stop();
  serving.join();
  std::fprintf(stderr, "rserver: stopped by signal %d\n", signal);
  return 0;
}
