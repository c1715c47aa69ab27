// Small pieces every transfer of the layer shares: the header-list holder, the ANSI text
// conversions of URLs and headers, the stall and redirect rules, and the one builder of a
// request's options.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/ansi_text.h"
#include "win/sysinfo.h"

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

// The User-Agent line of every request the layer sends.
constexpr char kUserAgentHeader[] = "User-Agent: Mozilla/4.0";

// Appends the header lines of the layer's file and form transfers, in this order: the
// Content-Type line given, the User-Agent line, "Accept: */*".
void AppendTransferHeaders(RCurlList* headers, const char* contentTypeLine);

// Owns an easy handle; cleans it up when it goes. A machine with a store of trusted roots of its
// own verifies TLS peers against that store alone.
class RCurlEasy {
 public:
  // The roots' path is made first: running out of memory there leaves no handle behind.
  RCurlEasy() : m_roots(win::TrustedRootsFile()) {
    m_curl = curl_easy_init();
    ApplyRoots();
  }
  ~RCurlEasy() {
    if (m_curl) curl_easy_cleanup(m_curl);
  }
  RCurlEasy(const RCurlEasy&) = delete;
  RCurlEasy& operator=(const RCurlEasy&) = delete;

  CURL* Get() const { return m_curl; }

  // Returns the handle to the state it had when made (every option at libcurl's default, the
  // trusted roots as the constructor found them) for the next transfer.
  void Reset() {
    if (!m_curl) return;
    curl_easy_reset(m_curl);
    ApplyRoots();
  }

 private:
  void ApplyRoots() {
    if (m_curl && !m_roots.empty()) {
      curl_easy_setopt(m_curl, CURLOPT_CAINFO, m_roots.c_str());
      curl_easy_setopt(m_curl, CURLOPT_CAPATH, nullptr);
    }
  }

  std::string m_roots;
  CURL* m_curl = nullptr;
};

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

// Connect time-outs, in seconds, of the transfers that have no whole-transfer time-out: a
// download into a sink of the core object, and a download of the download helper.
constexpr long kSinkConnectTimeoutSeconds = 10;
constexpr long kDownloadConnectTimeoutSeconds = 1500;

// The options of one request, applied by ApplyCurlRequest. Pointers are the caller's and must
// outlive the transfer.
struct RCurlRequest {
  enum class Method { kGet, kPost, kHead };

  const char* url = "";
  Method method = Method::kGet;
  // kPost: the body and its size; without a body only CURLOPT_POST is set.
  const void* body = nullptr;
  long bodySize = 0;
  curl_slist* headers = nullptr;
  // Seconds, passed on as given (libcurl refuses a negative one); unset leaves libcurl's default.
  std::optional<long> connectTimeout;
  std::optional<long> timeout;
  curl_write_callback write = nullptr;
  void* writeData = nullptr;
  // Optional: the response's header lines.
  curl_write_callback header = nullptr;
  void* headerData = nullptr;
  curl_xferinfo_callback progress = nullptr;
  void* progressData = nullptr;
  // The largest body accepted; unset sets no bound.
  std::optional<curl_off_t> maxBody;
  bool followRedirects = false;
};

// Sets the request's options on an easy handle, in this order: CURLOPT_URL, the method
// (CURLOPT_POST with CURLOPT_POSTFIELDS and CURLOPT_POSTFIELDSIZE, CURLOPT_NOBODY or
// CURLOPT_HTTPGET), CURLOPT_HTTPHEADER, CURLOPT_CONNECTTIMEOUT, CURLOPT_TIMEOUT, the write
// callback and its data, the header callback and its data, CURLOPT_NOPROGRESS = 0 with the
// progress callback and its data, CURLOPT_MAXFILESIZE_LARGE, then FollowRedirects. Options left
// unset in the request are not touched. Returns CURLE_OK, or the code of the first option
// libcurl refused (the later ones are then not set).
CURLcode ApplyCurlRequest(CURL* curl, const RCurlRequest& request);
