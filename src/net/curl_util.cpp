#include "net/curl_util.h"

#include "win/codepage.h"
#include "win/sync.h"

std::string WideToAnsi(std::u16string_view text) {
  if (text.empty()) return std::string();
  int chars = static_cast<int>(text.size());
  int bytes =
      win::WideCharToMultiByte(win::CP_ACP, 0, text.data(), chars, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<size_t>(bytes), '\0');
  bytes = win::WideCharToMultiByte(win::CP_ACP, 0, text.data(), chars, out.data(), bytes, nullptr,
                                   nullptr);
  out.resize(bytes > 0 ? static_cast<size_t>(bytes) : 0);
  return out;
}

std::u16string AnsiToWide(std::string_view text) {
  if (text.empty()) return std::u16string();
  int bytes = static_cast<int>(text.size());
  int chars = win::MultiByteToWideChar(win::CP_ACP, 0, text.data(), bytes, nullptr, 0);
  if (chars <= 0) return std::u16string();
  std::u16string out(static_cast<size_t>(chars), u'\0');
  chars = win::MultiByteToWideChar(win::CP_ACP, 0, text.data(), bytes, out.data(), chars);
  out.resize(chars > 0 ? static_cast<size_t>(chars) : 0);
  return out;
}

long LeadingDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 100000000; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

bool RStallWatch::Check(curl_off_t downloaded, curl_off_t uploaded) {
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
    if (moved - m_windowMoved < static_cast<curl_off_t>(m_rule.minBytes)) m_fired = true;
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
