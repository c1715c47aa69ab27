#include "engine/update_settings.h"

#include <algorithm>
#include "log/log_writer.h"

#include "util/reg_key.h"
#include "win/crt.h"
#include "win/text.h"

#ifndef RC_VERSION_URL0
#error "RC_VERSION_URL0 comes from the build configuration"
#endif
#ifndef RC_VERSION_URL1
#error "RC_VERSION_URL1 comes from the build configuration"
#endif
#ifndef RC_UPDATE_HOST
#error "RC_UPDATE_HOST comes from the build configuration"
#endif
// The build's release keys (base64 lines), empty when it has none.
#ifndef RC_RELEASE_KEY0
#define RC_RELEASE_KEY0 ""
#endif
#ifndef RC_RELEASE_KEY1
#define RC_RELEASE_KEY1 ""
#endif

namespace {

// Two levels are needed: the outer macro expands its argument to the string literal before the
// inner one pastes u onto it.
#define RC_WIDE_TEXT_(text) u##text
#define RC_WIDE_TEXT(text) RC_WIDE_TEXT_(text)

// Replaces *setting with the key's value when that is present and not empty.
void Override(const RRegKey& key, const char16_t* valueName, std::u16string* setting) {
  std::u16string value;
  if (key.ReadString(valueName, value) && !value.empty()) *setting = value;
}

void TrimTrailingSlashes(std::u16string* text) {
  while (!text->empty() && text->back() == u'/') text->pop_back();
}

}  // namespace

RUpdateSettings::RUpdateSettings()
    : m_versionUrl0(RC_WIDE_TEXT(RC_VERSION_URL0)),
      m_versionUrl1(RC_WIDE_TEXT(RC_VERSION_URL1)),
      m_updateHost(RC_WIDE_TEXT(RC_UPDATE_HOST)) {
  TrimTrailingSlashes(&m_updateHost);
  AddReleaseKeys(RC_WIDE_TEXT(RC_RELEASE_KEY0), "build key 0");
  AddReleaseKeys(RC_WIDE_TEXT(RC_RELEASE_KEY1), "build key 1");
}

void RUpdateSettings::AddReleaseKeys(std::u16string_view text, const char* origin) {
  size_t at = 0;
  int32_t number = 0;
  while (at < text.size()) {
    const size_t begin = text.find_first_not_of(u" \t\r\n", at);
    if (begin == std::u16string_view::npos) break;
    size_t end = text.find_first_of(u" \t\r\n", begin);
    if (end == std::u16string_view::npos) end = text.size();
    at = end;
    m_checksReleases = true;
    const std::u16string word(text.substr(begin, end - begin));
    RReleaseKey key;
    if (ParseReleaseKey(win::Utf16ToUtf8(word), &key)) {
      m_releaseKeys.push_back(key);
    } else {
      LogWriter().Write("RUpdateSettings release key %d of %s cannot be read, left out", number,
                        origin);
    }
    ++number;
  }
}

void RUpdateSettings::SetParallelTransfers(uint32_t count) {
  m_parallelTransfers = std::min(std::max<uint32_t>(count, 1), kMaxParallelTransfers);
}

RUpdateSettings RUpdateSettings::Load() {
  RUpdateSettings settings;
  settings.m_loaded = true;
  settings.m_proxy.Load();
  RRegKey key;
  if (!key.Open(win::HKEY_LOCAL_MACHINE, kUpdateDevKey)) return settings;
  Override(key, kVersionUrl0Value, &settings.m_versionUrl0);
  Override(key, kVersionUrl1Value, &settings.m_versionUrl1);
  Override(key, kUpdateHostValue, &settings.m_updateHost);
  std::u16string keys;
  if (key.ReadString(kReleaseKeysValue, keys)) settings.AddReleaseKeys(keys, "ReleaseKeys");
  std::u16string parallel;
  if (key.ReadString(kParallelDownloadsValue, parallel) && !parallel.empty()) {
    const int32_t count = win::_wtoi(parallel.c_str());  // "abc" reads as 0: the default
    if (count > 0) settings.SetParallelTransfers(static_cast<uint32_t>(count));
  }
  TrimTrailingSlashes(&settings.m_updateHost);
  return settings;
}
