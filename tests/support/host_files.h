// Files of the host, by their host paths: the bytes tests set up and inspect outside the
// emulated machine (or inside it, through the prefix's folders).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace rctest {

// The whole file; empty when it cannot be read.
inline std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Writes the file anew, making its folders.
inline void WriteHostFile(const std::string& path, const std::string& bytes) {
  const std::filesystem::path host = path;
  if (host.has_parent_path()) std::filesystem::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace rctest
