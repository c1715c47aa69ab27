// The HTTP request object: one configured request per Perform, on libcurl's easy interface.
#pragma once

#include <cstdint>
#include <string>

#include "net/curl_util.h"
#include "net/header_parse.h"
#include "net/http_write.h"
#include "net/proxy_settings.h"

// Receives the download progress of a request as a percentage; a non-zero answer aborts the
// transfer.
class IHttpProgress {
 public:
  virtual int32_t OnProgress(int32_t percent) = 0;

 protected:
  ~IHttpProgress() = default;
};

// A plain interface (no reference count): its user creates the object, configures it, performs
// and reads it, and destroys it with Release. The operations keep their slot order.
class IHttpRequest {
 public:
  virtual void Reserved0(void* ignored) = 0;
  // "post", "head" (without regard to case) or anything else for GET.
  virtual void SetMethod(const char16_t* method) = 0;
  // Seconds, for connecting and for the whole transfer; returns the previous value.
  virtual int32_t SetTimeout(int32_t seconds) = 0;
  // The body of a "post": the bytes are not copied and must outlive Perform.
  virtual void SetPostData(const void* body, int32_t size, int32_t ignored) = 0;
  // One whole header line ("Name: value") sent with the request; replaces an earlier one.
  virtual void SetHeader(const char16_t* line) = 0;
  // The proxy provider (not owned; may be null); returns 1.
  virtual int32_t SetProxy(IProxy* proxy) = 0;
  // The body sink (not owned; null discards the body).
  virtual void SetWriter(IHttpWrite* sink) = 0;
  virtual void SetProgress(IHttpProgress* receiver) = 0;
  // Performs one request: 1 when it completed with status 200, else 0 (see GetCode).
  virtual int32_t Perform(const char16_t* url) = 0;
  // libcurl's error code after a failed transfer, else the HTTP status of the last response
  // (0 before any, or after an option libcurl refused).
  virtual int32_t GetCode() = 0;
  // 0 with *value set to the (lower-case) value of the response header name; -1 when absent.
  virtual int32_t GetHeader(const char16_t* name, std::u16string* value) = 0;
  virtual int32_t Reserved11() = 0;
  virtual int32_t Reserved12() = 0;
  // The body sink's length and bytes; 0 and null without a sink.
  virtual int32_t GetBodyLength() = 0;
  virtual const char* GetBody() = 0;
  // The length of the raw response header text collected.
  virtual int32_t GetHeaderLength() = 0;
  virtual bool Reserved16(void* ignored1, void* ignored2) = 0;
  // Destroys the object; 0.
  virtual int32_t Release() = 0;

 protected:
  ~IHttpRequest() = default;
};

// IHttpRequest on libcurl. Each Perform uses a fresh easy handle. One thread; the transfer
// blocks the caller until it ends, times out, stalls or trickles (RSlowTransferRule).
class RCurlHttpImpl final : public IHttpRequest {
 public:
  RCurlHttpImpl() = default;

  void Reserved0(void*) override {}
  void SetMethod(const char16_t* method) override;
  int32_t SetTimeout(int32_t seconds) override;
  void SetPostData(const void* body, int32_t size, int32_t ignored) override;
  void SetHeader(const char16_t* line) override;
  int32_t SetProxy(IProxy* proxy) override;
  void SetWriter(IHttpWrite* sink) override { m_writer = sink; }
  void SetProgress(IHttpProgress* receiver) override { m_progress = receiver; }
  int32_t Perform(const char16_t* url) override;
  int32_t GetCode() override { return m_code; }
  int32_t GetHeader(const char16_t* name, std::u16string* value) override;
  int32_t Reserved11() override { return 0; }
  int32_t Reserved12() override { return 0; }
  int32_t GetBodyLength() override;
  const char* GetBody() override;
  int32_t GetHeaderLength() override { return static_cast<int32_t>(m_headers.GetLength()); }
  bool Reserved16(void*, void*) override { return true; }
  int32_t Release() override;

  // A transfer that moves nothing for this long fails with CURLE_OPERATION_TIMEDOUT (0: never).
  void SetStallTimeout(uint32_t ms) { m_slow.stallMs = ms; }
  // So does one that moves fewer than bytes in a window of windowMs (0: no such rule).
  void SetMinimumRate(uint32_t bytes, uint32_t windowMs) {
    m_slow.minBytes = bytes;
    m_slow.windowMs = windowMs;
  }

 private:
  ~RCurlHttpImpl() = default;

  int32_t m_timeout = 10000;
  std::u16string m_header;
  std::u16string m_method;
  const void* m_body = nullptr;
  int32_t m_bodySize = 0;
  int32_t m_code = 0;
  IHttpWrite* m_writer = nullptr;
  IHttpProgress* m_progress = nullptr;
  IProxy* m_proxy = nullptr;
  RHeaderParse m_headers;
  RSlowTransferRule m_slow;
};
