// A loopback port that refuses every connection for as long as the holder lives: a socket bound
// to it that never listens. A port taken from a server that has stopped may meanwhile belong to
// another test's server; this one cannot.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

class RRefusingPort {
 public:
  RRefusingPort() {
    m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (m_socket >= 0 && ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      m_port = ntohs(address.sin_port);
    }
  }
  ~RRefusingPort() {
    if (m_socket >= 0) ::close(m_socket);
  }
  RRefusingPort(const RRefusingPort&) = delete;
  RRefusingPort& operator=(const RRefusingPort&) = delete;

  // 0 when no port could be taken.
  int Port() const { return m_port; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }

 private:
  int m_socket = -1;
  int m_port = 0;
};
