// A fresh prefix with shortcuts to the host files of its C: drive.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_prefix.h"

namespace rctest {

class DriveTest : public PrefixTest {
 protected:
  // Host path of C:\<rest> (rest with '/' separators).
  std::string C(const std::string& rest) const { return m_prefix.Root() + "/drive_c/" + rest; }
  void Put(const std::string& rest, const std::string& content) const {
    std::ofstream(C(rest), std::ios::binary) << content;
  }
  std::string Get(const std::string& rest) const {
    std::ifstream in(C(rest), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace rctest
