#include "net/curl_util.h"

#include "win/sync.h"

long LeadingDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long value = 0;
  // The bound is tested before each step, so value ends at 999999999 at most and fits a 32-bit
  // long. Further digits are ignored: "1234567890" gives 123456789.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 100000000; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

bool RStallWatch::Check(curl_off_t downloaded, curl_off_t uploaded) {
  // The verdict is final: bytes arriving later cannot take it back, and Result relies on it after
  // the transfer.
  if (m_fired) return true;
  uint64_t now = win::GetTickCount64();
  curl_off_t moved = downloaded + uploaded;
  if (!m_started) {
    // The clocks start once the connection stands and the request goes out.
    curl_off_t pretransfer = 0;
    if (curl_easy_getinfo(m_curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK ||
        pretransfer <= 0) {
      return false;
    }
    m_started = true;
    m_since = m_windowStart = now;
    // Bytes counted before this moment become the baseline, so the first window measures only what
    // moves after it.
    m_moved = m_windowMoved = moved;
    return false;
  }
  if (moved != m_moved) {
    m_moved = moved;
    m_since = now;
  } else if (m_rule.stallMs != 0 && now - m_since >= m_rule.stallMs) {
    m_fired = true;
  }
  if (m_rule.windowMs != 0 && now - m_windowStart >= m_rule.windowMs) {
    // With the defaults, going from 40000 to 70000 bytes in a window is 30000, below 32768, and
    // fires even though bytes kept moving.
    if (moved - m_windowMoved < static_cast<curl_off_t>(m_rule.minBytes)) m_fired = true;
    // The next window starts at this call, not at the exact boundary, so windows can run somewhat
    // longer than windowMs.
    m_windowStart = now;
    m_windowMoved = moved;
  }
  return m_fired;
}

CURLcode FollowRedirects(CURL* curl) {
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
  return rc;
}

void AppendTransferHeaders(RCurlList* headers, const char* contentTypeLine) {
  headers->Append(contentTypeLine);
  headers->Append(kUserAgentHeader);
  headers->Append("Accept: */*");
}

CURLcode ApplyCurlRequest(CURL* curl, const RCurlRequest& request) {
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, request.url);
  switch (request.method) {
    case RCurlRequest::Method::kPost:
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_POST, 1L);
      if (request.body) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body);
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, request.bodySize);
      }
      break;
    case RCurlRequest::Method::kHead:
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
      break;
    case RCurlRequest::Method::kGet:
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      break;
  }
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request.headers);
  if (rc == CURLE_OK && request.connectTimeout)
    rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, *request.connectTimeout);
  if (rc == CURLE_OK && request.timeout)
    rc = curl_easy_setopt(curl, CURLOPT_TIMEOUT, *request.timeout);
  if (rc == CURLE_OK && request.write) {
    rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, request.write);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, request.writeData);
  }
  if (rc == CURLE_OK && request.header) {
    rc = curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, request.header);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HEADERDATA, request.headerData);
  }
  if (rc == CURLE_OK && request.progress) {
    rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, request.progress);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.progressData);
  }
  if (rc == CURLE_OK && request.maxBody)
    rc = curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, *request.maxBody);
  if (rc == CURLE_OK && request.followRedirects) rc = FollowRedirects(curl);
  return rc;
}
