// Proxy settings of the transfers: the update proxy (shared with the maker's security suite),
// its provider for the HTTP request object, the download object's proxy, and the readers of
// the Internet Explorer settings of the current user. Everything here only reads the registry;
// a missing key or value means no proxy (or the value's default), never an error.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "util/lock.h"

// Kinds of the update proxy, as the registry stores them.
constexpr int32_t kProxyKindNone = 0;
constexpr int32_t kProxyKindHttp = 1;
constexpr int32_t kProxyKindSocks5 = 5;

// Methods of the update proxy ("Update Proxy Method"): none, Internet Explorer's settings, or
// the kind, host, port and credentials of the update key itself.
constexpr uint32_t kUpdateProxyMethodNone = 0;
constexpr uint32_t kUpdateProxyMethodIe = 1;
constexpr uint32_t kUpdateProxyMethodManual = 2;

// Modes of the download object's proxy ("Proxy Mode"): none, Internet Explorer's settings, an
// HTTP or a SOCKS5 proxy at "Proxy Host" and "Proxy Port", or a proxy there of libcurl's default
// type.
constexpr uint32_t kDownloadProxyNone = 0;
constexpr uint32_t kDownloadProxyIe = 1;
constexpr uint32_t kDownloadProxyHttp = 2;
constexpr uint32_t kDownloadProxySocks5 = 3;
constexpr uint32_t kDownloadProxyDefaultType = 4;

// The update proxy of HKEY_LOCAL_MACHINE "SOFTWARE\Velbrook\TEVCommon\Update", with the
// Internet Explorer settings when it says so. Texts are narrow, in the ANSI code page. A plain
// value; Load may be called on any thread, one object per thread, and reads the registry each
// time. An update run reads it once, with its settings (RUpdateSettings), and hands that
// reading to its transfers: a change made during a run takes effect at the next run.
class RUpdateProxySettings {
 public:
  // 1 when a configuration was found and stored (method 1 stores kind 0 when Internet
  // Explorer's text names neither an HTTP nor a SOCKS proxy), 0 otherwise with nothing stored.
  int32_t Load();
  void Get(int32_t* kind, std::string* host, std::string* port, int32_t* authorization,
           std::string* userName, std::string* password) const;

  int32_t Kind() const { return m_kind; }
  const std::string& Host() const { return m_host; }
  const std::string& Port() const { return m_port; }
  int32_t Authorization() const { return m_authorization; }
  const std::string& UserName() const { return m_userName; }
  const std::string& Password() const { return m_password; }

 private:
  // Load's reading of the registry.
  int32_t ReadRegistry();

  int32_t m_kind = kProxyKindNone;
  std::string m_host;
  std::string m_port;
  int32_t m_authorization = 0;
  std::string m_userName;
  std::string m_password;
};

// Modes of IProxy.
constexpr int32_t kProxyModeNone = 0;
constexpr int32_t kProxyModeHttp = 1;
constexpr int32_t kProxyModeSocks5 = 2;

// A provider of proxy settings for the HTTP request object.
class IProxy {
 public:
  virtual ~IProxy() = default;
  // Always 0: *mode (kProxyMode...), *host and *port.
  virtual int32_t GetProxy(int32_t* mode, std::u16string* host, int32_t* port) = 0;
  // 0 with the credentials when the proxy wants them, -1 otherwise (outputs unchanged).
  virtual int32_t GetProxyAuth(std::u16string* userName, std::u16string* password,
                               void* ignored) = 0;
};

// IProxy over the update proxy, loaded at construction (or as a run's settings read it).
// GetProxy and GetProxyAuth may be called from any thread.
class RMarloProxy : public IProxy {
 public:
  RMarloProxy();
  explicit RMarloProxy(const RUpdateProxySettings& settings);
  int32_t GetProxy(int32_t* mode, std::u16string* host, int32_t* port) override EXCLUDES(m_lock);
  int32_t GetProxyAuth(std::u16string* userName, std::u16string* password, void* ignored) override
      EXCLUDES(m_lock);

 private:
  void Take(const RUpdateProxySettings& settings) EXCLUDES(m_lock);

  RLock m_lock;
  int32_t m_mode GUARDED_BY(m_lock) = kProxyModeNone;
  std::u16string m_host GUARDED_BY(m_lock);
  int32_t m_port GUARDED_BY(m_lock) = 0;
  bool m_authorization GUARDED_BY(m_lock) = false;
  std::u16string m_userName GUARDED_BY(m_lock);
  std::u16string m_password GUARDED_BY(m_lock);
};

// Applies the download object's proxy (HKEY_CURRENT_USER "Software\Velbrook\Pluma\0", or the
// Internet Explorer settings in mode 1) to an easy handle. Returns 0, also when no proxy is
// configured, or the code of the first option libcurl refused.
CURLcode ApplyDownloadProxy(CURL* curl);

// The Internet Explorer settings of the current user, values read with the narrow registry
// functions.
// True when "ProxyEnable" is non-zero.
bool ReadIeProxyEnableA();
// True with *server set to "ProxyServer" (read into 1024 bytes).
bool ReadIeProxyServerA(std::string* server);
// Finds the proxy of one kind (kProxyKindHttp: "http=", kProxyKindSocks5: "socks=") in the
// lower-cased server text: the text after the prefix up to a ';', or the whole text when it has
// no '=' at all. Splits it at the first ':' into host and port text (default port "80" for
// HTTP, "1080" for SOCKS). False when the kind is not there.
bool ParseIeProxyA(int32_t kind, std::string* host, std::string* port);
// The same split on a given server text, for the readers above and their tests.
bool ParseIeProxyText(const std::string& server, int32_t kind, std::string* host,
                      std::string* port);
