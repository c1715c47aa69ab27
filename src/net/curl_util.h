// Small pieces every transfer of the layer shares: the header-list holder, the ANSI text
// conversions of URLs and headers, and the stall and redirect rules.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "win/prefix.h"

// Owns a libcurl header list; frees it when it goes.
class RCurlList {
 public:
  RCurlList() = default;
  ~RCurlList() { curl_slist_free_all(m_list); }
  RCurlList(const RCurlList&) = delete;
  RCurlList& operator=(const RCurlList&) = delete;

  void Append(const char* line) {
    if (curl_slist* grown = curl_slist_append(m_list, line)) m_list = grown;
  }
  curl_slist* Get() const { return m_list; }

 private:
  curl_slist* m_list = nullptr;
};

// Owns an easy handle; cleans it up when it goes. A machine with a store of trusted roots of its
// own verifies TLS peers against that store alone.
class RCurlEasy {
 public:
  RCurlEasy() : m_curl(curl_easy_init()) {
    const std::string roots = win::TrustedRootsFile();
    if (m_curl && !roots.empty()) {
      curl_easy_setopt(m_curl, CURLOPT_CAINFO, roots.c_str());
      curl_easy_setopt(m_curl, CURLOPT_CAPATH, nullptr);
    }
  }
  ~RCurlEasy() {
    if (m_curl) curl_easy_cleanup(m_curl);
  }
  RCurlEasy(const RCurlEasy&) = delete;
  RCurlEasy& operator=(const RCurlEasy&) = delete;

  CURL* Get() const { return m_curl; }

 private:
  CURL* m_curl;
};

// Text in the machine's ANSI code page and back; an empty text when it cannot be converted.
std::string WideToAnsi(std::u16string_view text);
std::u16string AnsiToWide(std::string_view text);

// The decimal number at the start of text, after optional blanks and a sign; 0 without one.
long LeadingDecimal(std::string_view text);

// A transfer that moves no byte for this long once its request is out fails with
// CURLE_OPERATION_TIMEDOUT, as a dropped connection would fail, so that the next attempt or
// server gets its turn. Connecting (to the server or through a proxy) keeps its own time-outs.
constexpr uint32_t kDefaultStallMs = 60000;

// Watches one transfer for a stall. The transfer's progress callback asks Check with the
// amounts so far and aborts when it answers true; libcurl calls that callback at least once a
// second even while no data arrives. Result then turns the abort into the stall's code.
class RStallWatch {
 public:
  // stallMs 0: never stalls.
  RStallWatch(CURL* curl, uint32_t stallMs) : m_curl(curl), m_stallMs(stallMs) {}

  bool Check(curl_off_t downloaded, curl_off_t uploaded);
  CURLcode Result(CURLcode rc) const {
    return m_fired && rc == CURLE_ABORTED_BY_CALLBACK ? CURLE_OPERATION_TIMEDOUT : rc;
  }

 private:
  CURL* m_curl;
  uint64_t m_stallMs;
  bool m_started = false;
  bool m_fired = false;
  uint64_t m_since = 0;
  curl_off_t m_moved = 0;
};

// Follows redirects, only to http and https and at most 30 times.
CURLcode FollowRedirects(CURL* curl);
