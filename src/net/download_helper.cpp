#include "net/download_helper.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "formats/checksum.h"
#include "formats/container.h"
#include "log/log_writer.h"
#include "net/proxy_settings.h"
#include "net/web_file.h"
#include "win/file.h"
#include "win/sync.h"
#include "win/text.h"

namespace {

constexpr int kAttempts = 3;

const char16_t* OrEmpty(const char16_t* text) { return text ? text : u""; }

// The text after the last separator of a path.
const char16_t* FileNameOf(const char16_t* path) {
  const char16_t* name = OrEmpty(path);
  for (const char16_t* p = name; *p; ++p) {
    if (*p == u'\\' || *p == u'/') name = p + 1;
  }
  return name;
}

bool IsSignalled(win::HANDLE event) {
  return event && win::WaitForSingleObject(event, 0) == win::WAIT_OBJECT_0;
}

// What one transfer hands its callbacks.
struct TransferData {
  CPlumaWebFile* sink;
  RStallWatch* watch;
  CURL* curl;
  // When not null, every byte the file takes is also kept here, for the unpacking that
  // follows; dropped (and body set to null) when memory runs short.
  std::string* body;
  uint64_t maxBody;
  uint64_t received = 0;
  bool tooLong = false;  // the body went past maxBody
};

// Keeps a block the file took. The body is reserved once, for the announced length or, without
// one, for the body bound (address space only: no page is touched before a byte lands on it),
// so that the body is never copied while it grows and never takes more than its bound.
void KeepBlock(TransferData* data, const char* block, size_t bytes) {
  try {
    if (data->body->empty()) {
      curl_off_t announced = -1;
      uint64_t reserved = data->maxBody;
      if (curl_easy_getinfo(data->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
              CURLE_OK &&
          announced > 0) {
        reserved = std::min<uint64_t>(static_cast<uint64_t>(announced), data->maxBody);
      }
      data->body->reserve(static_cast<size_t>(reserved));
    }
    data->body->append(block, bytes);
  } catch (const std::bad_alloc&) {
    std::string().swap(*data->body);
    data->body = nullptr;
  }
}

// A cancelled download answers 1 (less than the block) so that libcurl aborts with a write
// error; a block the file does not take aborts the same way, so a full disk or a folder that
// could not be made is a failed download rather than a short file; so does a block that would
// take the body past its bound, before any of it is written.
size_t WriteCallback(char* block, size_t size, size_t count, void* user) {
  auto* data = static_cast<TransferData*>(user);
  size_t bytes = size * count;
  if (data->sink->IsCancelled()) return 1;
  if (bytes > data->maxBody - data->received) {
    data->tooLong = true;
    return 0;
  }
  data->received += bytes;
  if (bytes > 0 && data->sink->Write(block, static_cast<uint32_t>(bytes)) != win::S_OK) return 0;
  if (bytes > 0 && data->body) KeepBlock(data, block, bytes);
  return bytes;
}

// Progress reports also arrive while no data does, so the cancel event and a stall are seen
// while the server sends nothing.
int ProgressCallback(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t,
                     curl_off_t ulNow) {
  auto* data = static_cast<TransferData*>(user);
  if (data->sink->IsCancelled() || data->watch->Check(dlNow, ulNow)) return 1;
  double total = static_cast<double>(dlTotal);
  if (total > 0.000001) return data->sink->Progress(total, static_cast<double>(dlNow));
  return 0;
}

// Unpacks a downloaded container, held in memory as its file holds it, into a new file at
// path, with DecompressFile's rules and result (1 when the whole output was written). The
// body is released once unpacked; *unpacked keeps the output for its check.
int32_t UnpackDownloaded(std::string* body, const char16_t* path,
                         std::optional<uint64_t> exactSize, std::unique_ptr<uint8_t[]>* unpacked,
                         size_t* unpackedSize) {
  bool ok = UnpackContainer(body->data(), body->size(), 0, unpacked, unpackedSize, exactSize);
  std::string().swap(*body);
  if (!ok) return 0;
  win::HANDLE file = win::CreateFileW(path, win::GENERIC_WRITE, win::FILE_SHARE_READ, nullptr,
                                      win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == win::INVALID_HANDLE_VALUE) return 0;
  win::DWORD written = 0;
  bool whole = win::WriteFile(file, unpacked->get(), static_cast<win::DWORD>(*unpackedSize),
                              &written, nullptr) &&
               written == *unpackedSize;
  win::CloseHandle(file);
  return whole ? 1 : 0;
}

}  // namespace

uint64_t DeclaredBodyLimit(int64_t declaredSize) {
  if (declaredSize <= 0) return kMaxContainerSize;
  uint64_t size = static_cast<uint64_t>(declaredSize);
  return std::min<uint64_t>(size + size / 16 + 0x10000, kMaxContainerSize);
}

int32_t RDownloadHelper::DownloadFile(const char16_t* url, const char16_t* path,
                                      win::HANDLE cancelEvent) {
  return Transfer(url, path, cancelEvent, kMaxContainerSize, nullptr, nullptr);
}

int32_t RDownloadHelper::Transfer(const char16_t* url, const char16_t* path,
                                  win::HANDLE cancelEvent, uint64_t maxBody, std::string* body,
                                  bool* bodyKept) {
  if (bodyKept) *bodyKept = false;
  CPlumaWebFile sink(OrEmpty(path), cancelEvent);
  std::string narrowUrl = WideToAnsi(OrEmpty(url));
  RCurlList headers;
  int32_t result = 2;
  {
    RCurlEasy easy;
    if (CURL* curl = easy.Get()) {
      RStallWatch watch(curl, m_slow);
      TransferData data{&sink, &watch, curl, body, maxBody};
      AppendTransferHeaders(&headers, "Content-Type: application/octet-stream");
      headers.Append("Connection: close");
      RCurlRequest request;
      request.url = narrowUrl.c_str();
      request.headers = headers.Get();
      request.connectTimeout = kDownloadConnectTimeoutSeconds;
      request.write = WriteCallback;
      request.writeData = &data;
      request.progress = ProgressCallback;
      request.progressData = &data;
      // A body announced longer than the bound fails before any of it is written.
      request.maxBody = static_cast<curl_off_t>(std::min<uint64_t>(maxBody, INT64_MAX));
      request.followRedirects = true;
      CURLcode rc = ApplyCurlRequest(curl, request);
      if (rc == CURLE_OK) {
        // Refusals of the proxy options are ignored: the transfer then goes direct.
        RUpdateProxySettings proxy;
        if (proxy.Load() && (proxy.Kind() == kProxyKindHttp || proxy.Kind() == kProxyKindSocks5)) {
          long type = proxy.Kind() == kProxyKindHttp ? CURLPROXY_HTTP : CURLPROXY_SOCKS5;
          curl_easy_setopt(curl, CURLOPT_PROXYTYPE, type);
          curl_easy_setopt(curl, CURLOPT_PROXY, proxy.Host().c_str());
          curl_easy_setopt(curl, CURLOPT_PROXYPORT, LeadingDecimal(proxy.Port()));
          if (proxy.Authorization() != 0) {
            std::string credentials = proxy.UserName() + ":" + proxy.Password();
            curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, credentials.c_str());
          }
        }
      }
      if (rc == CURLE_OK) {
        sink.Open();
        rc = watch.Result(curl_easy_perform(curl));
        if (data.tooLong && rc == CURLE_WRITE_ERROR) rc = CURLE_FILESIZE_EXCEEDED;
      }
      result = static_cast<int32_t>(rc);
      if (bodyKept) *bodyKept = data.body != nullptr;
    }
  }
  sink.Close();
  if (result != 0) win::DeleteFileW(OrEmpty(path));
  LogWriter().Write("RDownloadHelper::DownloadFile return:%d", result);
  return result;
}

int32_t RDownloadHelper::DownloadFileAndDecompress(const char16_t* url,
                                                   const char16_t* compressedPath,
                                                   const char16_t* uncompressedPath,
                                                   const char16_t* md5, win::HANDLE cancelEvent,
                                                   const RDownloadLimits& limits) {
  return DownloadAndUnpack(Check::kMd5, url, compressedPath, uncompressedPath, md5, cancelEvent,
                           limits);
}

int32_t RDownloadHelper::DownloadFileAndDecompressCrc(const char16_t* url,
                                                      const char16_t* compressedPath,
                                                      const char16_t* uncompressedPath,
                                                      const char16_t* crc,
                                                      win::HANDLE cancelEvent,
                                                      const RDownloadLimits& limits) {
  return DownloadAndUnpack(Check::kCrc, url, compressedPath, uncompressedPath, crc, cancelEvent,
                           limits);
}

int32_t RDownloadHelper::DownloadFileAndDecompressCrc2(const char16_t* url,
                                                       const char16_t* compressedPath,
                                                       const char16_t* uncompressedPath,
                                                       const char16_t* crc,
                                                       win::HANDLE cancelEvent,
                                                       const RDownloadLimits& limits) {
  return DownloadAndUnpack(Check::kCrc2, url, compressedPath, uncompressedPath, crc, cancelEvent,
                           limits);
}

int32_t RDownloadHelper::DownloadAndUnpack(Check check, const char16_t* url,
                                           const char16_t* compressedPath,
                                           const char16_t* uncompressedPath,
                                           const char16_t* expected, win::HANDLE cancelEvent,
                                           const RDownloadLimits& limits) {
  const char* name = check == Check::kMd5   ? "DownloadFileAndDecompress"
                     : check == Check::kCrc ? "DownloadFileAndDecompressCrc"
                                            : "DownloadFileAndDecompressCrc2";
  url = OrEmpty(url);
  const char16_t* compressed = OrEmpty(compressedPath);
  const char16_t* uncompressed = OrEmpty(uncompressedPath);
  LogWriter().Write(
      "RDownloadHelper::%s Begin! szUrl:%ws, szCompressedFile:%ws, szUncompressedFile:%ws, "
      "szMd5:%ws",
      name, url, FileNameOf(compressed), FileNameOf(uncompressed), OrEmpty(expected));
  win::DWORD start = win::GetTickCount();
  // A negative required size fits no output: the unpacking fails.
  std::optional<uint64_t> exactSize;
  if (limits.checkSize) {
    exactSize = limits.unpackedSize < 0 ? UINT64_MAX : static_cast<uint64_t>(limits.unpackedSize);
  }

  // Reuse of a file already present and correct. A file that is not there cannot be read, so the
  // checksum readers themselves tell a missing file.
  int32_t result = kDownloadFailed;
  bool reused = false;
  switch (check) {
    case Check::kMd5: {
      std::u16string text;
      if (expected && FileMd5Text(uncompressed, FileNameOf(uncompressed), &text) &&
          win::EqualsNoCase(text, expected)) {
        return kDownloadOk;
      }
      break;
    }
    case Check::kCrc: {
      uint32_t crc = 0;
      if (expected && FileCrc32(uncompressed, &crc) && ItemCrcText(crc) == expected) {
        result = kDownloadOk;
        reused = true;
      }
      break;
    }
    case Check::kCrc2: {
      uint32_t crc = 0;
      if (expected && *expected && FileCrc32(compressed, &crc) &&
          win::EqualsNoCase(ContainerCrcText(crc), expected) &&
          DecompressFile(uncompressed, compressed, 0, exactSize)) {
        return kDownloadOk;
      }
      break;
    }
  }

  for (int attempt = 0; attempt < kAttempts && !reused; ++attempt) {
    if (IsSignalled(cancelEvent)) {
      result = kDownloadCancelled;
      break;
    }
    win::DeleteFileW(check == Check::kCrc ? uncompressed : compressed);
    // The container is unpacked and checked from the bytes just written to its file, which
    // are kept for that, rather than read back; only when they could not all be kept is the
    // file read.
    std::string body;
    bool bodyKept = false;
    if (Transfer(url, compressed, cancelEvent, limits.maxBody, &body, &bodyKept) != 0) {
      result = kDownloadFailed;
      continue;
    }
    bool checksCrc = expected && (check == Check::kCrc || (check == Check::kCrc2 && *expected));
    uint32_t packedCrc = 0;
    if (bodyKept && checksCrc && check == Check::kCrc2)
      packedCrc = BufferCrc32(0, body.data(), body.size());
    std::unique_ptr<uint8_t[]> unpacked;
    size_t unpackedSize = 0;
    int32_t unpackedOk =
        bodyKept ? UnpackDownloaded(&body, uncompressed, exactSize, &unpacked, &unpackedSize)
                 : DecompressFile(uncompressed, compressed, 0, exactSize);
    if (!unpackedOk) {
      result = kDownloadUnpackFailed;
      LogWriter().Write("Decompress return:%d, path:%ws", 0, uncompressed);
      continue;
    }
    if (check == Check::kMd5) {
      unpacked.reset();
      if (!expected) {
        result = kDownloadOk;
        break;
      }
      std::u16string text;
      if (!FileMd5Text(uncompressed, FileNameOf(uncompressed), &text)) {
        result = kDownloadMd5Failed;
        LogWriter().Write("GetFileMd5 return:%d, path:%ws", 0, uncompressed);
        continue;
      }
      if (win::EqualsNoCase(text, expected)) {
        result = kDownloadOk;
        break;
      }
      result = kDownloadMd5Mismatch;
      LogWriter().Write("Compare md5 not matched, expected:%ws, actually:%ws", expected,
                        text.c_str());
      continue;
    }
    if (!checksCrc) {
      result = kDownloadOk;
      break;
    }
    uint32_t crc = 0;
    if (bodyKept) {
      crc = check == Check::kCrc ? BufferCrc32(0, unpacked.get(), unpackedSize) : packedCrc;
    } else if (!FileCrc32(check == Check::kCrc ? uncompressed : compressed, &crc)) {
      result = kDownloadCrcFailed;
      continue;
    }
    unpacked.reset();
    bool match = check == Check::kCrc ? ItemCrcText(crc) == expected
                                      : win::EqualsNoCase(ContainerCrcText(crc), expected);
    if (match) {
      result = kDownloadOk;
      break;
    }
    result = kDownloadCrcMismatch;
  }

  int elapsed = static_cast<int>(win::GetTickCount() - start);
  if (result != kDownloadOk) {
    win::DeleteFileW(compressed);
    win::DeleteFileW(uncompressed);
    LogWriter().Write("%s DelComFile:%ws DelUnComFile:%ws", name, compressed, uncompressed);
    LogWriter().Write("%s return:%d, cost time:%d, url:%ws, srcpath:%ws, path:%ws", name, result,
                      elapsed, url, compressed, uncompressed);
  } else {
    LogWriter().Write("%s return:%d, cost time:%d, url:%ws, path:%ws", name, result, elapsed, url,
                      FileNameOf(uncompressed));
  }
  return result;
}
