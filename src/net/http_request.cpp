#include "net/http_request.h"

#include "util/ascii_case.h"
#include "util/exception_barrier.h"

namespace {

// libcurl calls these from C: an exception (the sinks append, so memory may run out) stops
// here and aborts the transfer, a write callback by taking nothing, the progress one by
// answering non-zero.
size_t HeaderCallback(char* data, size_t size, size_t count, void* user) noexcept {
  return ExceptionBarrier(size_t{0}, [&] {
    static_cast<RHeaderParse*>(user)->Write(data, size * count);
    return size * count;
  });
}

size_t BodyCallback(char* data, size_t size, size_t count, void* user) noexcept {
  if (!user) return size * count;
  return ExceptionBarrier(
      size_t{0}, [&] { return static_cast<IHttpWrite*>(user)->Write(data, size * count); });
}

struct ProgressData {
  IHttpProgress* receiver;
  RStallWatch* watch;
};

int ProgressCallback(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t,
                     curl_off_t ulNow) noexcept {
  return ExceptionBarrier(1, [&] {
    auto* data = static_cast<ProgressData*>(user);
    if (data->watch->Check(dlNow, ulNow)) return 1;
    if (!data->receiver) return 0;
    double total = dlTotal == 0 ? 1.0 : static_cast<double>(dlTotal);
    auto percent = static_cast<int32_t>(static_cast<double>(dlNow) * 100.0 / total);
    return static_cast<int>(data->receiver->OnProgress(percent));
  });
}

}  // namespace

void RCurlHttpImpl::SetMethod(const char16_t* method) { m_method = method ? method : u""; }

int32_t RCurlHttpImpl::SetTimeout(int32_t seconds) {
  int32_t previous = m_timeout;
  m_timeout = seconds;
  return previous;
}

void RCurlHttpImpl::SetPostData(const void* body, int32_t size, int32_t) {
  m_body = body;
  m_bodySize = size;
}

void RCurlHttpImpl::SetHeader(const char16_t* line) { m_header = line ? line : u""; }

int32_t RCurlHttpImpl::SetProxy(IProxy* proxy) {
  m_proxy = proxy;
  return 1;
}

int32_t RCurlHttpImpl::Perform(const char16_t* url) {
  RCurlEasy easy;
  CURL* curl = easy.Get();
  if (!curl) return 0;

  std::string narrowUrl = WideToAnsi(url ? std::u16string_view(url) : std::u16string_view());
  RCurlList headers;
  headers.Append(kUserAgentHeader);
  std::string extra = WideToAnsi(m_header);
  if (!m_header.empty()) headers.Append(extra.c_str());

  // A copy is lower-cased for the comparison, so m_method keeps the caller's spelling. Text that
  // is neither word leaves the request's default method.
  std::u16string method = m_method;
  AsciiLowerInPlace(&method);
  RStallWatch watch(curl, m_slow);
  ProgressData progress{m_progress, &watch};
  RCurlRequest request;
  request.url = narrowUrl.c_str();
  if (method == u"post") {
    request.method = RCurlRequest::Method::kPost;
    request.body = m_body;
    request.bodySize = static_cast<long>(m_bodySize);
  } else if (method == u"head") {
    request.method = RCurlRequest::Method::kHead;
  }
  request.headers = headers.Get();
  request.connectTimeout = static_cast<long>(m_timeout);
  request.timeout = static_cast<long>(m_timeout);
  request.write = BodyCallback;
  request.writeData = m_writer;
  request.header = HeaderCallback;
  request.headerData = &m_headers;
  request.progress = ProgressCallback;
  request.progressData = &progress;
  if (ApplyCurlRequest(curl, request) != CURLE_OK) return 0;

  // Refusals of the proxy options are ignored: the request then goes direct.
  std::string proxyText, credentials;
  if (m_proxy) {
    int32_t mode = kProxyModeNone, port = 0;
    std::u16string host;
    if (m_proxy->GetProxy(&mode, &host, &port) == 0 &&
        (mode == kProxyModeHttp || mode == kProxyModeSocks5)) {
      proxyText = WideToAnsi(host) + ":" + std::to_string(port);
      long type = mode == kProxyModeHttp ? CURLPROXY_HTTP : CURLPROXY_SOCKS5;
      curl_easy_setopt(curl, CURLOPT_PROXYTYPE, type);
      curl_easy_setopt(curl, CURLOPT_PROXY, proxyText.c_str());
      std::u16string userName, password;
      if (m_proxy->GetProxyAuth(&userName, &password, nullptr) == 0) {
        credentials = WideToAnsi(userName) + ":" + WideToAnsi(password);
        curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, credentials.c_str());
      }
    }
  }

  // An abort asked for by the progress callback comes back from libcurl as a callback abort, so
  // the code passes through the watch before it is judged.
  CURLcode rc = watch.Result(curl_easy_perform(curl));
  if (rc != CURLE_OK) {
    m_code = static_cast<int32_t>(rc);
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  m_code = static_cast<int32_t>(status);
  // A 404 reply returns 0 with m_code 404, while a failed transfer returned 0 above with libcurl's
  // own number, such as 28 for a timeout.
  return status == 200 ? 1 : 0;
}

int32_t RCurlHttpImpl::GetHeader(const char16_t* name, std::u16string* value) {
  std::string found;
  if (m_headers.GetHeader(WideToAnsi(name ? std::u16string_view(name) : std::u16string_view()),
                          &found) != 0) {
    return -1;
  }
  if (value) *value = AnsiToWide(found);
  return 0;
}

int32_t RCurlHttpImpl::GetBodyLength() {
  return m_writer ? static_cast<int32_t>(m_writer->GetLength()) : 0;
}

const char* RCurlHttpImpl::GetBody() { return m_writer ? m_writer->GetData() : nullptr; }

int32_t RCurlHttpImpl::Release() {
  // The destructor is private, so the object must come from new and end here; no member may be
  // touched afterwards.
  delete this;
  return 0;
}
