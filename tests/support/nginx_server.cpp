#include "support/nginx_server.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/listening_process.h"
#include "support/loopback_port.h"

namespace rctest {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

NginxServer::NginxServer(const std::function<std::string(int port)>& serverBlocks, int workers) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rcnginx.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return;
  m_dir = tmpl;
  for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
    const int port = FreeLoopbackPort();
    if (port == 0) continue;
    if (Start(serverBlocks(port), port, workers)) m_port = port;
  }
}

NginxServer::~NginxServer() {
  Stop();
  if (!m_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
}

bool NginxServer::Start(const std::string& serverBlocks, int port, int workers) {
  const std::string d = m_dir + "/";
  {
    std::ofstream conf(d + "nginx.conf");
    conf << "daemon off;\n"
         << (workers > 1 ? "master_process on;\nworker_processes " + std::to_string(workers)
                         : std::string("master_process off;\nworker_processes 1"))
         << ";\npid " << d << "nginx.pid;\nerror_log " << d << "error.log notice;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log " << d << "access.log;\n  sendfile on;\n"
         << "  client_body_temp_path " << d << "body;\n  proxy_temp_path " << d << "proxy;\n"
         << "  fastcgi_temp_path " << d << "fastcgi;\n  uwsgi_temp_path " << d << "uwsgi;\n"
         << "  scgi_temp_path " << d << "scgi;\n"
         << serverBlocks << "}\n";
  }
  const std::string conf = d + "nginx.conf";
  m_pid = ::fork();
  if (m_pid == 0) {
    // nginx's own error output before it reads error_log goes to the folder too.
    const std::string early = d + "stderr.log";
    if (std::freopen(early.c_str(), "a", stderr) == nullptr) ::_exit(126);
    ::execl(kNginx, "nginx", "-p", d.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (m_pid < 0) return false;
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;  // it ended: the port was taken, or the configuration is wrong
      return false;
    }
    if (ServesOn(m_pid, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return false;
}

std::string NginxServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string NginxServer::ErrorLog() const {
  return ReadText(m_dir + "/stderr.log") + ReadText(m_dir + "/error.log");
}

std::string NginxServer::AccessLog() const { return ReadText(m_dir + "/access.log"); }

bool NginxServer::Stop() {
  if (m_pid <= 0) return true;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  ::waitpid(m_pid, &status, 0);
  m_pid = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace rctest
