// Rewrites the last four bytes of a file so that its CRC-32 is that of another file, as an
// attacker who replaces a download makes it pass a CRC check:
//   rc_helper_crc_forge ORIGINAL REPLACEMENT
// (host paths; REPLACEMENT has at least four bytes and is rewritten in place). Exit status 0, or
// 1 when a file cannot be read or written.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/crc_forge.h"

namespace {

bool Read(const char* path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  *bytes = out.str();
  return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rc_helper_crc_forge ORIGINAL REPLACEMENT\n");
    return 2;
  }
  std::string original, replacement;
  if (!Read(argv[1], &original) || !Read(argv[2], &replacement) || replacement.size() < 4) {
    std::fprintf(stderr, "rc_helper_crc_forge: cannot read the files\n");
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << rctest::ForgeCrc(replacement, original);
  return out ? 0 : 1;
}
