// nginx (Debian's /usr/sbin/nginx) serving a folder on a loopback port, for the benchmarks
// that download through HTTP: one worker, keep-alive without a limit, every file it writes
// kept in a folder of the caller's.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace rcbench {

// nginx on 127.0.0.1:port serving root, with its configuration, logs and temporary files in
// dir; stopped when the object goes.
class RNginx {
 public:
  RNginx(const std::filesystem::path& dir, const std::filesystem::path& root, int port) {
    std::filesystem::create_directories(dir);
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "error.log").string() << " warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_requests 100000;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << temp << "_temp_path " << (dir / temp).string() << ";\n";
    conf << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string()
         << ";\n  }\n}\n";
    conf.close();
    std::string confPath = (dir / "nginx.conf").string();
    std::string prefix = dir.string() + "/";
    m_pid = ::fork();
    if (m_pid == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", confPath.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RNginx() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  RNginx(const RNginx&) = delete;
  RNginx& operator=(const RNginx&) = delete;

  // True once url answers; false when nginx ended or five seconds passed.
  bool WaitReady(const std::string& url) const {
    for (int i = 0; i < 500; ++i) {
      CURL* curl = curl_easy_init();
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
      CURLcode rc = curl_easy_perform(curl);
      curl_easy_cleanup(curl);
      if (rc == CURLE_OK) return true;
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t m_pid = -1;
};

}  // namespace rcbench
