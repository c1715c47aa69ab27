// Real proxies on loopback for the transfer tests.
//
// RLocalProxy starts a proxy program of the machine on a free port of 127.0.0.1 with a
// configuration written to a temporary folder of its own: tinyproxy for HTTP, microsocks for
// SOCKS5. Given a user name, the proxy admits only clients that present it with the password
// (HTTP basic authorization, SOCKS5 user/password). The program runs until the object goes; its
// log shows what it carried, so a test can tell that a transfer really went through it.
//
// Not thread-safe; one test owns one proxy.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

namespace rctest {

class RLocalProxy {
 public:
  enum class Kind { kHttp, kSocks5 };

  // Starts the proxy; Ok() tells whether it runs (a test failure is added when it does not).
  explicit RLocalProxy(Kind kind, std::string user = std::string(),
                       std::string password = std::string());
  ~RLocalProxy();
  RLocalProxy(const RLocalProxy&) = delete;
  RLocalProxy& operator=(const RLocalProxy&) = delete;

  bool Ok() const { return m_pid > 0; }
  Kind GetKind() const { return m_kind; }
  int Port() const { return m_port; }
  // "127.0.0.1:<port>".
  std::string Address() const;

  // Everything the proxy has logged so far.
  std::string Log() const;
  // True when the proxy has opened a connection to 127.0.0.1:originPort for a client, that is,
  // after admitting it.
  bool Carried(int originPort) const;

 private:
  bool Launch();

  Kind m_kind;
  std::string m_user;
  std::string m_password;
  std::string m_dir;
  int m_port = 0;
  pid_t m_pid = -1;
};

// "Http" or "Socks5": the name of the case of a test run once per kind of proxy, as in
//   INSTANTIATE_TEST_SUITE_P(Kinds, T, ::testing::Values(Kind::kHttp, Kind::kSocks5),
//   ProxyKindName)
inline std::string ProxyKindName(const ::testing::TestParamInfo<RLocalProxy::Kind>& info) {
  return info.param == RLocalProxy::Kind::kHttp ? "Http" : "Socks5";
}

}  // namespace rctest
