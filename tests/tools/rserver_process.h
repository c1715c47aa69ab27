// rserver (the program at a given path) as a child process on a free port of 127.0.0.1, its
// standard error (the access log) in a file; Stop sends a signal and gives the exit status,
// and the object stops it with SIGTERM when it goes. For tests and benchmarks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace rctest {

class RServer {
 public:
  RServer(const std::string& program, const std::string& root, const std::string& errors,
          const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {program, "--root", root, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const std::string expected = "listening on http://127.0.0.1:";
    if (line.rfind(expected, 0) == 0) m_port = std::stoi(line.substr(expected.size()));
  }
  ~RServer() { Stop(SIGTERM); }

  bool Ok() const { return m_port > 0; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  // The exit status after the signal (128 + signal when it killed the server).
  int Stop(int signal) {
    if (m_pid <= 0) return m_status;
    ::kill(m_pid, signal);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
  }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
  int m_status = -1;
};

}  // namespace rctest
