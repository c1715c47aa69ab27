#include "support/temp_prefix.h"
#include "win/emu/prefix.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

namespace rctest {

using win::DWORD;

TempPrefix::TempPrefix(const win::MachineFacts& facts) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rcprefix.XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) {
    ADD_FAILURE() << "cannot make a temporary prefix folder";
    return;
  }
  m_root = made;
  std::string error;
  if (!win::InitPrefix(m_root, facts, &error)) ADD_FAILURE() << "prefix init failed: " << error;
  win::SetPrefixRoot(m_root);
  ::setenv("WIN_PREFIX", m_root.c_str(), 1);
}

TempPrefix::~TempPrefix() {
  if (m_root.empty()) return;
  std::error_code ec;
  // Read-only attributes of the layer live in extended attributes, never in the mode bits,
  // so a plain recursive removal works.
  std::filesystem::remove_all(m_root, ec);
}

win::MachineFacts MachineOf(const std::string& version, DWORD bits, bool elevated) {
  win::MachineFacts facts;
  EXPECT_TRUE(win::DefaultFactsFor(version, &facts)) << version;
  facts.nativeBits = bits;
  facts.elevated = elevated;
  return facts;
}

std::string BuildPath(const std::string& relative) {
  return std::string(RC_BINARY_DIR) + "/" + relative;
}

int RunCommand(const std::string& commandLine, std::string* out) {
  FILE* pipe = ::popen(commandLine.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  int status = ::pclose(pipe);
  if (out) *out = text;
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace rctest
