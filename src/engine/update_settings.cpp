/*
 * Starts each settings object from texts compiled in through build macros, then lets Load replace
 * them one by one with registry strings. If the key does not open, Load returns the built-in
 * values as they are.
 */
#include "engine/update_settings.h"

#include "util/reg_key.h"

#ifndef RC_VERSION_URL0
#error "RC_VERSION_URL0 comes from the build configuration"
#endif
#ifndef RC_VERSION_URL1
#error "RC_VERSION_URL1 comes from the build configuration"
#endif
#ifndef RC_UPDATE_HOST
#error "RC_UPDATE_HOST comes from the build configuration"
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
}

RUpdateSettings RUpdateSettings::Load() {
  RUpdateSettings settings;
  RRegKey key;
  if (!key.Open(win::HKEY_LOCAL_MACHINE, kUpdateDevKey, true)) return settings;
  Override(key, kVersionUrl0Value, &settings.m_versionUrl0);
  Override(key, kVersionUrl1Value, &settings.m_versionUrl1);
  Override(key, kUpdateHostValue, &settings.m_updateHost);
  // The constructor trimmed only the built-in host, so an override ending in "//" loses both
  // slashes here.
  TrimTrailingSlashes(&settings.m_updateHost);
  return settings;
}
