// Debian's nginx (/usr/sbin/nginx) for tests and benchmarks: started on a free loopback port
// with server blocks of the caller's, its configuration, pid file, logs and temporary files in a
// folder of its own, stopped by its pid and the folder removed when the object goes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace rctest {

class NginxServer {
 public:
  // serverBlocks(port) gives the text of the http context's server blocks for a port (each
  // must listen on 127.0.0.1:port). Tries a few free ports until nginx listens on one.
  // workers > 1 starts a master process with that many workers, which may run as another user:
  // the served files must then be readable by everybody.
  explicit NginxServer(const std::function<std::string(int port)>& serverBlocks, int workers = 1);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // True once nginx listens; the error log's text tells why it does not.
  bool Ok() const { return m_port > 0; }
  int Port() const { return m_port; }
  std::string Url(const std::string& path) const;
  std::string ErrorLog() const;
  std::string AccessLog() const;
  // Stops nginx (SIGTERM to its pid) and waits for it; true when it ended with status 0.
  bool Stop();

 private:
  bool Start(const std::string& serverBlocks, int port, int workers);

  std::string m_dir;
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace rctest
