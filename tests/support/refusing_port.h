// A loopback port that refuses every connection for as long as the holder lives: a socket bound
// to it that never listens. A port taken from a server that has stopped may meanwhile belong to
// another test's server; this one cannot.
#pragma once

#include <unistd.h>

#include <string>

#include "support/loopback_port.h"

class RRefusingPort {
 public:
  RRefusingPort() { m_socket = rctest::BoundLoopbackSocket(&m_port); }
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
