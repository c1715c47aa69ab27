// Releases published by rpublish into one tree and served by rserver, as a child process, with
// the machine of the test pointed at that server. The test program must depend on rpublish and
// rserver.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/update_settings.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"
#include "util/reg_key.h"
#include "win/text.h"

namespace rctest {

class ServedRelease {
 public:
  explicit ServedRelease(std::string root) : m_root(std::move(root)) {}
  ~ServedRelease() { Stop(); }
  ServedRelease(const ServedRelease&) = delete;
  ServedRelease& operator=(const ServedRelease&) = delete;

  // Writes the release folder src: each pair is a relative path and its bytes.
  static void WriteFolder(const std::string& src,
                          const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, bytes] : files) {
      const std::filesystem::path host = src + "/" + path;
      std::filesystem::create_directories(host.parent_path());
      std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
    }
  }
  // Runs "rpublish release src ROOT options"; true when it succeeded.
  bool Publish(const std::string& src, const std::string& options) const {
    return RunCommand("'" + BuildPath("bin/rpublish") + "' release '" + src + "' '" + m_root +
                      "' " + options + " >/dev/null 2>&1") == 0;
  }
  // Starts rserver on the tree and points the machine's UpdateDev values at it (the version
  // check at /v/, the update host at the server). False when the server did not start.
  bool Start() {
    m_server = std::make_unique<ChildProcess>(
        "rserver", std::vector<std::string>{"--root", m_root, "--port", "0"});
    const std::string listening = m_server->ReadLine();
    if (listening.rfind("listening on ", 0) != 0) return false;
    m_url = listening.substr(13);
    RRegKey key;
    if (key.Open(win::HKEY_LOCAL_MACHINE, kUpdateDevKey, false) != 1) return false;
    const std::u16string version = win::Utf8ToUtf16(m_url + "/v/");
    return key.WriteString(kVersionUrl0Value, version.c_str()) == 1 &&
           key.WriteString(kVersionUrl1Value, version.c_str()) == 1 &&
           key.WriteString(kUpdateHostValue, win::Utf8ToUtf16(m_url).c_str()) == 1;
  }
  void Stop() {
    if (m_server && m_server->Pid() > 0) ::kill(m_server->Pid(), SIGTERM);
    m_server.reset();
  }
  // The server's base URL, "http://127.0.0.1:PORT".
  const std::string& Url() const { return m_url; }
  // Host path of a file of the served tree.
  std::string Path(const std::string& relative) const { return m_root + "/" + relative; }

 private:
  std::string m_root;
  std::string m_url;
  std::unique_ptr<ChildProcess> m_server;
};

}  // namespace rctest
