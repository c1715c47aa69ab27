#include "net/core_curl.h"

#include <cstring>

#include "formats/container.h"
#include "net/proxy_settings.h"
#include "util/exception_barrier.h"
#include "win/com.h"
#include "win/file.h"

namespace {

// The most bytes a response collected in memory may have, body and headers each.
constexpr uint64_t kMaxCollected = kMaxContainerSize;

// The blocks of a response as they arrived, at most kMaxCollected bytes; joined once the
// transfer is over.
struct RBlockList {
  std::vector<std::string> blocks;
  uint64_t total = 0;
  bool tooLong = false;
  bool outOfMemory = false;  // a block could not be kept

  std::string Join() const {
    size_t total = 0;
    for (const auto& b : blocks) total += b.size();
    std::string text;
    text.reserve(total);
    for (const auto& b : blocks) text += b;
    return text;
  }
};

// libcurl's callbacks answer to C code: an exception inside one aborts the transfer instead
// (a write error, or an abort from the progress callback) and is told to the transfer's
// result as CURLE_OUT_OF_MEMORY.

// A block that would take the list past its bound aborts the transfer (a write error).
size_t CollectCallback(char* data, size_t size, size_t count, void* user) noexcept {
  auto* list = static_cast<RBlockList*>(user);
  size_t bytes = size * count;
  if (bytes > kMaxCollected - list->total) {
    list->tooLong = true;
    return 0;
  }
  const bool kept = ExceptionBarrier(false, [&] {
    list->blocks.emplace_back(data, bytes);
    return true;
  });
  if (!kept) {
    list->outOfMemory = true;
    return 0;
  }
  list->total += bytes;
  return bytes;
}

int StallCallback(void* user, curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t ulNow) noexcept {
  return ExceptionBarrier(
      0, [&] { return static_cast<RStallWatch*>(user)->Check(dlNow, ulNow) ? 1 : 0; });
}

// The sink of DownloadToSink with the transfer's stall watch.
struct SinkTransfer {
  IRWebFileEx* sink;
  RStallWatch* watch;
  bool outOfMemory = false;  // a callback of the transfer threw
};

size_t SinkWriteCallback(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<SinkTransfer*>(user);
  size_t bytes = size * count;
  const int32_t written = ExceptionBarrier(int32_t{-1}, [&] {
    transfer->outOfMemory = true;
    const int32_t answer = transfer->sink->Write(data, static_cast<uint32_t>(bytes));
    transfer->outOfMemory = false;
    return answer;
  });
  return written < 0 ? 0 : bytes;
}

int SinkProgressCallback(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t,
                         curl_off_t ulNow) noexcept {
  auto* transfer = static_cast<SinkTransfer*>(user);
  return ExceptionBarrier(1, [&] {
    transfer->outOfMemory = true;
    int answer = 1;
    if (!transfer->watch->Check(dlNow, ulNow)) {
      double total = static_cast<double>(dlTotal);
      double fraction = total > 0.000001 ? static_cast<double>(dlNow) / total : 0.0;
      answer = transfer->sink->Progress(fraction) != 0 ? 1 : 0;
    }
    transfer->outOfMemory = false;
    return answer;
  });
}

// Copies a non-empty text into a task-allocator buffer for the host; leaves the outputs as
// they were for an empty text or when memory is short.
void HandOut(const std::string& text, char** out, int32_t* outLen) {
  if (text.empty() || !out) return;
  auto* buffer = static_cast<char*>(win::CoTaskMemAlloc(text.size() + 1));
  if (!buffer) return;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  *out = buffer;
  if (outLen) *outLen = static_cast<int32_t>(text.size());
}

// The result of a completed request: 0 for status 200 (or a status that cannot be read), else
// the status.
int32_t StatusResult(CURL* curl) {
  long status = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
  return status == 200 ? 0 : static_cast<int32_t>(status);
}

}  // namespace

int32_t RCoreCurl::Post(const char* url, const char* body, int32_t size, char** out,
                        int32_t* outLen) noexcept {
  return ExceptionBarrier(RC_CURL_OUT_OF_MEMORY, [&] {
    MemoryRequest request;
    request.url = url ? url : "";
    request.post = true;
    // Without a body libcurl would read the post data from standard input: send an empty one.
    request.body = body ? body : "";
    request.size = body ? size : 0;
    request.timeout = 10;
    return Fetch(request, out, outLen, nullptr, nullptr);
  });
}

int32_t RCoreCurl::Get(const char* url, const char* query, char** out, int32_t* outLen,
                       int32_t timeout) noexcept {
  return FetchGet(url, query, timeout, false, out, outLen, nullptr, nullptr);
}

int32_t RCoreCurl::GetWithHeaders(const char* url, const char* query, char** body, int32_t* bodyLen,
                                  char** headers, int32_t* headersLen, int32_t timeout) noexcept {
  return FetchGet(url, query, timeout, true, body, bodyLen, headers, headersLen);
}

int32_t RCoreCurl::FetchGet(const char* url, const char* query, int32_t timeout, bool withHeaders,
                            char** body, int32_t* bodyLen, char** headers,
                            int32_t* headersLen) noexcept {
  return ExceptionBarrier(RC_CURL_OUT_OF_MEMORY, [&] {
    MemoryRequest request;
    request.url = url ? url : "";
    if (query) request.url = request.url + "?" + query;
    request.timeout = timeout;
    request.withHeaders = withHeaders;
    return Fetch(request, body, bodyLen, headers, headersLen);
  });
}

int32_t RCoreCurl::Fetch(const MemoryRequest& request, char** body, int32_t* bodyLen,
                         char** headers, int32_t* headersLen) {
  RCurlEasy easy;
  CURL* curl = easy.Get();
  if (!curl) return 2;
  RCurlList requestHeaders;
  AppendTransferHeaders(&requestHeaders, request.post
                                             ? "Content-Type: application/x-www-form-urlencoded"
                                             : "Content-Type: application/octet-stream");
  RBlockList received, receivedHeaders;
  RStallWatch watch(curl, m_slow);
  RCurlRequest options;
  options.url = request.url.c_str();
  if (request.post) {
    options.method = RCurlRequest::Method::kPost;
    options.body = request.body;
    options.bodySize = static_cast<long>(request.size);
  }
  options.headers = requestHeaders.Get();
  options.connectTimeout = static_cast<long>(request.timeout);
  options.timeout = static_cast<long>(request.timeout);
  options.write = CollectCallback;
  options.writeData = &received;
  if (request.withHeaders) {
    options.header = CollectCallback;
    options.headerData = &receivedHeaders;
  }
  options.progress = StallCallback;
  options.progressData = &watch;
  options.maxBody = static_cast<curl_off_t>(kMaxCollected);
  CURLcode rc = ApplyCurlRequest(curl, options);
  if (rc == CURLE_OK) rc = ApplyDownloadProxy(curl);
  if (rc == CURLE_OK) rc = watch.Result(curl_easy_perform(curl));
  if (rc == CURLE_WRITE_ERROR && (received.tooLong || receivedHeaders.tooLong))
    rc = CURLE_FILESIZE_EXCEEDED;
  if (rc == CURLE_WRITE_ERROR && (received.outOfMemory || receivedHeaders.outOfMemory))
    rc = CURLE_OUT_OF_MEMORY;
  if (rc != CURLE_OK) return static_cast<int32_t>(rc);
  int32_t result = StatusResult(curl);
  if (result == 0) {
    // Both texts are joined before either is handed out, so that running out of memory hands
    // out nothing.
    const std::string bodyText = received.Join();
    const std::string headerText = request.withHeaders ? receivedHeaders.Join() : std::string();
    HandOut(bodyText, body, bodyLen);
    if (request.withHeaders) HandOut(headerText, headers, headersLen);
  }
  return result;
}

int32_t RCoreCurl::DownloadToFile(const char* url, const char16_t* path) noexcept {
  return ExceptionBarrier(RC_CURL_OUT_OF_MEMORY, [&] {
    SetTargetPath(path);
    int32_t result = DownloadToSink(url, static_cast<CDownloadFile*>(this));
    // A body without bytes still makes the file it is.
    if (result == 0 && !Created() && CreateEmpty() != win::S_OK) result = CURLE_WRITE_ERROR;
    if (result != 0 && Created()) win::DeleteFileW(TargetPath().c_str());
    return result;
  });
}

int32_t RCoreCurl::DownloadToSink(const char* url, IRWebFileEx* sink) noexcept {
  if (!sink) return CURLE_BAD_FUNCTION_ARGUMENT;
  const int32_t result =
      ExceptionBarrier(RC_CURL_OUT_OF_MEMORY, [&] { return Transfer(url, sink); });
  ExceptionBarrier(0, [sink] { return sink->Close(); });
  return result;
}

int32_t RCoreCurl::Transfer(const char* url, IRWebFileEx* sink) {
  RCurlEasy easy;
  CURL* curl = easy.Get();
  if (!curl) return RC_CURL_NO_HANDLE;
  RStallWatch watch(curl, m_slow);
  SinkTransfer transfer{sink, &watch};
  RCurlList headers;
  AppendTransferHeaders(&headers, "Content-Type: application/octet-stream");
  RCurlRequest request;
  request.url = url ? url : "";
  request.headers = headers.Get();
  request.connectTimeout = kSinkConnectTimeoutSeconds;
  request.write = SinkWriteCallback;
  request.writeData = &transfer;
  request.progress = SinkProgressCallback;
  request.progressData = &transfer;
  request.followRedirects = true;
  CURLcode rc = ApplyCurlRequest(curl, request);
  if (rc == CURLE_OK) rc = ApplyDownloadProxy(curl);
  if (rc == CURLE_OK) {
    sink->Open();
    rc = watch.Result(curl_easy_perform(curl));
  }
  if (rc != CURLE_OK && transfer.outOfMemory) rc = CURLE_OUT_OF_MEMORY;
  return rc != CURLE_OK ? static_cast<int32_t>(rc) : StatusResult(curl);
}

void RCoreCurl::FreeBuffer(void* buffer) noexcept { win::CoTaskMemFree(buffer); }
