// Registry values for the transfer tests: the proxy configurations the transfer layer reads.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/text.h"
#include "win/holder.h"
#include "win/registry.h"

namespace rctest {

inline void SetValue(win::HKEY root, const std::u16string& path, const std::u16string& name,
                     win::DWORD type, const void* data, win::DWORD size) {
  win::ScopedKey key;
  ASSERT_EQ(win::RegCreateKeyExW(root, path.c_str(), 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                                 win::KEY_ALL_ACCESS, nullptr, key.Receive(), nullptr),
            win::ERROR_SUCCESS);
  EXPECT_EQ(win::RegSetValueExW(key.Get(), name.c_str(), 0, type,
                                static_cast<const win::BYTE*>(data), size),
            win::ERROR_SUCCESS);
}

inline void SetDword(win::HKEY root, const std::u16string& path, const std::u16string& name,
                     win::DWORD value) {
  SetValue(root, path, name, win::REG_DWORD, &value, sizeof value);
}

inline void SetString(win::HKEY root, const std::u16string& path, const std::u16string& name,
                      const std::u16string& value) {
  SetValue(root, path, name, win::REG_SZ, value.c_str(),
           static_cast<win::DWORD>((value.size() + 1) * sizeof(char16_t)));
}

inline const std::u16string kUpdateProxyKey = u"SOFTWARE\\Velbrook\\TEVCommon\\Update";
inline const std::u16string kDownloadProxyKey = u"Software\\Velbrook\\Pluma\\0";
inline const std::u16string kIeKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The update proxy of method 2: mode as stored (1 HTTP, 5 SOCKS5), host, port and, when user is
// not empty, the credentials.
inline void SetUpdateProxy(win::DWORD mode, const std::u16string& host, win::DWORD port,
                           const std::u16string& user = u"", const std::u16string& password = u"") {
  SetDword(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey, u"Update Use Proxy", 1);
  SetDword(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey, u"Update Proxy Method", 2);
  SetDword(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey, u"Update Proxy Mode", mode);
  SetString(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey, u"Update Proxy Host", host);
  SetDword(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey, u"Update Proxy Port", port);
  SetDword(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey, u"Update Proxy Authorization",
           user.empty() ? 0 : 1);
  if (!user.empty()) {
    SetString(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey, u"Update Proxy User Name", user);
    SetString(win::HKEY_LOCAL_MACHINE, kUpdateProxyKey, u"Update Proxy Password", password);
  }
}

// Internet Explorer's proxy of the current user.
inline void SetIeProxy(win::DWORD enable, const std::u16string& server) {
  SetDword(win::HKEY_CURRENT_USER, kIeKey, u"ProxyEnable", enable);
  SetString(win::HKEY_CURRENT_USER, kIeKey, u"ProxyServer", server);
}

}  // namespace rctest
