// The download object the host receives for ICurlWrap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/curl_util.h"
#include "net/download_file.h"
#include "rcomponent.h"
#include "util/com_object.h"

// Single HTTP transfers for the host, each on a fresh easy handle with the download object's
// proxy: a form post, a fetch into memory (optionally with the response headers) and a
// download into a file or into the host's sink. Texts handed to the host are copies in
// buffers of the COM task allocator, which the host gives back through FreeBuffer; nothing is
// handed out after a failed transfer, a status other than 200 or an empty text.
//
// Results: 0 on success, libcurl's code for a refused option or a failed transfer, the HTTP
// status when a completed request did not answer 200, 2 when no easy handle could be made.
//
// A response collected in memory (Post, Get, GetWithHeaders) may have at most
// kMaxContainerSize bytes of body and as many of headers; a longer one fails with
// CURLE_FILESIZE_EXCEEDED and nothing is handed out.
//
// No exception leaves a transfer: memory that runs out (ours, or libcurl's) ends it with
// CURLE_OUT_OF_MEMORY, nothing handed out, the sink's Close called and a file the transfer made
// deleted as after any failure.
//
// Reference-counted (not atomically): one thread at a time. Every transfer blocks the caller;
// one that moves too little for too long (RSlowTransferRule) fails with
// CURLE_OPERATION_TIMEDOUT.
class RCoreCurl final : public RComObject<ICurlWrap, IID_ICurlWrap>, public CDownloadFile {
 public:
  RCoreCurl() = default;

  int32_t RC_CALL Post(const char* url, const char* body, int32_t size, char** out,
                       int32_t* outLen) noexcept override;
  int32_t RC_CALL GetWithHeaders(const char* url, const char* query, char** body, int32_t* bodyLen,
                                 char** headers, int32_t* headersLen,
                                 int32_t timeout) noexcept override;
  int32_t RC_CALL Get(const char* url, const char* query, char** out, int32_t* outLen,
                      int32_t timeout) noexcept override;
  // Downloads into the file at path (folders made as needed). The file is made, replacing an
  // existing one, when the first byte of the body arrives (or, for an empty body, once the
  // transfer succeeded); after a failure it is deleted only when this call made it, so a
  // transfer that fails before its first byte leaves an existing file as it was.
  int32_t RC_CALL DownloadToFile(const char* url, const char16_t* path) noexcept override;
  // Downloads through the host's sink: Open (result not checked), Write per block (a negative
  // answer aborts), Progress with the fraction done (non-zero aborts), and Close in every case.
  // Redirects are followed to http and https only.
  int32_t RC_CALL DownloadToSink(const char* url, IRWebFileEx* sink) noexcept override;
  void RC_CALL FreeBuffer(void* buffer) noexcept override;

  // How long a transfer may move nothing before it fails (0: for ever); a minute unless set.
  void SetStallTimeout(uint32_t ms) { m_slow.stallMs = ms; }
  // The fewest bytes a transfer must move in each window of windowMs (0: no such rule);
  // kDefaultWindowMinBytes a minute unless set.
  void SetMinimumRate(uint32_t bytes, uint32_t windowMs) {
    m_slow.minBytes = bytes;
    m_slow.windowMs = windowMs;
  }

 private:
  ~RCoreCurl() override = default;

  // A request whose answer is collected in memory: a form post or a GET.
  struct MemoryRequest {
    std::string url;
    bool post = false;
    const char* body = nullptr;
    int32_t size = 0;
    int32_t timeout = 0;
    bool withHeaders = false;
  };
  int32_t Fetch(const MemoryRequest& request, char** body, int32_t* bodyLen, char** headers,
                int32_t* headersLen);
  // Get, and GetWithHeaders with withHeaders: a GET of url, "?" and query appended when query
  // is not null.
  int32_t FetchGet(const char* url, const char* query, int32_t timeout, bool withHeaders,
                   char** body, int32_t* bodyLen, char** headers, int32_t* headersLen) noexcept;
  // DownloadToSink's transfer, without the sink's Close.
  int32_t Transfer(const char* url, IRWebFileEx* sink);

  RSlowTransferRule m_slow;
};
