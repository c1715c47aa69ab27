// Files of the test machine's drives, reached by their Windows paths from the host side.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/host_files.h"
#include "win/emu/prefix.h"
#include "win/file.h"

namespace rctest {

inline std::string HostPathOf(const std::u16string& winPath) {
  std::string host;
  win::DWORD error = 0;
  EXPECT_TRUE(win::WindowsToHostPath(winPath.c_str(), &host, &error)) << "path error " << error;
  return host;
}

inline bool MachineFileExists(const std::u16string& winPath) {
  return win::GetFileAttributesW(winPath.c_str()) != win::INVALID_FILE_ATTRIBUTES;
}

inline std::string ReadMachineFile(const std::u16string& winPath) {
  return ReadHostFile(HostPathOf(winPath));
}

// Writes the file anew, making its folders.
inline void WriteMachineFile(const std::u16string& winPath, const std::string& bytes) {
  WriteHostFile(HostPathOf(winPath), bytes);
}

}  // namespace rctest
