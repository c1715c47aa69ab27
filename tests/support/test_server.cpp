#include "support/test_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace rctest {

namespace {

// Headers the server library adds to a request for its own use; a client never sent them.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// The port of an address of /proc/net/tcp ("0100007F:1F90"); -1 when it has none.
int PortOfProcAddress(const std::string& address) {
  size_t colon = address.find(':');
  if (colon == std::string::npos) return -1;
  return static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
}

// The inode of the IPv4 TCP socket with these ports, as the kernel lists it; empty when none.
std::string SocketInode(int localPort, int remotePort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, skipped, inode;
    fields >> slot >> local >> remote;
    for (int i = 0; i < 6; ++i) fields >> skipped;  // state to timeout
    fields >> inode;
    if (PortOfProcAddress(local) == localPort && PortOfProcAddress(remote) == remotePort)
      return inode;
  }
  return std::string();
}

// A throw-away RSA key and a certificate for 127.0.0.1 signed with it, valid for a day.
std::unique_ptr<httplib::Server> NewTlsServer() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  std::unique_ptr<httplib::Server> server;
  if (key && cert) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) > 0)
      server = std::make_unique<httplib::SSLServer>(cert, key);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return server;
}

// A stall never outlives this, so a test that forgets to release one still ends.
constexpr auto kLongestStall = std::chrono::seconds(120);

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::string();
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& entry : headers) {
    if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

Reply Reply::Whole(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

namespace {

// A whole reply of body, sent in the given shape with its `sent` count.
Reply Shaped(Reply::Shape shape, std::string body = std::string(), size_t sent = 0) {
  Reply r = Reply::Whole(std::move(body));
  r.shape = shape;
  r.sent = sent;
  return r;
}

}  // namespace

Reply Reply::CutOff(std::string body, size_t sent) {
  return Shaped(Shape::kCutOff, std::move(body), sent);
}
Reply Reply::Stall() { return Shaped(Shape::kStall); }
Reply Reply::StallMid(std::string body, size_t sent) {
  return Shaped(Shape::kStallMid, std::move(body), sent);
}
Reply Reply::Drop() { return Shaped(Shape::kDrop); }
Reply Reply::Overlong(std::string body, size_t promised) {
  return Shaped(Shape::kOverlong, std::move(body), promised);
}

Reply Reply::Redirect(const std::string& location, int status) {
  Reply r = Whole("moved", status);
  r.headers.emplace_back("Location", location);
  return r;
}

Reply Reply::Endless(std::string block, size_t announced) {
  if (block.empty()) {
    block.resize(64 * 1024);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
  }
  return Shaped(Shape::kEndless, std::move(block), announced);
}

Reply Reply::Trickle(std::string body, size_t step, int intervalMs) {
  Reply r = Shaped(Shape::kTrickle, std::move(body), step > 0 ? step : 1);
  r.intervalMs = intervalMs;
  return r;
}

Reply Reply::Ranged(std::string body, size_t cutEvery, const std::string& etag) {
  Reply r = Shaped(Shape::kRanged, std::move(body), cutEvery);
  if (!etag.empty()) r.headers.emplace_back("ETag", etag);
  return r;
}

namespace {

// The first value of a reply's header, the name compared without regard to case.
std::string ReplyHeader(const Reply& reply, const char* name) {
  for (const auto& [key, value] : reply.headers) {
    if (strcasecmp(key.c_str(), name) == 0) return value;
  }
  return std::string();
}

// Where a kRanged reply's answer starts for req: the N of "bytes=N-", honoured as the reply's
// If-Range rule says; 0 and false for the whole body.
bool RangeStart(const httplib::Request& req, const Reply& reply, size_t* start) {
  *start = 0;
  const std::string range = req.get_header_value("Range");
  unsigned long long first = 0;
  char dash = 0;
  if (std::sscanf(range.c_str(), "bytes=%llu%c", &first, &dash) != 2 || dash != '-') return false;
  if (req.has_header("If-Range") && !reply.ignoreIfRange) {
    const std::string ifRange = req.get_header_value("If-Range");
    const std::string tag = ReplyHeader(reply, "ETag");
    const std::string modified = ReplyHeader(reply, "Last-Modified");
    if ((tag.empty() || ifRange != tag) && (modified.empty() || ifRange != modified)) return false;
  }
  *start = static_cast<size_t>(first);
  return true;
}

}  // namespace

RTestServer::RTestServer(Transport transport) : m_tls(transport == Transport::kTls) {
  m_server = m_tls ? NewTlsServer() : std::make_unique<httplib::Server>();
  if (!m_server) {
    ADD_FAILURE() << "cannot make the server's certificate";
    m_server = std::make_unique<httplib::Server>();
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  m_server->Get(".*", handler);
  m_server->Post(".*", handler);
  m_server->Put(".*", handler);
  m_server->Delete(".*", handler);
  // The library listens with a backlog of 5: when more clients connect at once than its
  // accepting thread takes in time (transfers made in parallel, on a machine of one or two
  // processors), the SYNs past the fifth are dropped and each costs the client a second before
  // it sends again. The listening socket's backlog is raised once it listens.
  socket_t listener = INVALID_SOCKET;
  m_server->set_socket_options([&listener](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listener = sock;
  });
  m_port = m_server->bind_to_any_port("127.0.0.1");
  if (m_port <= 0) {
    ADD_FAILURE_AT(__FILE__, __LINE__);
    return;
  }
  if (listener != INVALID_SOCKET) ::listen(listener, 511);
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RTestServer::~RTestServer() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  ReleaseStalls();
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

std::string RTestServer::Url(const std::string& pathAndQuery) const {
  return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port) +
         pathAndQuery;
}

void RTestServer::Route(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_routes[path] = std::move(replies);
  m_served[path] = 0;
}

void RTestServer::RouteTail(const std::string& tail, Reply reply) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tails.emplace_back(tail, std::move(reply));
}

uint64_t RTestServer::BytesSent(const std::string& path) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_sent.find(path);
  return it == m_sent.end() ? 0 : it->second;
}

void RTestServer::CountSent(const std::string& path, size_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sent[path] += bytes;
}

bool RTestServer::Pause(int ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return !m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_stopping; });
}

std::vector<RecordedRequest> RTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

size_t RTestServer::RequestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t n = 0;
  for (const auto& r : m_requests) n += r.path == path ? 1 : 0;
  return n;
}

bool RTestServer::WaitForRequests(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_requests.size() >= count; });
}

void RTestServer::ReleaseStalls() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_released = true;
  m_changed.notify_all();
}

bool RTestServer::Stopping() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stopping;
}

void RTestServer::WaitWhileStalled() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait_for(lock, kLongestStall, [&] { return m_released; });
}

// Shuts down the accepted socket whose peer is remotePort, so the client sees the connection
// end without a byte of answer. The socket is found by its inode (the kernel's connection
// table names it, /proc/self/fd links to it), so no descriptor of the process is touched but
// this one, which the calling handler's connection holds open.
void RTestServer::DropConnection(int remotePort) const {
  const std::string inode = SocketInode(m_port, remotePort);
  if (inode.empty()) return;
  const std::string wanted = "socket:[" + inode + "]";
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[64];
    ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) continue;
    if (wanted.compare(0, std::string::npos, target, static_cast<size_t>(length)) == 0) {
      ::shutdown(std::atoi(entry->d_name), SHUT_RDWR);
      break;
    }
  }
  ::closedir(dir);
}

void RTestServer::Handle(const httplib::Request& req, httplib::Response& res) {
  // The server library would cut every body to the ranges it parsed; only kRanged replies
  // serve them, by themselves.
  const_cast<httplib::Request&>(req).ranges.clear();
  Reply reply;
  bool routed = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    size_t q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      if (!IsPseudoHeader(name)) rec.headers.emplace_back(name, value);
    }
    rec.body = req.body;
    m_requests.push_back(std::move(rec));
    auto it = m_routes.find(req.path);
    if (it != m_routes.end() && !it->second.empty()) {
      size_t& served = m_served[req.path];
      reply = it->second[std::min(served, it->second.size() - 1)];
      ++served;
      routed = true;
    } else {
      for (const auto& [tail, tailReply] : m_tails) {
        if (req.path.size() >= tail.size() &&
            req.path.compare(req.path.size() - tail.size(), tail.size(), tail) == 0) {
          reply = tailReply;
          routed = true;
          break;
        }
      }
    }
    m_changed.notify_all();
  }
  if (!routed) {
    res.status = 404;
    res.set_content("<html><body>not found</body></html>", "text/html");
    return;
  }

  res.status = reply.status;
  std::string contentType = "application/octet-stream";
  for (const auto& [name, value] : reply.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      contentType = value;
    } else {
      res.set_header(name.c_str(), value);
    }
  }
  auto body = std::make_shared<std::string>(reply.body);
  size_t sent = std::min(reply.sent, reply.body.size());
  const std::string path = req.path;
  // Hands bytes to the connection and counts them for path; false once the client is gone.
  auto give = [this, path](httplib::DataSink& sink, const char* data, size_t length) {
    if (!sink.write(data, length)) return false;
    CountSent(path, length);
    return true;
  };
  switch (reply.shape) {
    case Reply::Shape::kWhole:
      CountSent(path, body->size());
      res.set_content(*body, contentType.c_str());
      break;
    case Reply::Shape::kCutOff:
      res.set_content_provider(body->size(), contentType.c_str(),
                               [give, body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < sent)
                                   give(sink, body->data() + offset, sent - offset);
                                 return false;
                               });
      break;
    case Reply::Shape::kStallMid:
      res.set_content_provider(
          body->size(), contentType.c_str(),
          [this, give, body, sent](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset < sent) give(sink, body->data() + offset, sent - offset);
            WaitWhileStalled();
            return false;
          });
      break;
    case Reply::Shape::kOverlong:
      res.set_header("Connection", "close");
      res.set_content_provider(reply.sent, contentType.c_str(),
                               [give, body](size_t, size_t, httplib::DataSink& sink) {
                                 give(sink, body->data(), body->size());
                                 return true;
                               });
      break;
    case Reply::Shape::kEndless: {
      auto endless = [this, give, body](size_t, httplib::DataSink& sink) {
        return !Stopping() && give(sink, body->data(), body->size());
      };
      if (reply.sent > 0) {
        res.set_content_provider(
            reply.sent, contentType.c_str(),
            [endless](size_t, size_t, httplib::DataSink& sink) { return endless(0, sink); });
      } else {
        res.set_chunked_content_provider(contentType.c_str(), endless);
      }
      break;
    }
    case Reply::Shape::kTrickle: {
      size_t step = reply.sent;
      int interval = reply.intervalMs;
      res.set_content_provider(
          body->size(), contentType.c_str(),
          [this, give, body, step, interval](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0 && !Pause(interval)) return false;
            return give(sink, body->data() + offset, std::min(step, body->size() - offset));
          });
      break;
    }
    case Reply::Shape::kRanged: {
      size_t start = 0;
      const bool part = RangeStart(req, reply, &start);
      if (part && start >= body->size()) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(body->size()));
        res.set_content("", contentType.c_str());
        break;
      }
      if (part) {
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                            std::to_string(body->size() - 1) + "/" +
                                            std::to_string(body->size()));
      }
      const size_t length = body->size() - start;
      const size_t cut = reply.sent > 0 ? std::min(reply.sent, length) : length;
      res.set_content_provider(
          length, contentType.c_str(),
          [give, body, start, cut](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset >= cut) return false;
            return give(sink, body->data() + start + offset,
                        std::min<size_t>(cut - offset, 64 * 1024));
          });
      break;
    }
    case Reply::Shape::kStall:
      WaitWhileStalled();
      DropConnection(req.remote_port);
      break;
    case Reply::Shape::kDrop:
      DropConnection(req.remote_port);
      break;
  }
}

}  // namespace rctest
