// A TCP relay on a loopback port that gives a link a fixed one-way delay: every byte is passed
// on a delay after it arrived, in each direction, and a new connection's first request reaches
// the server as it would after a handshake over that link (the relay accepts at once, so the
// connection's first client bytes wait one round trip more). Bandwidth is loopback's.
//
// One thread accepts; each connection has a thread per direction, which reads what arrives,
// stamps it with the time it may go on and writes it then.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.h"

namespace rcbench {

class RDelayRelay {
 public:
  // Relays 127.0.0.1:Port() to 127.0.0.1:upstreamPort with delayMs each way. Port() is 0 when
  // the relay could not listen.
  RDelayRelay(int upstreamPort, int delayMs) : m_upstream(upstreamPort), m_delay(delayMs) {
    m_listen = rctest::BoundLoopbackSocket(&m_port);
    if (m_listen < 0 || ::listen(m_listen, 512) != 0) {
      m_port = 0;
      return;
    }
    m_acceptor = std::thread([this] { AcceptLoop(); });
  }
  ~RDelayRelay() {
    m_stop = true;
    if (m_listen >= 0) ::shutdown(m_listen, SHUT_RDWR);
    if (m_acceptor.joinable()) m_acceptor.join();
    if (m_listen >= 0) ::close(m_listen);
  }
  RDelayRelay(const RDelayRelay&) = delete;
  RDelayRelay& operator=(const RDelayRelay&) = delete;

  int Port() const { return m_port; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Link {
    int client = -1;
    int server = -1;
    std::atomic<int> open{2};  // directions still running
    ~Link() {
      if (client >= 0) ::close(client);
      if (server >= 0) ::close(server);
    }
  };

  int Connect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(m_upstream));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  }

  void AcceptLoop() {
    while (!m_stop) {
      int client = ::accept(m_listen, nullptr, nullptr);
      if (client < 0) {
        if (m_stop) return;
        continue;
      }
      const Clock::time_point accepted = Clock::now();
      auto link = std::make_shared<Link>();
      link->client = client;
      link->server = Connect();
      if (link->server < 0) continue;
      for (int fd : {link->client, link->server}) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      const auto delay = std::chrono::milliseconds(m_delay);
      // The client's bytes go out no sooner than a handshake over the link would have let it
      // send them.
      std::thread([link, delay, accepted] {
        Pass(link->client, link->server, delay, accepted + 2 * delay);
        Done(*link);
      }).detach();
      std::thread([link, delay] {
        Pass(link->server, link->client, delay, Clock::time_point());
        Done(*link);
      }).detach();
    }
  }

  static void Done(Link& link) {
    if (--link.open == 0) {
      ::shutdown(link.client, SHUT_RDWR);
      ::shutdown(link.server, SHUT_RDWR);
    }
  }

  // Copies from in to out, each block written delay after it arrived (and not before
  // notBefore + delay); at the end of in, what is queued goes and out is shut for writing.
  static void Pass(int in, int out, Clock::duration delay, Clock::time_point notBefore) {
    struct Block {
      Clock::time_point due;
      std::string bytes;
    };
    std::deque<Block> queue;
    bool ended = false;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const Clock::time_point now = Clock::now();
      while (!queue.empty() && queue.front().due <= now) {
        const std::string& bytes = queue.front().bytes;
        for (size_t at = 0; at < bytes.size();) {
          ssize_t n = ::send(out, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
          if (n <= 0) return;
          at += static_cast<size_t>(n);
        }
        queue.pop_front();
      }
      if (ended && queue.empty()) {
        ::shutdown(out, SHUT_WR);
        return;
      }
      int timeout = -1;
      if (!queue.empty()) {
        timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       queue.front().due - Clock::now())
                                       .count() /
                                   1000) +
                  1;
        if (timeout < 0) timeout = 0;
      }
      pollfd p{in, static_cast<short>(ended ? 0 : POLLIN), 0};
      if (::poll(&p, 1, timeout) < 0) return;
      if (ended || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(in, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        ended = true;
        continue;
      }
      Clock::time_point due = std::max(Clock::now(), notBefore) + delay;
      queue.push_back({due, std::string(buffer.data(), static_cast<size_t>(n))});
    }
  }

  int m_upstream;
  int m_delay;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_acceptor;
};

}  // namespace rcbench
