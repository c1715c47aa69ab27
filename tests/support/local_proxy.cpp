#include "support/local_proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/host_files.h"
#include "support/listening_process.h"
#include "support/loopback_port.h"

namespace rctest {

RLocalProxy::RLocalProxy(Kind kind, std::string user, std::string password)
    : m_kind(kind), m_user(std::move(user)), m_password(std::move(password)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rcproxy.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "cannot make a folder for the proxy";
    return;
  }
  m_dir = tmpl;
  // Another process may take the free port between the look-up and the start: try again.
  for (int attempt = 0; attempt < 5 && !Ok(); ++attempt) {
    if (Launch()) return;
  }
  ADD_FAILURE() << "the " << (m_kind == Kind::kHttp ? "HTTP" : "SOCKS5")
                << " proxy did not start:\n"
                << Log();
}

RLocalProxy::~RLocalProxy() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  if (!m_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
}

std::string RLocalProxy::Address() const { return "127.0.0.1:" + std::to_string(m_port); }

std::string RLocalProxy::Log() const {
  return ReadHostFile(m_dir + "/proxy.log") + ReadHostFile(m_dir + "/output.txt");
}

bool RLocalProxy::Carried(int originPort) const {
  std::string target = "127.0.0.1:" + std::to_string(originPort);
  std::string marker =
      m_kind == Kind::kHttp ? "opening connection to " + target : "connected to " + target;
  return Log().find(marker) != std::string::npos;
}

bool RLocalProxy::Launch() {
  m_port = FreeLoopbackPort();
  if (m_port == 0) return false;
  std::vector<std::string> args;
  if (m_kind == Kind::kHttp) {
    std::ofstream conf(m_dir + "/tinyproxy.conf", std::ios::trunc);
    conf << "Port " << m_port << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 30\n"
         << "MaxClients 32\n"
         << "Allow 127.0.0.1\n"
         << "LogFile \"" << m_dir << "/proxy.log\"\n"
         << "LogLevel Info\n";
    if (!m_user.empty()) conf << "BasicAuth " << m_user << " " << m_password << "\n";
    conf.close();
    args = {"tinyproxy", "-d", "-c", m_dir + "/tinyproxy.conf"};
  } else {
    args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(m_port)};
    if (!m_user.empty()) args.insert(args.end(), {"-u", m_user, "-P", m_password});
  }

  // Everything the child needs is made before the fork: it only redirects and executes.
  std::string output = m_dir + "/output.txt";
  std::string sbin = "/usr/sbin/" + args[0];
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execvp(argv[0], argv.data());
    ::execv(sbin.c_str(), argv.data());
    ::_exit(127);
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return false;  // it ended: port taken or no program
    // Up once the proxy itself listens: something else that took the port would answer too.
    if (ServesOn(pid, m_port)) {
      m_pid = pid;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

}  // namespace rctest
