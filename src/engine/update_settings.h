// Where the updater goes: the version-check service's two URLs and the host of the built-in
// update server URLs. Each has a built-in value fixed when the library is built; a machine may
// replace any of them (for staging and tests) with a REG_SZ value under HKEY_LOCAL_MACHINE
// "SOFTWARE\Velbrook\pocketdock\UpdateDev" in the library's default view:
//   "VersionUrl0", "VersionUrl1"  a whole version-check URL, e.g. "http://127.0.0.1:40123/v/";
//   "UpdateHost"                  scheme, host and port, e.g. "http://127.0.0.1:40124", to
//                                 which the channel appends its path and try number.
//   "ParallelDownloads"           how many transfers of items (and of one level's sub-indexes)
//                                 run at once, 1 to kMaxParallelTransfers (1: one after the
//                                 other, as the list reads); the update object's option of the
//                                 same name goes over it.
//   "ReleaseKeys"                 publisher keys (base64 lines of DER SubjectPublicKeyInfo,
//                                 separated by spaces) accepted besides the built-in ones.
// An absent or empty value, or a key that cannot be read, keeps the built-in value.
//
// Release keys: a library built with keys (RC_RELEASE_KEY0, RC_RELEASE_KEY1: two slots, so that
// a key can be rotated) or given some by "ReleaseKeys" uses only releases they signed. Keys are
// only ever added by the machine, never taken away. A key text that cannot be read is logged
// and left out; the client still checks releases then, and with no usable key accepts none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/release_crypto.h"
#include "net/curl_util.h"
#include "net/download_helper.h"
#include "net/proxy_settings.h"

// Registry location of the per-machine overrides.
inline constexpr const char16_t* kUpdateDevKey = u"SOFTWARE\\Velbrook\\pocketdock\\UpdateDev";
inline constexpr const char16_t* kVersionUrl0Value = u"VersionUrl0";
inline constexpr const char16_t* kVersionUrl1Value = u"VersionUrl1";
inline constexpr const char16_t* kUpdateHostValue = u"UpdateHost";
inline constexpr const char16_t* kReleaseKeysValue = u"ReleaseKeys";
inline constexpr const char16_t* kParallelDownloadsValue = u"ParallelDownloads";

// Seconds the version request allows each of its URLs for connecting and for the whole transfer.
inline constexpr int32_t kVrsTimeoutSeconds = 40;

// Transfers at once unless the machine or the host says otherwise (what the latency benchmark
// chose), and the most it may say.
inline constexpr uint32_t kDefaultParallelTransfers = 8;
inline constexpr uint32_t kMaxParallelTransfers = 16;

// What one run of the updater goes by: a plain value, read from the registry once (Load, on
// the calling thread, any thread) and handed to the channels and the version check, which
// read nothing of it again; the update proxy is read with it. The attempts per server and the
// time-outs are fixed values that only the owner of the object changes (tests); no registry
// value sets them.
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
  // True when releases must be signed: some key text was given, by the build or the machine,
  // whether or not it could be read. A client that checks none behaves as one without keys.
  bool ChecksReleases() const { return m_checksReleases; }
  // The keys whose signatures are accepted: the build's first, then the machine's.
  const std::vector<RReleaseKey>& ReleaseKeys() const { return m_releaseKeys; }
  // How many transfers run at once (1 to kMaxParallelTransfers).
  uint32_t ParallelTransfers() const { return m_parallelTransfers; }
  // Clamped to 1 .. kMaxParallelTransfers.
  void SetParallelTransfers(uint32_t count);
  // The update proxy as Load found it (none for the built-in values).
  const RUpdateProxySettings& Proxy() const { return m_proxy; }
  // True for settings that Load read, false for the built-in values of the constructor.
  bool Loaded() const { return m_loaded; }

  // Attempts of each item and index download at one server (at least 1).
  int DownloadAttempts() const { return m_downloadAttempts; }
  void SetDownloadAttempts(int attempts) { m_downloadAttempts = attempts < 1 ? 1 : attempts; }
  // The version request's time-out per URL, in seconds.
  int32_t VersionTimeoutSeconds() const { return m_versionTimeoutSeconds; }
  void SetVersionTimeoutSeconds(int32_t seconds) { m_versionTimeoutSeconds = seconds; }
  // When a transfer of the run moves too little: the downloads' and the version request's.
  const RSlowTransferRule& SlowTransfers() const { return m_slowTransfers; }
  void SetSlowTransfers(const RSlowTransferRule& rule) { m_slowTransfers = rule; }

  // Adds the keys of text (base64 lines separated by white space) under what is there; those
  // that cannot be read are logged with origin and left out. Marks the settings as checking
  // releases when text holds anything.
  void AddReleaseKeys(std::u16string_view text, const char* origin);

 private:
  std::u16string m_versionUrl0;
  std::u16string m_versionUrl1;
  std::u16string m_updateHost;
  bool m_checksReleases = false;
  bool m_loaded = false;
  int m_downloadAttempts = kDefaultDownloadAttempts;
  int32_t m_versionTimeoutSeconds = kVrsTimeoutSeconds;
  RSlowTransferRule m_slowTransfers;
  uint32_t m_parallelTransfers = kDefaultParallelTransfers;
  RUpdateProxySettings m_proxy;
  std::vector<RReleaseKey> m_releaseKeys;
};
