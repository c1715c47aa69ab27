// A program run as a child of the test: its standard input stays open (the helpers of
// tests/helpers/ keep their objects until it closes) and its output is read line by line.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_prefix.h"

namespace rctest {

class ChildProcess {
 public:
  // Starts program with args: a host path when it holds a slash, else <build>/bin/<program>.
  // Pid() is 0 when it could not start.
  ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path =
        program.find('/') != std::string::npos ? program : BuildPath("bin/" + program);
    std::vector<char*> argv{path.data()};
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_input = in[1];
    m_output = ::fdopen(out[0], "r");
  }
  ~ChildProcess() {
    CloseInput();
    if (m_pid > 0) Wait();
    if (m_output) std::fclose(m_output);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return m_pid; }
  // The next line of output without its newline; empty at the end.
  std::string ReadLine() {
    std::string line;
    int c;
    while (m_output && (c = std::fgetc(m_output)) != EOF && c != '\n') line += static_cast<char>(c);
    return line;
  }
  void CloseInput() {
    if (m_input >= 0) ::close(m_input);
    m_input = -1;
  }
  void Kill() {
    if (m_pid > 0) ::kill(m_pid, SIGKILL);
  }
  // True while the program has not ended (an ended one stays unreaped until Wait).
  bool Running() const {
    siginfo_t info{};
    return m_pid > 0 && ::waitid(P_PID, m_pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // The exit status (128 + signal for a killed child); waits for the end.
  int Wait() {
    if (m_pid <= 0) return m_status;
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = 0;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
  }

 private:
  pid_t m_pid = 0;
  int m_input = -1;
  FILE* m_output = nullptr;
  int m_status = -1;
};

}  // namespace rctest
