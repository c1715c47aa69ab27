// Fixtures of the setup tests: programs started from a file of the test machine's drive (so
// that their executable paths are paths of the machine), and short texts of machine state.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_files.h"
#include "support/machine_registry.h"
#include "support/tally_journal.h"
#include "win/emu/file.h"
#include "win/registry.h"
#include "win/text.h"

namespace rctest {

// A program run from the machine file exe (a Windows path), with its standard input held open
// until the object goes (the sleeper helper keeps running until then). The constructor waits
// for the program's first output line, so it runs its own image when the test goes on.
class MachineProcess {
 public:
  MachineProcess(const std::u16string& exe, const std::vector<std::string>& args = {})
      : m_child(HostPathOf(exe), args), m_firstLine(m_child.ReadLine()) {}
  ~MachineProcess() {
    m_child.CloseInput();
    m_child.Kill();
  }
  MachineProcess(const MachineProcess&) = delete;
  MachineProcess& operator=(const MachineProcess&) = delete;

  pid_t Pid() const { return m_child.Pid(); }
  const std::string& FirstLine() const { return m_firstLine; }
  std::string ReadLine() { return m_child.ReadLine(); }
  // True while the program has not ended (it is not reaped before the object goes).
  bool Running() const { return m_child.Running(); }
  // Closes the program's input and waits for its end; its exit status (128 + signal when killed).
  int Finish() {
    m_child.CloseInput();
    return m_child.Wait();
  }

 private:
  ChildProcess m_child;
  std::string m_firstLine;
};

// Copies the build's program bin/<name> to the machine file target.
inline bool InstallBuiltProgram(const std::string& name, const std::u16string& target) {
  return CopyBuiltFile(name, HostPathOf(target));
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
