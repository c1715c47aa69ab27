// Small pieces every transfer of the layer shares: the header-list holder, the ANSI text
// conversions of URLs and headers, and the stall and redirect rules.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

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

// Owns an easy handle; cleans it up when it goes.
class RCurlEasy {
 public:
  RCurlEasy() : m_curl(curl_easy_init()) {}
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
// A transfer that moves fewer than kDefaultWindowMinBytes in one window of kDefaultRateWindowMs
// (an average below 546 bytes a second over a minute) fails the same way, so that a body
// trickling in a few bytes at a time cannot hold a transfer for ever; a line of 4.8 kbit/s
// (600 bytes a second) still finishes.
constexpr uint32_t kDefaultRateWindowMs = 60000;
constexpr uint32_t kDefaultWindowMinBytes = 32768;

// When a transfer moves too little: no byte for stallMs, or fewer than minBytes in a window of
// windowMs (the windows follow one another from the moment the request is out). A zero time
// turns its rule off.
struct RSlowTransferRule {
  uint32_t stallMs = kDefaultStallMs;
  uint32_t windowMs = kDefaultRateWindowMs;
  uint32_t minBytes = kDefaultWindowMinBytes;
};

// Watches one transfer for a stall or a trickle. The transfer's progress callback asks Check
// with the amounts so far and aborts when it answers true; libcurl calls that callback at least
// once a second even while no data arrives. Result then turns the abort into
// CURLE_OPERATION_TIMEDOUT.
class RStallWatch {
 public:
  RStallWatch(CURL* curl, const RSlowTransferRule& rule) : m_curl(curl), m_rule(rule) {}

  bool Check(curl_off_t downloaded, curl_off_t uploaded);
  CURLcode Result(CURLcode rc) const {
    return m_fired && rc == CURLE_ABORTED_BY_CALLBACK ? CURLE_OPERATION_TIMEDOUT : rc;
  }

 private:
  CURL* m_curl;
  RSlowTransferRule m_rule;
  bool m_started = false;
  bool m_fired = false;
  uint64_t m_since = 0;  // when the amount last changed
  curl_off_t m_moved = 0;
  uint64_t m_windowStart = 0;
  curl_off_t m_windowMoved = 0;  // the amount when the current window began
};

// Follows redirects, only to http and https and at most 30 times.
CURLcode FollowRedirects(CURL* curl);
