// Fixtures of the setup tests: programs started from a file of the test machine's drive (so
// that their executable paths are paths of the machine), and short texts of machine state.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/machine_files.h"
#include "support/tally_journal.h"
#include "win/file.h"
#include "win/registry.h"
#include "win/text.h"

namespace rctest {

// A program run from the machine file exe (a Windows path), with its standard input held open
// until the object goes (the sleeper helper keeps running until then). The constructor waits
// for the program's first output line, so it runs its own image when the test goes on.
class MachineProcess {
 public:
  MachineProcess(const std::u16string& exe, const std::vector<std::string>& args = {}) {
    const std::string host = HostPathOf(exe);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> copies{host};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, host.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_input = in[1];
    m_output = ::fdopen(out[0], "r");
    m_firstLine = ReadLine();
  }
  ~MachineProcess() {
    if (m_input >= 0) ::close(m_input);
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_output) std::fclose(m_output);
  }
  MachineProcess(const MachineProcess&) = delete;
  MachineProcess& operator=(const MachineProcess&) = delete;

  pid_t Pid() const { return m_pid; }
  const std::string& FirstLine() const { return m_firstLine; }
  std::string ReadLine() {
    std::string line;
    int c;
    while (m_output && (c = std::fgetc(m_output)) != EOF && c != '\n') line += static_cast<char>(c);
    return line;
  }
  // True while the program has not ended (it is not reaped before the object goes).
  bool Running() const {
    siginfo_t info{};
    return m_pid > 0 && ::waitid(P_PID, m_pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // Closes the program's input and waits for its end; its exit status (128 + signal when killed).
  int Finish() {
    if (m_input >= 0) ::close(m_input);
    m_input = -1;
    int status = 0;
    if (m_pid <= 0 || ::waitpid(m_pid, &status, 0) != m_pid) return -1;
    m_pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t m_pid = 0;
  int m_input = -1;
  FILE* m_output = nullptr;
  std::string m_firstLine;
};

// Copies the build's program bin/<name> to the machine file target.
inline bool InstallBuiltProgram(const std::string& name, const std::u16string& target) {
  return CopyBuiltFile(name, HostPathOf(target));
}

inline bool KeyExists(win::HKEY root, const std::u16string& key, win::REGSAM view = 0) {
  win::HKEY handle = nullptr;
  if (win::RegOpenKeyExW(root, key.c_str(), 0, win::KEY_READ | view, &handle) != win::ERROR_SUCCESS) {
    return false;
  }
  win::RegCloseKey(handle);
  return true;
}

// Creates root\key (with its parents) in the view given.
inline void MakeKey(win::HKEY root, const std::u16string& key, win::REGSAM view = 0) {
  win::HKEY handle = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(root, key.c_str(), 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                                 win::KEY_ALL_ACCESS | view, nullptr, &handle, nullptr),
            win::ERROR_SUCCESS);
  win::RegCloseKey(handle);
}

// The names in a machine folder, sorted; "<missing>" when it does not exist.
inline std::vector<std::string> FolderEntries(const std::u16string& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(HostPathOf(folder), error);
  if (error) return {"<missing>"};
  std::vector<std::string> names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The pending-rename list as "source -> target" lines (an empty target for a deletion).
inline std::vector<std::string> PendingLines() {
  std::vector<std::string> lines;
  for (const win::PendingRename& rename : win::GetPendingRenames()) {
    lines.push_back(win::Utf16ToUtf8(rename.source) + " -> " + win::Utf16ToUtf8(rename.target));
  }
  return lines;
}

}  // namespace rctest
