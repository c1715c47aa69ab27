#include "net/download_helper.h"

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
constexpr long kConnectTimeoutSeconds = 1500;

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

// A cancelled download answers 1 (less than the block) so that libcurl aborts with a write
// error; a block the file does not take aborts the same way, so a full disk or a folder that
// could not be made is a failed download rather than a short file.
size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<CPlumaWebFile*>(user);
  size_t bytes = size * count;
  if (sink->IsCancelled()) return 1;
  if (bytes > 0 && sink->Write(data, static_cast<uint32_t>(bytes)) != win::S_OK) return 0;
  return bytes;
}

struct ProgressData {
  CPlumaWebFile* sink;
  RStallWatch* watch;
};

// Progress reports also arrive while no data does, so the cancel event and a stall are seen
// while the server sends nothing.
int ProgressCallback(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t,
                     curl_off_t ulNow) {
  auto* data = static_cast<ProgressData*>(user);
  if (data->sink->IsCancelled() || data->watch->Check(dlNow, ulNow)) return 1;
  double total = static_cast<double>(dlTotal);
  if (total > 0.000001) return data->sink->Progress(total, static_cast<double>(dlNow));
  return 0;
}

}  // namespace

int32_t RDownloadHelper::DownloadFile(const char16_t* url, const char16_t* path,
                                      win::HANDLE cancelEvent) {
  CPlumaWebFile sink(OrEmpty(path), cancelEvent);
  std::string narrowUrl = WideToAnsi(OrEmpty(url));
  RCurlList headers;
  int32_t result = 2;
  {
    RCurlEasy easy;
    if (CURL* curl = easy.Get()) {
      RStallWatch watch(curl, m_stallMs);
      ProgressData progress{&sink, &watch};
      headers.Append("Content-Type: application/octet-stream");
      headers.Append("User-Agent: Mozilla/4.0");
      headers.Append("Accept: */*");
      headers.Append("Connection: close");
      CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, narrowUrl.c_str());
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.Get());
      if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCallback);
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);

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
        rc = FollowRedirects(curl);
      }
      if (rc == CURLE_OK) {
        sink.Open();
        rc = watch.Result(curl_easy_perform(curl));
      }
      result = static_cast<int32_t>(rc);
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
                                                   const char16_t* md5, win::HANDLE cancelEvent) {
  return DownloadAndUnpack(Check::kMd5, url, compressedPath, uncompressedPath, md5, cancelEvent);
}

int32_t RDownloadHelper::DownloadFileAndDecompressCrc(const char16_t* url,
                                                      const char16_t* compressedPath,
                                                      const char16_t* uncompressedPath,
                                                      const char16_t* crc,
                                                      win::HANDLE cancelEvent) {
  return DownloadAndUnpack(Check::kCrc, url, compressedPath, uncompressedPath, crc, cancelEvent);
}

int32_t RDownloadHelper::DownloadFileAndDecompressCrc2(const char16_t* url,
                                                       const char16_t* compressedPath,
                                                       const char16_t* uncompressedPath,
                                                       const char16_t* crc,
                                                       win::HANDLE cancelEvent) {
  return DownloadAndUnpack(Check::kCrc2, url, compressedPath, uncompressedPath, crc, cancelEvent);
}

int32_t RDownloadHelper::DownloadAndUnpack(Check check, const char16_t* url,
                                           const char16_t* compressedPath,
                                           const char16_t* uncompressedPath,
                                           const char16_t* expected, win::HANDLE cancelEvent) {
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
          DecompressFile(uncompressed, compressed, 0)) {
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
    if (DownloadFile(url, compressed, cancelEvent) != 0) {
      result = kDownloadFailed;
      continue;
    }
    if (!DecompressFile(uncompressed, compressed, 0)) {
      result = kDownloadUnpackFailed;
      LogWriter().Write("Decompress return:%d, path:%ws", 0, uncompressed);
      continue;
    }
    if (check == Check::kMd5) {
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
    if (!expected || (check == Check::kCrc2 && !*expected)) {
      result = kDownloadOk;
      break;
    }
    uint32_t crc = 0;
    if (!FileCrc32(check == Check::kCrc ? uncompressed : compressed, &crc)) {
      result = kDownloadCrcFailed;
      continue;
    }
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
