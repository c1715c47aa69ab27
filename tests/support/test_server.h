// A recording HTTP server on loopback for the transfer tests.
//
// RTestServer listens on 127.0.0.1 on a port of its own (the system picks it) from construction
// to destruction and serves, per path, a list of canned replies: the n-th request of a path gets
// the n-th reply, the last one repeating. A reply can be a whole answer with any status, a body
// cut off part-way, a stall without data, or a dropped connection. Every request is recorded
// (method, path, query, headers, body bytes) before it is answered, so a test can also see a
// request whose reply stalls. Paths without replies answer 404 with a short page. Only kRanged
// replies serve byte ranges; the others ignore a Range header.
//
// With Transport::kTls it speaks HTTPS with a certificate it made for itself, which no client
// that verifies its peer accepts.
//
// Thread-safety: every member may be called from any thread while the server runs; the server
// answers on threads of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace rctest {

// The most body bytes that the buffers of one loopback connection (the server's send buffer and
// the client's receive buffer, as this machine sizes them at most) can hold unread when the
// client goes early.
inline constexpr uint64_t kMaxUnreadBytes = 40ull << 20;

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the text after '?', empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, the name compared without regard to case; empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Reply {
  enum class Shape {
    kWhole,     // status, headers and the whole body
    kCutOff,    // Content-Length of the whole body, the first `sent` bytes, then the connection
                // closes
    kStall,     // nothing at all until ReleaseStalls or the server goes
    kStallMid,  // headers and the first `sent` bytes, then nothing until ReleaseStalls
    kDrop,      // the connection is closed without any answer
    kOverlong,  // Content-Length promises `sent` bytes, the whole body is sent
    kEndless,   // blocks of the body, repeated until the client goes or the server stops;
                // chunked, or with a Content-Length of `sent` bytes when that is not 0
    kTrickle,   // Content-Length of the whole body, sent `sent` bytes at a time, `intervalMs`
                // apart
    kRanged,    // the body as a file that serves ranges: "Range: bytes=N-" gets 206 and the
                // rest from N (416 when N is past the end), unless an If-Range names neither
                // the reply's ETag nor its Last-Modified header (ignoreIfRange: whatever it
                // names), which gets 200 and the whole body; `sent` bytes of each answer at
                // most (0: all of it), then the connection closes
  };

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Shape shape = Shape::kWhole;
  size_t sent = 0;
  int intervalMs = 0;
  bool ignoreIfRange = false;

  static Reply Whole(std::string body, int status = 200);
  static Reply CutOff(std::string body, size_t sent);
  static Reply Stall();
  static Reply StallMid(std::string body, size_t sent);
  static Reply Drop();
  static Reply Overlong(std::string body, size_t promised);
  static Reply Redirect(const std::string& location, int status = 302);
  // Repeats block (64 KiB of a fixed pattern when empty) without end.
  static Reply Endless(std::string block = std::string(), size_t announced = 0);
  static Reply Trickle(std::string body, size_t step, int intervalMs);
  // kRanged with an ETag header of etag (none when empty), cut after cutEvery bytes of each
  // answer (0: never).
  static Reply Ranged(std::string body, size_t cutEvery, const std::string& etag);
};

class RTestServer {
 public:
  enum class Transport { kPlain, kTls };

  explicit RTestServer(Transport transport = Transport::kPlain);
  ~RTestServer();
  RTestServer(const RTestServer&) = delete;
  RTestServer& operator=(const RTestServer&) = delete;

  int Port() const { return m_port; }
  // "http://127.0.0.1:<port>" (https with kTls) followed by pathAndQuery.
  std::string Url(const std::string& pathAndQuery = "/") const;

  // Replaces the replies of path (for every method).
  void Route(const std::string& path, std::vector<Reply> replies);
  void Route(const std::string& path, Reply reply) {
    Route(path, std::vector<Reply>{std::move(reply)});
  }
  // Answers every path that ends with tail and has no route of its own with reply.
  void RouteTail(const std::string& tail, Reply reply);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount(const std::string& path) const;
  // Blocks until at least count requests have arrived (any path) or timeoutMs has passed;
  // true when they arrived.
  bool WaitForRequests(size_t count, int timeoutMs) const;
  // Ends every stall, now and for later requests.
  void ReleaseStalls();
  // The body bytes handed to the connections of requests for path so far (a client that goes
  // early may leave some of them unread in the connection's buffers).
  uint64_t BytesSent(const std::string& path) const;

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  void WaitWhileStalled();
  // Waits ms or until the server stops; false when it stops.
  bool Pause(int ms);
  bool Stopping() const;
  void CountSent(const std::string& path, size_t bytes);
  void DropConnection(int remotePort) const;

  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  int m_port = 0;
  bool m_tls = false;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::map<std::string, std::vector<Reply>> m_routes;
  std::map<std::string, size_t> m_served;
  std::vector<std::pair<std::string, Reply>> m_tails;
  std::map<std::string, uint64_t> m_sent;
  std::vector<RecordedRequest> m_requests;
  bool m_released = false;
  bool m_stopping = false;
};

}  // namespace rctest
