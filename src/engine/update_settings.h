// Where the updater goes: the version-check service's two URLs and the host of the built-in
// update server URLs. Each has a built-in value fixed when the library is built; a machine may
// replace any of them (for staging and tests) with a REG_SZ value under HKEY_LOCAL_MACHINE
// "SOFTWARE\Velbrook\pocketdock\UpdateDev" in the library's default view:
//   "VersionUrl0", "VersionUrl1"  a whole version-check URL, e.g. "http://127.0.0.1:40123/v/";
//   "UpdateHost"                  scheme, host and port, e.g. "http://127.0.0.1:40124", to
//                                 which the channel appends its path and try number.
// An absent or empty value, or a key that cannot be read, keeps the built-in value.
#pragma once

#include <string>

// Registry location of the per-machine overrides.
inline constexpr const char16_t* kUpdateDevKey = u"SOFTWARE\\Velbrook\\pocketdock\\UpdateDev";
inline constexpr const char16_t* kVersionUrl0Value = u"VersionUrl0";
inline constexpr const char16_t* kVersionUrl1Value = u"VersionUrl1";
inline constexpr const char16_t* kUpdateHostValue = u"UpdateHost";

// A plain value; Load reads the registry on the calling thread (any thread).
class RUpdateSettings {
 public:
  // The built-in values.
  RUpdateSettings();

  // The built-in values with the machine's overrides applied.
  static RUpdateSettings Load();

  // The version-check URLs in the order they are tried: the service's host name first, then
  // its IP address.
  const std::u16string& VersionUrl0() const { return m_versionUrl0; }
  const std::u16string& VersionUrl1() const { return m_versionUrl1; }
  // Scheme, host and port of the update server, without a trailing slash.
  const std::u16string& UpdateHost() const { return m_updateHost; }

 private:
  std::u16string m_versionUrl0;
  std::u16string m_versionUrl1;
  std::u16string m_updateHost;
};
