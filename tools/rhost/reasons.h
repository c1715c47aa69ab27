// Why an update did nothing or failed, as the host can tell from outside the library: the
// library's log (its lines are its record of each decision) and the folder it works in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/base.h"

namespace rhost {

// The library's log file: F\log\<library file name>_<host program file name>.log for a library
// loaded from folder F, read from where it ended when Mark was called.
class LibraryLog {
 public:
  // libraryPath: the library's own file (a Windows path).
  explicit LibraryLog(const std::u16string& libraryPath);
  // Remembers where the log ends now (call once the update object exists: its start may rotate
  // the file).
  void Mark();
  // The messages (each line without its time stamp) written since Mark; complete once the last
  // update object of the process is gone.
  std::vector<std::string> Since() const;

 private:
  std::u16string m_path;
  uint64_t m_mark = 0;
};

// One line per channel that the last CheckUpdate of lines left alone because this machine is
// outside the channel's roll-out: "program files: this machine is not in the roll-out (25 %)",
// "package set: ..."; also a channel left alone because the version answer could not be read.
std::vector<std::string> LeftOutChannels(const std::vector<std::string>& lines);

// The folder of the library's working files (libraryFolder\rtool_update\rdownload\) or the
// nearest existing folder above it, when this user cannot write it: true with that folder in
// *folder and the Windows error code in *code. The probe leaves nothing behind.
bool FolderCannotBeWritten(const std::u16string& libraryFolder, std::u16string* folder,
                           win::DWORD* code);

}  // namespace rhost
