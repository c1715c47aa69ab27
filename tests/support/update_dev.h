// The machine's update-service settings (the "UpdateDev" values of HKLM) as the tests point
// them: the two version-check URLs and the update host.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/update_settings.h"
#include "support/refusing_port.h"
#include "support/text.h"
#include "util/reg_key.h"

namespace rctest {

// Points the first version-check URL at url0 and the second at url1.
inline void SetVersionUrls(const std::string& url0, const std::string& url1) {
  RRegKey key;
  ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kUpdateDevKey), 1);
  ASSERT_EQ(key.WriteString(kVersionUrl0Value, Wide(url0).c_str()), 1);
  ASSERT_EQ(key.WriteString(kVersionUrl1Value, Wide(url1).c_str()), 1);
}
inline void SetVersionUrls(const std::string& url) { SetVersionUrls(url, url); }

// Points the version check at url + "/v/" and the update host at url, as for a server that
// answers both (url without a trailing slash).
inline void SetUpdateServer(const std::string& url) {
  SetVersionUrls(url + "/v/");
  RRegKey key;
  ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kUpdateDevKey), 1);
  ASSERT_EQ(key.WriteString(kUpdateHostValue, Wide(url).c_str()), 1);
}

// How many transfers the channels run at once (1: one after the other).
inline void SetParallelDownloads(int count) {
  RRegKey key;
  ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kUpdateDevKey), 1);
  ASSERT_EQ(key.WriteString(kParallelDownloadsValue, Wide(std::to_string(count)).c_str()), 1);
}

// "http://127.0.0.1:PORT" of a loopback port that refuses every connection for as long as the
// test program runs (one port, held from the first call; a port merely free when asked could
// meanwhile become another test's server).
inline std::string RefusedUrl() {
  static const RRefusingPort port;
  return port.Url("");
}

}  // namespace rctest
