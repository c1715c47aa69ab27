#include "net/proxy_settings.h"

#include <vector>

#include "net/curl_util.h"
#include "net/header_parse.h"
#include "util/reg_key.h"
#include "win/registry.h"
#include "win/text.h"

using win::BYTE;
using win::DWORD;
using win::HKEY;

namespace {

constexpr char16_t kUpdateProxyKey[] = u"SOFTWARE\\Velbrook\\TEVCommon\\Update";
constexpr char16_t kIeSettingsKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The download object's settings live under "Software\Velbrook\Pluma\%d"; the number is always 0.
constexpr int kDownloadProfile = 0;
// String values of the download object's key hold at most this many characters.
constexpr DWORD kDownloadTextChars = 260;
constexpr DWORD kIeServerBytes = 1024;

// A value of another type or size counts as missing, and *value is written only on success, so
// callers can keep a default in it.
bool ReadDword(HKEY key, const char16_t* name, DWORD* value) {
  DWORD type = 0, data = 0, size = sizeof data;
  if (win::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          win::ERROR_SUCCESS ||
      type != win::REG_DWORD || size != sizeof data) {
    return false;
  }
  *value = data;
  return true;
}

// A REG_SZ value of any length (maxChars 0) or of at most maxChars characters.
bool ReadText(HKEY key, const char16_t* name, std::u16string* value, DWORD maxChars = 0) {
  DWORD type = 0, size = 0;
  // This first query passes no buffer and learns only the type and the size in bytes; the second
  // one fetches the data.
  if (win::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != win::ERROR_SUCCESS ||
      type != win::REG_SZ) {
    return false;
  }
  // The size counts a stored terminator too: a maxChars of 260 allows 520 bytes, which is 259
  // characters and their terminator.
  if (maxChars != 0 && size > maxChars * sizeof(char16_t)) return false;
  // The extra element leaves room for a terminator, since registry strings can be stored without
  // one. It also covers an odd size: 5 bytes give 5 / 2 + 1 = 3 elements, or 6 bytes.
  std::vector<char16_t> buffer(size / sizeof(char16_t) + 1, u'\0');
  // Should the value grow between the two queries, the second fails for lack of room and the text
  // counts as missing.
  DWORD got = size;
  if (win::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                            &got) != win::ERROR_SUCCESS ||
      type != win::REG_SZ) {
    return false;
  }
  buffer[got / sizeof(char16_t)] = u'\0';
  value->assign(buffer.data());  // up to the first terminator
  return true;
}

std::u16string DownloadProxyKeyPath() {
  return u"Software\\Velbrook\\Pluma\\" + win::Utf8ToUtf16(std::to_string(kDownloadProfile));
}

}  // namespace

bool ReadIeProxyEnableA() {
  RRegKey key;
  if (!key.Open(win::HKEY_CURRENT_USER, kIeSettingsKey)) return false;
  DWORD type = 0, value = 0, size = sizeof value;
  if (win::RegQueryValueExA(key.Handle(), "ProxyEnable", nullptr, &type,
                            reinterpret_cast<BYTE*>(&value), &size) != win::ERROR_SUCCESS) {
    return false;
  }
  return value != 0;
}

bool ReadIeProxyServerA(std::string* server) {
  RRegKey key;
  if (!key.Open(win::HKEY_CURRENT_USER, kIeSettingsKey)) return false;
  char buffer[kIeServerBytes + 1] = {};
  DWORD type = 0, size = kIeServerBytes;
  if (win::RegQueryValueExA(key.Handle(), "ProxyServer", nullptr, &type,
                            reinterpret_cast<BYTE*>(buffer), &size) != win::ERROR_SUCCESS) {
    return false;
  }
  buffer[size < kIeServerBytes ? size : kIeServerBytes] = '\0';
  server->assign(buffer);
  return true;
}

// Accepts both forms of the setting: a single address, or a list of protocol=address entries
// separated by semicolons. For "http=a:8080;socks=b:1080" and the SOCKS kind it gives host "b" and
// port "1080". The port stays text and is not checked here. When the result is false, neither
// output is written.
bool ParseIeProxyText(const std::string& server, int32_t kind, std::string* host,
                      std::string* port) {
  std::string text = LowerAscii(server);
  const std::string prefix = kind == kProxyKindHttp ? "http=" : "socks=";
  std::string proxy;
  size_t at = text.find(prefix);
  if (at == std::string::npos) {
    // An '=' without the wanted prefix means that the list names other protocols only. Text with
    // no '=' at all serves whichever kind is asked for.
    if (text.find('=') != std::string::npos) return false;
    proxy = text;
  } else {
    size_t start = at + prefix.size();
    size_t end = text.find(';', start);
    proxy = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  size_t colon = proxy.find(':');
  if (colon == std::string::npos) {
    *host = proxy;
    *port = kind == kProxyKindHttp ? "80" : "1080";
  } else {
    *host = proxy.substr(0, colon);
    *port = proxy.substr(colon + 1);
  }
  return true;
}

bool ParseIeProxyA(int32_t kind, std::string* host, std::string* port) {
  std::string server;
  if (!ReadIeProxyServerA(&server)) return false;
  return ParseIeProxyText(server, kind, host, port);
}

int32_t RUpdateProxySettings::Load() {
  RUpdateProxySettings read;
  const int32_t result = read.ReadRegistry();
  if (result) *this = read;
  return result;
}

int32_t RUpdateProxySettings::ReadRegistry() {
  RRegKey key;
  if (!key.Open(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey)) return 0;
  DWORD useProxy = 0, method = 0;
  if (!ReadDword(key.Handle(), u"Update Use Proxy", &useProxy) || useProxy != 1) return 0;
  if (!ReadDword(key.Handle(), u"Update Proxy Method", &method) || method == kUpdateProxyMethodNone)
    return 0;

  if (method == kUpdateProxyMethodIe) {
    if (!ReadIeProxyEnableA()) return 0;
    std::string host, port;
    int32_t kind = kProxyKindNone;
    if (ParseIeProxyA(kProxyKindHttp, &host, &port)) {
      kind = kProxyKindHttp;
    } else if (ParseIeProxyA(kProxyKindSocks5, &host, &port)) {
      kind = kProxyKindSocks5;
    }
    m_kind = kind;
    m_host = host;
    m_port = port;
    m_authorization = 0;
    m_userName.clear();
    m_password.clear();
    return 1;
  }

  if (method == kUpdateProxyMethodManual) {
    DWORD mode = 0, port = 0, authorization = 0;
    std::u16string host, userName, password;
    if (!ReadDword(key.Handle(), u"Update Proxy Mode", &mode) ||
        !ReadText(key.Handle(), u"Update Proxy Host", &host) ||
        !ReadDword(key.Handle(), u"Update Proxy Port", &port) ||
        !ReadDword(key.Handle(), u"Update Proxy Authorization", &authorization)) {
      return 0;
    }
    if (authorization != 0 && (!ReadText(key.Handle(), u"Update Proxy User Name", &userName) ||
                               !ReadText(key.Handle(), u"Update Proxy Password", &password))) {
      return 0;
    }
    m_kind = static_cast<int32_t>(mode);
    m_host = WideToAnsi(host);
    m_port = std::to_string(port);
    m_authorization = static_cast<int32_t>(authorization);
    m_userName = WideToAnsi(userName);
    m_password = WideToAnsi(password);
    return 1;
  }
  return 0;
}

void RUpdateProxySettings::Get(int32_t* kind, std::string* host, std::string* port,
                               int32_t* authorization, std::string* userName,
                               std::string* password) const {
  if (kind) *kind = m_kind;
  if (host) *host = m_host;
  if (port) *port = m_port;
  if (authorization) *authorization = m_authorization;
  if (userName) *userName = m_userName;
  if (password) *password = m_password;
}

RMarloProxy::RMarloProxy() {
  RUpdateProxySettings settings;
  if (settings.Load()) Take(settings);
}

RMarloProxy::RMarloProxy(const RUpdateProxySettings& settings) { Take(settings); }

void RMarloProxy::Take(const RUpdateProxySettings& settings) {
  RLockGuard guard(m_lock);
  switch (settings.Kind()) {
    case kProxyKindHttp:
      m_mode = kProxyModeHttp;
      break;
    case kProxyKindSocks5:
      m_mode = kProxyModeSocks5;
      break;
    default:
      m_mode = kProxyModeNone;
      break;
  }
  m_host = AnsiToWide(settings.Host());
  m_port = static_cast<int32_t>(LeadingDecimal(settings.Port()));
  if (settings.Authorization() != 0) {
    m_authorization = true;
    m_userName = AnsiToWide(settings.UserName());
    m_password = AnsiToWide(settings.Password());
  }
}

int32_t RMarloProxy::GetProxy(int32_t* mode, std::u16string* host, int32_t* port) {
  RLockGuard guard(m_lock);
  if (mode) *mode = m_mode;
  if (host) *host = m_host;
  if (port) *port = m_port;
  return 0;
}

int32_t RMarloProxy::GetProxyAuth(std::u16string* userName, std::u16string* password, void*) {
  RLockGuard guard(m_lock);
  if (!m_authorization) return -1;
  if (userName) *userName = m_userName;
  if (password) *password = m_password;
  return 0;
}

CURLcode ApplyDownloadProxy(CURL* curl) {
  long port = 80;
  std::string host;
  RRegKey key;
  const bool haveKey = key.Open(win::HKEY_CURRENT_USER, DownloadProxyKeyPath().c_str()) != 0;
  DWORD mode = kDownloadProxyNone;
  if (!haveKey || !ReadDword(key.Handle(), u"Proxy Mode", &mode)) mode = kDownloadProxyNone;

  DWORD kind = mode;
  if (mode == kDownloadProxyIe) {
    // Internet Explorer's settings: a SOCKS entry wins over an HTTP one; a plain host:port is HTTP.
    std::string server;
    kind = kDownloadProxyNone;
    if (ReadIeProxyEnableA() && ReadIeProxyServerA(&server) && !server.empty()) {
      std::string text = LowerAscii(server);
      size_t at;
      if ((at = text.find("socks=")) != std::string::npos) {
        kind = kDownloadProxySocks5;
        text = text.substr(at + 6);
      } else if ((at = text.find("http=")) != std::string::npos) {
        kind = kDownloadProxyHttp;
        text = text.substr(at + 5);
      } else {
        kind = kDownloadProxyHttp;
      }
      size_t colon = text.find(':');
      if (colon == std::string::npos) {
        host = text;
      } else {
        host = text.substr(0, colon);
        port = LeadingDecimal(text.substr(colon + 1));
      }
      if (port == 0) port = 80;
    }
  } else if (mode == kDownloadProxyHttp || mode == kDownloadProxySocks5 ||
             mode == kDownloadProxyDefaultType) {
    DWORD value = 0;
    if (ReadDword(key.Handle(), u"Proxy Port", &value)) port = static_cast<long>(value);
    std::u16string wideHost;
    if (ReadText(key.Handle(), u"Proxy Host", &wideHost, kDownloadTextChars))
      host = WideToAnsi(wideHost);
  }
  if ((kind != kDownloadProxyHttp && kind != kDownloadProxySocks5 &&
       kind != kDownloadProxyDefaultType) ||
      host.empty()) {
    return CURLE_OK;
  }

  CURLcode rc = CURLE_OK;
  if (kind == kDownloadProxyHttp)
    rc = curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  if (kind == kDownloadProxySocks5)
    rc = curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5));
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROXYPORT, port);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROXY, host.c_str());
  if (rc != CURLE_OK) return rc;

  DWORD authorization = 0;
  if (haveKey && ReadDword(key.Handle(), u"Proxy Authorization", &authorization) &&
      authorization != 0) {
    std::u16string userName, password;
    ReadText(key.Handle(), u"Proxy User", &userName, kDownloadTextChars);
    ReadText(key.Handle(), u"Proxy Password", &password, kDownloadTextChars);
    std::string credentials = WideToAnsi(userName) + ":" + WideToAnsi(password);
    rc = curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, credentials.c_str());
  }
  return rc;
}
