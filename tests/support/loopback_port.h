// A free port of 127.0.0.1 for servers and proxies that the tests and benchmarks start.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rctest {

// A TCP socket bound to a port of 127.0.0.1 that the system chose, not yet listening, with that
// port in *port; -1 when none could be had.
inline int BoundLoopbackSocket(int* port) {
  *port = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A port that nobody listens on at this moment (0 when none could be had). Another process may
// take it before the caller binds it: callers that cannot bind port 0 themselves retry.
inline int FreeLoopbackPort() {
  int port = 0;
  int fd = BoundLoopbackSocket(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace rctest
