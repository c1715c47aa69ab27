// A fresh emulated machine for one test: a temporary prefix, initialised with the given facts
// and made the layer's prefix in use (and WIN_PREFIX, for the processes the test starts), then
// removed with everything in it when the fixture goes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "win/emu/prefix.h"

namespace rctest {

class TempPrefix {
 public:
  explicit TempPrefix(const win::MachineFacts& facts = win::MachineFacts());
  ~TempPrefix();
  TempPrefix(const TempPrefix&) = delete;
  TempPrefix& operator=(const TempPrefix&) = delete;

  const std::string& Root() const { return m_root; }
  // Host path of the prefix's C: drive, with a trailing slash.
  std::string DriveC() const { return m_root + "/drive_c/"; }

 private:
  std::string m_root;
};

// Facts of a fresh machine of the given version ("5.1", "6.1", "10.0"), with bits and elevation.
win::MachineFacts MachineOf(const std::string& version, win::DWORD bits = 64, bool elevated = true);

// A test fixture that gives every test a fresh prefix of its own.
class PrefixTest : public ::testing::Test {
 protected:
  TempPrefix m_prefix;
};

// The host path of a file of the build tree (programs are under "bin/").
std::string BuildPath(const std::string& relative);

// Runs a command line through the shell; returns its exit status (-1 when it could not run)
// and its standard output in *out when out is given.
int RunCommand(const std::string& commandLine, std::string* out = nullptr);

}  // namespace rctest
