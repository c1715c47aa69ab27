#include "net/download_helper.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "formats/checksum.h"
#include "formats/container.h"
#include "log/log_writer.h"
#include "net/proxy_settings.h"
#include "net/web_file.h"
#include "util/exception_barrier.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/sync.h"
#include "win/text.h"

// What a combined operation knows, between its transfers, of the container its file holds so
// far: how many bytes, and the validator that lets a range request continue it. A transfer that
// ends early on an answer with a validator leaves the file for the next one, which asks for the
// rest with that validator as If-Range; a server that no longer has that version answers with
// the whole file, which starts the file again.
struct RPartialContainer {
  uint64_t size = 0;     // the bytes the file holds
  std::string ifRange;   // empty: the file cannot be continued
  std::string tag;       // the entity tag of the version the file holds, when it has one
  bool restart = false;  // the last answer could not continue the file: it was dropped
  // The container's bytes as its file holds them, while all of them could be kept in memory.
  std::string body;
  bool bodyKept = true;

  bool Resumable() const { return size > 0 && !ifRange.empty(); }
  bool TakeRestart() {
    const bool was = restart;
    restart = false;
    return was;
  }
  void Forget() {
    size = 0;
    ifRange.clear();
    tag.clear();
  }
};

namespace {

// The least a transfer that ends early must add to a container for the next transfer to be
// part of the same attempt.
constexpr uint64_t kLeastResumeStep = 64 * 1024;

const char16_t* OrEmpty(const char16_t* text) { return text ? text : u""; }

// The text after the last separator of a path.
const char16_t* FileNameOf(const char16_t* path) {
  const char16_t* name = OrEmpty(path);
  for (const char16_t* p = name; *p; ++p) {
    if (*p == u'\\' || *p == u'/') name = p + 1;
  }
  return name;
}

// After a checksum reader failed: whether it failed because the file is not there.
bool LastErrorIsMissingFile() {
  const win::DWORD code = win::GetLastError();
  return code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND;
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
  uint64_t received = 0;  // the bytes the file holds, those of the transfers before included
  bool tooLong = false;   // the body went past maxBody
  // With a partial container: where the transfer asked the answer to start (0: no range asked)
  // and what is known of the container; null for a plain download.
  RPartialContainer* partial = nullptr;
  uint64_t from = 0;
  bool decided = false;   // the answer has been looked at (its first block, or its end)
  bool accepted = false;  // it goes into the file: a whole body, or the rest asked for
  bool whole = false;     // it is a whole body (200)
  bool refused = false;   // the transfer was ended by this side (cancel, bound, file, answer)
};

// The value of a header of the transfer's last answer; empty when it has none.
std::string AnswerHeader(CURL* curl, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header ||
      !header->value)
    return std::string();
  return header->value;
}

// Whether a Content-Range value names the rest of a container from its byte `from` on:
// "bytes FROM-LAST/SIZE" with LAST the container's last byte.
bool NamesTheRestFrom(const std::string& range, uint64_t from) {
  unsigned long long first = 0, last = 0, size = 0;
  int used = 0;
  if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu%n", &first, &last, &size, &used) != 3 ||
      static_cast<size_t>(used) != range.size())
    return false;
  return first == from && last >= first && last + 1 == size;
}

// The If-Range value a whole answer allows: its entity tag unless weak, else its Last-Modified
// date when its Date is a second or more later (a strong date); empty when it allows none.
std::string IfRangeOfAnswer(CURL* curl) {
  std::string tag = AnswerHeader(curl, "ETag");
  if (!tag.empty() && tag.compare(0, 2, "W/") != 0) return tag;
  std::string modified = AnswerHeader(curl, "Last-Modified");
  if (modified.empty()) return std::string();
  const time_t changed = curl_getdate(modified.c_str(), nullptr);
  const time_t sent = curl_getdate(AnswerHeader(curl, "Date").c_str(), nullptr);
  return changed >= 0 && sent >= 0 && sent - changed >= 1 ? modified : std::string();
}

// Looks at the answer of a transfer that asked for the rest of a partial container, before its
// first byte goes into the file: the rest from where the file ends, of the same version, is
// added to the file; a whole body starts the file again; any other answer (another start,
// another version, 416) ends the transfer with the partial container dropped. Then a body
// announced past the bound ends it. False when the transfer ends.
bool DecideAnswer(TransferData* data) {
  data->decided = true;
  long status = 0;
  curl_easy_getinfo(data->curl, CURLINFO_RESPONSE_CODE, &status);
  RPartialContainer* partial = data->partial;
  data->whole = status == 200;
  if (data->from > 0) {
    const std::string tag = AnswerHeader(data->curl, "ETag");
    if (status == 206 && NamesTheRestFrom(AnswerHeader(data->curl, "Content-Range"), data->from) &&
        (tag.empty() || partial->tag.empty() || tag == partial->tag)) {
      data->accepted = true;
    } else if (status == 200 && data->sink->Seek(0) == win::S_OK) {
      data->received = 0;
      if (data->body) data->body->clear();
      data->accepted = true;
    } else {
      partial->restart = true;
      data->refused = true;
      return false;
    }
    curl_off_t announced = -1;
    if (curl_easy_getinfo(data->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<uint64_t>(announced) > data->maxBody - data->received) {
      data->tooLong = true;
      data->refused = true;
      return false;
    }
  } else {
    data->accepted = data->whole;
  }
  return true;
}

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
// take the body past its bound, before any of it is written, and so does an exception, which
// never crosses libcurl.
size_t WriteCallback(char* block, size_t size, size_t count, void* user) noexcept {
  return ExceptionBarrier(size_t{0}, [&]() -> size_t {
    auto* data = static_cast<TransferData*>(user);
    size_t bytes = size * count;
    if (data->sink->IsCancelled()) {
      data->refused = true;
      return 1;
    }
    if (data->partial && !data->decided && !DecideAnswer(data)) return 0;
    if (bytes > data->maxBody - data->received) {
      data->tooLong = true;
      data->refused = true;
      return 0;
    }
    data->received += bytes;
    if (bytes > 0 && data->sink->Write(block, static_cast<uint32_t>(bytes)) != win::S_OK) {
      data->refused = true;
      return 0;
    }
    if (bytes > 0 && data->body) KeepBlock(data, block, bytes);
    return bytes;
  });
}

// Progress reports also arrive while no data does, so the cancel event and a stall are seen
// while the server sends nothing.
int ProgressCallback(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t,
                     curl_off_t ulNow) noexcept {
  return ExceptionBarrier(1, [&] {
    auto* data = static_cast<TransferData*>(user);
    if (data->sink->IsCancelled()) {
      data->refused = true;
      return 1;
    }
    if (data->watch->Check(dlNow, ulNow)) return 1;
    double total = static_cast<double>(dlTotal);
    if (total > 0.000001) {
      const int answer = static_cast<int>(data->sink->Progress(total, static_cast<double>(dlNow)));
      if (answer != 0) data->refused = true;
      return answer;
    }
    return 0;
  });
}

// Unpacks a downloaded container, held in memory as its file holds it, into a new file at
// path, with DecompressFile's rules and result (1 when the whole output was written). The
// body is released once unpacked; *unpacked keeps the output for its check.
int32_t UnpackDownloaded(std::string* body, const char16_t* path, std::optional<uint64_t> exactSize,
                         std::unique_ptr<uint8_t[]>* unpacked, size_t* unpackedSize) {
  bool ok = UnpackContainer(body->data(), body->size(), 0, unpacked, unpackedSize, exactSize);
  std::string().swap(*body);
  if (!ok) return 0;
  win::ScopedHandle file(win::CreateFileW(path, win::GENERIC_WRITE, win::FILE_SHARE_READ, nullptr,
                                          win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return 0;
  win::DWORD written = 0;
  bool whole = win::WriteFile(file.Get(), unpacked->get(), static_cast<win::DWORD>(*unpackedSize),
                              &written, nullptr) &&
               written == *unpackedSize;
  return whole ? 1 : 0;
}

// The options that make a transfer on a handle used before the same as one on a new handle:
// its connection closed once it is over, no name resolved or TLS session kept from an earlier
// transfer. Signals are left alone: names resolve on a thread of their own and sockets are
// written without SIGPIPE.
CURLcode ApplyFreshTransfer(CURL* curl) {
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  return rc;
}

}  // namespace

uint64_t DeclaredBodyLimit(int64_t declaredSize) {
  if (declaredSize <= 0) return kMaxContainerSize;
  uint64_t size = static_cast<uint64_t>(declaredSize);
  return std::min<uint64_t>(size + size / 16 + 0x10000, kMaxContainerSize);
}

RDownloadHelper::RDownloadHelper() = default;
RDownloadHelper::~RDownloadHelper() = default;

CURL* RDownloadHelper::TransferHandle() {
  if (m_easy) {
    m_easy->Reset();
  } else {
    m_easy = std::make_unique<RCurlEasy>();
  }
  if (!m_easy->Get()) m_easy.reset();
  return m_easy ? m_easy->Get() : nullptr;
}

int32_t RDownloadHelper::DownloadFile(const char16_t* url, const char16_t* path,
                                      win::HANDLE cancelEvent) {
  return Transfer(url, path, cancelEvent, kMaxContainerSize, nullptr, nullptr, nullptr);
}

namespace {

// After a transfer that had a partial container: what its file now holds. A transfer that ended
// early, by the connection or the server rather than by this side, on an answer that went into
// the file, leaves a container the next transfer can continue when the answer named a version
// (a whole body its validator, the rest the validator asked with). Anything else leaves nothing
// to continue: the file is whole, or is deleted. Memory that runs out while the validator is
// read leaves nothing to continue either.
void NotePartial(const TransferData& data, int32_t result) {
  RPartialContainer* partial = data.partial;
  if (!partial->restart && result != 0 && !data.refused && data.accepted && data.received > 0) {
    try {
      if (data.whole) {
        // The version is the one this answer names.
        partial->ifRange = IfRangeOfAnswer(data.curl);
        partial->tag = AnswerHeader(data.curl, "ETag");
      }
      partial->size = data.received;
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  partial->Forget();
}

}  // namespace

int32_t RDownloadHelper::Transfer(const char16_t* url, const char16_t* path,
                                  win::HANDLE cancelEvent, uint64_t maxBody, std::string* body,
                                  bool* bodyKept, RPartialContainer* partial) {
  if (bodyKept) *bodyKept = false;
  CPlumaWebFile sink(OrEmpty(path), cancelEvent);
  std::string narrowUrl = WideToAnsi(OrEmpty(url));
  RCurlList headers;
  int32_t result = 2;
  {
    if (CURL* curl = TransferHandle()) {
      RStallWatch watch(curl, m_slow);
      TransferData data{&sink, &watch, curl, body, maxBody};
      data.partial = partial;
      // A partial container is continued when its file still holds what the last transfer
      // left; else the file is made anew.
      std::string ifRange, range;
      if (partial && partial->Resumable()) {
        ifRange = "If-Range: " + partial->ifRange;
        range = std::to_string(partial->size) + "-";
      }
      if (partial && partial->Resumable() && sink.OpenToExtend(partial->size) == win::S_OK) {
        data.from = data.received = partial->size;
        if (body && body->size() != data.from) {
          std::string().swap(*body);
          data.body = nullptr;
        }
      } else {
        if (partial) partial->Forget();
        if (body) body->clear();
      }
      AppendTransferHeaders(&headers, "Content-Type: application/octet-stream");
      headers.Append("Connection: close");
      if (data.from > 0) {
        headers.Append(ifRange.c_str());
        LogWriter().Write("RDownloadHelper::DownloadFile continue from:%llu",
                          static_cast<unsigned long long>(data.from));
      }
      RCurlRequest request;
      request.url = narrowUrl.c_str();
      request.headers = headers.Get();
      request.connectTimeout = kDownloadConnectTimeoutSeconds;
      request.write = WriteCallback;
      request.writeData = &data;
      request.progress = ProgressCallback;
      request.progressData = &data;
      // A body announced longer than the bound fails before any of it is written; the rest of
      // a container is held to the bytes the bound leaves once its answer is looked at.
      if (data.from == 0)
        request.maxBody = static_cast<curl_off_t>(std::min<uint64_t>(maxBody, INT64_MAX));
      request.followRedirects = true;
      CURLcode rc = ApplyCurlRequest(curl, request);
      if (rc == CURLE_OK) rc = ApplyFreshTransfer(curl);
      if (rc == CURLE_OK && data.from > 0)
        rc = curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
      if (rc == CURLE_OK) {
        // Refusals of the proxy options are ignored: the transfer then goes direct.
        RUpdateProxySettings loaded;
        const RUpdateProxySettings* proxy = m_proxy;
        if (!proxy && loaded.Load()) proxy = &loaded;
        if (proxy && (proxy->Kind() == kProxyKindHttp || proxy->Kind() == kProxyKindSocks5)) {
          long type = proxy->Kind() == kProxyKindHttp ? CURLPROXY_HTTP : CURLPROXY_SOCKS5;
          curl_easy_setopt(curl, CURLOPT_PROXYTYPE, type);
          curl_easy_setopt(curl, CURLOPT_PROXY, proxy->Host().c_str());
          curl_easy_setopt(curl, CURLOPT_PROXYPORT, LeadingDecimal(proxy->Port()));
          if (proxy->Authorization() != 0) {
            std::string credentials = proxy->UserName() + ":" + proxy->Password();
            curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, credentials.c_str());
          }
        }
      }
      if (rc == CURLE_OK) {
        if (data.from == 0) sink.Open();
        rc = watch.Result(curl_easy_perform(curl));
        if (data.tooLong && rc == CURLE_WRITE_ERROR) rc = CURLE_FILESIZE_EXCEEDED;
        // An answer without a body is looked at once it is over.
        if (rc == CURLE_OK && partial && data.from > 0 && !data.decided && !DecideAnswer(&data))
          rc = data.tooLong ? CURLE_FILESIZE_EXCEEDED : CURLE_RANGE_ERROR;
      }
      result = static_cast<int32_t>(rc);
      if (bodyKept) *bodyKept = data.body != nullptr;
      if (partial) NotePartial(data, result);
    }
  }
  sink.Close();
  if (result != 0 && !(partial && partial->Resumable())) win::DeleteFileW(OrEmpty(path));
  LogWriter().Write("RDownloadHelper::DownloadFile return:%d", result);
  return result;
}

// One verification mode of the combined downloads, bound to the operation's two files and to
// the text it checks against: every step in which the modes differ is here.
class RDownloadCheck {
 public:
  // How files already present stand in for a download.
  enum class Reuse {
    kNone,      // they do not: download
    kSilent,    // they do; the operation returns at once, without its closing log line
    kReported,  // they do; the operation ends as a successful download does
  };

  // What an attempt's unpacking left: the unpacked file and, when the container was unpacked
  // from the bytes kept in memory, the file's content.
  struct Unpacked {
    bool inMemory = false;
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
  };

  RDownloadCheck(const char* name, const char16_t* compressedPath, const char16_t* uncompressedPath,
                 const char16_t* expected)
      : m_name(name),
        m_compressed(OrEmpty(compressedPath)),
        m_uncompressed(OrEmpty(uncompressedPath)),
        m_expected(expected) {}
  virtual ~RDownloadCheck() = default;

  // Whether the files already present are the download. A file that is not there cannot be
  // read, so the checksum readers themselves tell a missing file; when that file is the stale
  // one, the check remembers it (StaleFileCrc).
  virtual Reuse ReuseExisting(std::optional<uint64_t> exactSize) = 0;
  // The file deleted before each attempt.
  virtual const char16_t* StaleFile() const = 0;
  // True once: when ReuseExisting found the stale file missing, so that the first attempt has
  // nothing to delete. Every later attempt deletes it.
  bool TakeStaleMissing() {
    const bool missing = m_staleMissing;
    m_staleMissing = false;
    return missing;
  }
  // Sees the container downloaded into memory, before the unpacking releases it.
  virtual void SeeContainer(const std::string& body) { (void)body; }
  // The attempt's result, once its container is unpacked.
  virtual int32_t Verify(Unpacked unpacked) = 0;

  const char* Name() const { return m_name; }  // the operation, as the log names it
  const char16_t* Compressed() const { return m_compressed; }
  const char16_t* Uncompressed() const { return m_uncompressed; }
  const char16_t* Expected() const { return m_expected; }  // null: nothing to check

 protected:
  const char* m_name;
  const char16_t* m_compressed;
  const char16_t* m_uncompressed;
  const char16_t* m_expected;

  // The CRC-32 of the stale file; false when it cannot be read, remembering whether it is
  // missing.
  bool StaleFileCrc(uint32_t* crc) {
    if (FileCrc32(StaleFile(), crc)) return true;
    m_staleMissing = LastErrorIsMissingFile();
    return false;
  }

 private:
  bool m_staleMissing = false;
};

namespace {

// The CRC-32 an attempt checks, taken from memory when there (inMemoryCrc) or else read from
// file, against matches: kDownloadOk, kDownloadCrcMismatch, or kDownloadCrcFailed when the
// file cannot be read.
template <class Matches>
int32_t CompareCrc(std::optional<uint32_t> inMemoryCrc, const char16_t* file, Matches matches) {
  uint32_t crc = 0;
  if (inMemoryCrc) {
    crc = *inMemoryCrc;
  } else if (!FileCrc32(file, &crc)) {
    return kDownloadCrcFailed;
  }
  return matches(crc) ? kDownloadOk : kDownloadCrcMismatch;
}

// The MD5 text of the unpacked file and its name, compared without regard to case; null
// expected: no check. An unpacked file already there and correct ends the operation at once.
class RMd5Check : public RDownloadCheck {
 public:
  RMd5Check(const char16_t* compressedPath, const char16_t* uncompressedPath,
            const char16_t* expected)
      : RDownloadCheck("DownloadFileAndDecompress", compressedPath, uncompressedPath, expected) {}

  Reuse ReuseExisting(std::optional<uint64_t>) override {
    std::u16string text;
    return m_expected && FileMd5Text(m_uncompressed, FileNameOf(m_uncompressed), &text) &&
                   win::EqualsNoCase(text, m_expected)
               ? Reuse::kSilent
               : Reuse::kNone;
  }
  const char16_t* StaleFile() const override { return m_compressed; }
  int32_t Verify(Unpacked unpacked) override {
    unpacked.bytes.reset();  // the digest is read from the file
    if (!m_expected) return kDownloadOk;
    std::u16string text;
    if (!FileMd5Text(m_uncompressed, FileNameOf(m_uncompressed), &text)) {
      LogWriter().Write("GetFileMd5 return:%d, path:%ws", 0, m_uncompressed);
      return kDownloadMd5Failed;
    }
    if (win::EqualsNoCase(text, m_expected)) return kDownloadOk;
    LogWriter().Write("Compare md5 not matched, expected:%ws, actually:%ws", m_expected,
                      text.c_str());
    return kDownloadMd5Mismatch;
  }
};

// The CRC-32 of the unpacked file as unsigned decimal, compared exactly; null expected: no
// check. An unpacked file already there and correct is reported as a download.
class RItemCrcCheck : public RDownloadCheck {
 public:
  RItemCrcCheck(const char16_t* compressedPath, const char16_t* uncompressedPath,
                const char16_t* expected)
      : RDownloadCheck("DownloadFileAndDecompressCrc", compressedPath, uncompressedPath, expected) {
  }

  Reuse ReuseExisting(std::optional<uint64_t>) override {
    if (!m_expected) return Reuse::kNone;
    uint32_t crc = 0;
    return StaleFileCrc(&crc) && Matches(crc) ? Reuse::kReported : Reuse::kNone;
  }
  const char16_t* StaleFile() const override { return m_uncompressed; }
  int32_t Verify(Unpacked unpacked) override {
    if (!m_expected) return kDownloadOk;
    std::optional<uint32_t> inMemory;
    if (unpacked.inMemory) inMemory = BufferCrc32(0, unpacked.bytes.get(), unpacked.size);
    return CompareCrc(inMemory, m_uncompressed, [this](uint32_t crc) { return Matches(crc); });
  }

 private:
  bool Matches(uint32_t crc) const { return ItemCrcText(crc) == m_expected; }
};

// The CRC-32 of the compressed file as eight hexadecimal digits, compared without regard to
// case; null or empty expected: no check. A compressed file already there and correct is
// unpacked without a transfer, which ends the operation at once.
class RContainerCrcCheck : public RDownloadCheck {
 public:
  RContainerCrcCheck(const char16_t* compressedPath, const char16_t* uncompressedPath,
                     const char16_t* expected)
      : RDownloadCheck("DownloadFileAndDecompressCrc2", compressedPath, uncompressedPath,
                       expected) {}

  Reuse ReuseExisting(std::optional<uint64_t> exactSize) override {
    if (!Checks()) return Reuse::kNone;
    uint32_t crc = 0;
    return StaleFileCrc(&crc) && Matches(crc) &&
                   DecompressFile(m_uncompressed, m_compressed, 0, exactSize)
               ? Reuse::kSilent
               : Reuse::kNone;
  }
  const char16_t* StaleFile() const override { return m_compressed; }
  void SeeContainer(const std::string& body) override {
    if (Checks()) m_packedCrc = BufferCrc32(0, body.data(), body.size());
  }
  int32_t Verify(Unpacked unpacked) override {
    if (!Checks()) return kDownloadOk;
    std::optional<uint32_t> inMemory;
    if (unpacked.inMemory) inMemory = m_packedCrc;
    return CompareCrc(inMemory, m_compressed, [this](uint32_t crc) { return Matches(crc); });
  }

 private:
  bool Checks() const { return m_expected && *m_expected; }
  bool Matches(uint32_t crc) const { return win::EqualsNoCase(ContainerCrcText(crc), m_expected); }

  uint32_t m_packedCrc = 0;  // of the container seen in memory
};

// The unpacked size limits require, if any. A negative required size fits no output: the
// unpacking fails.
std::optional<uint64_t> RequiredUnpackedSize(const RDownloadLimits& limits) {
  if (!limits.checkSize) return std::nullopt;
  return limits.unpackedSize < 0 ? UINT64_MAX : static_cast<uint64_t>(limits.unpackedSize);
}

// Unpacks the downloaded container into the uncompressed file: from *body when the whole
// body was kept (then released), else from the compressed file. 1 when the whole output was
// written, else 0.
int32_t UnpackContainerOf(const RDownloadCheck& check, std::string* body, bool bodyKept,
                          std::optional<uint64_t> exactSize, RDownloadCheck::Unpacked* unpacked) {
  unpacked->inMemory = bodyKept;
  if (bodyKept)
    return UnpackDownloaded(body, check.Uncompressed(), exactSize, &unpacked->bytes,
                            &unpacked->size);
  return DecompressFile(check.Uncompressed(), check.Compressed(), 0, exactSize);
}

// The closing lines: a failed operation leaves neither file behind.
void EndDownload(const RDownloadCheck& check, const char16_t* url, int32_t result,
                 win::DWORD start) {
  int elapsed = static_cast<int>(win::GetTickCount() - start);
  const char* name = check.Name();
  if (result != kDownloadOk) {
    win::DeleteFileW(check.Compressed());
    win::DeleteFileW(check.Uncompressed());
    LogWriter().Write("%s DelComFile:%ws DelUnComFile:%ws", name, check.Compressed(),
                      check.Uncompressed());
    LogWriter().Write("%s return:%d, cost time:%d, url:%ws, srcpath:%ws, path:%ws", name, result,
                      elapsed, url, check.Compressed(), check.Uncompressed());
  } else {
    LogWriter().Write("%s return:%d, cost time:%d, url:%ws, path:%ws", name, result, elapsed, url,
                      FileNameOf(check.Uncompressed()));
  }
}

}  // namespace

int32_t RDownloadHelper::DownloadFileAndDecompress(const char16_t* url,
                                                   const char16_t* compressedPath,
                                                   const char16_t* uncompressedPath,
                                                   const char16_t* md5, win::HANDLE cancelEvent,
                                                   const RDownloadLimits& limits) {
  RMd5Check check(compressedPath, uncompressedPath, md5);
  return DownloadAndUnpack(check, url, cancelEvent, limits);
}

int32_t RDownloadHelper::DownloadFileAndDecompressCrc(const char16_t* url,
                                                      const char16_t* compressedPath,
                                                      const char16_t* uncompressedPath,
                                                      const char16_t* crc, win::HANDLE cancelEvent,
                                                      const RDownloadLimits& limits) {
  RItemCrcCheck check(compressedPath, uncompressedPath, crc);
  return DownloadAndUnpack(check, url, cancelEvent, limits);
}

int32_t RDownloadHelper::DownloadFileAndDecompressCrc2(const char16_t* url,
                                                       const char16_t* compressedPath,
                                                       const char16_t* uncompressedPath,
                                                       const char16_t* crc, win::HANDLE cancelEvent,
                                                       const RDownloadLimits& limits) {
  RContainerCrcCheck check(compressedPath, uncompressedPath, crc);
  return DownloadAndUnpack(check, url, cancelEvent, limits);
}

int32_t RDownloadHelper::DownloadAndUnpack(RDownloadCheck& check, const char16_t* url,
                                           win::HANDLE cancelEvent, const RDownloadLimits& limits) {
  url = OrEmpty(url);
  LogWriter().Write(
      "RDownloadHelper::%s Begin! szUrl:%ws, szCompressedFile:%ws, szUncompressedFile:%ws, "
      "szMd5:%ws",
      check.Name(), url, FileNameOf(check.Compressed()), FileNameOf(check.Uncompressed()),
      OrEmpty(check.Expected()));
  win::DWORD start = win::GetTickCount();
  std::optional<uint64_t> exactSize = RequiredUnpackedSize(limits);

  int32_t result = kDownloadFailed;
  switch (check.ReuseExisting(exactSize)) {
    case RDownloadCheck::Reuse::kSilent:
      return kDownloadOk;
    case RDownloadCheck::Reuse::kReported:
      result = kDownloadOk;
      break;
    case RDownloadCheck::Reuse::kNone: {
      // What the compressed file holds between attempts: an attempt that ends early may leave
      // the start of the container for the next one to continue.
      // An exception (memory running out) fails the operation as a failed attempt does:
      // neither file is left behind.
      RPartialContainer partial;
      try {
        for (int attempt = 0; attempt < m_attempts; ++attempt) {
          if (IsSignalled(cancelEvent)) {
            result = kDownloadCancelled;
            break;
          }
          result = Attempt(check, url, cancelEvent, limits, exactSize, &partial);
          if (result == kDownloadOk || result == kDownloadCancelled) break;
        }
      } catch (...) {
        win::DeleteFileW(check.Compressed());
        win::DeleteFileW(check.Uncompressed());
        throw;
      }
      break;
    }
  }
  EndDownload(check, url, result, start);
  return result;
}

int32_t RDownloadHelper::Attempt(RDownloadCheck& check, const char16_t* url,
                                 win::HANDLE cancelEvent, const RDownloadLimits& limits,
                                 std::optional<uint64_t> exactSize, RPartialContainer* partial) {
  // A container the attempt before left to continue is kept; so are the bytes of it kept in
  // memory.
  const bool keepsPartial = partial->Resumable() && check.StaleFile() == check.Compressed();
  if (!check.TakeStaleMissing() && !keepsPartial) win::DeleteFileW(check.StaleFile());
  if (!partial->Resumable()) {
    std::string().swap(partial->body);
    partial->bodyKept = true;
  }
  // The container is unpacked and checked from the bytes just written to its file, which are
  // kept for that, rather than read back; only when they could not all be kept is the file
  // read.
  //
  // A transfer that ends early but leaves the container longer than it has been in this
  // attempt (by kLeastResumeStep at least) is continued within the attempt; one whose answer
  // could not continue the container is followed at once by a transfer from its start. Every
  // continuation brings the container further, so an attempt ends.
  uint64_t reach = partial->size;
  for (;;) {
    if (Transfer(url, check.Compressed(), cancelEvent, limits.maxBody,
                 partial->bodyKept ? &partial->body : nullptr, &partial->bodyKept, partial) == 0)
      break;
    const bool again = partial->TakeRestart() ||
                       (partial->Resumable() && partial->size >= reach + kLeastResumeStep);
    if (!again) return kDownloadFailed;
    reach = std::max(reach, partial->size);
    if (IsSignalled(cancelEvent)) return kDownloadCancelled;
  }
  std::string& body = partial->body;
  const bool bodyKept = partial->bodyKept;
  if (bodyKept) check.SeeContainer(body);
  RDownloadCheck::Unpacked unpacked;
  if (!UnpackContainerOf(check, &body, bodyKept, exactSize, &unpacked)) {
    LogWriter().Write("Decompress return:%d, path:%ws", 0, check.Uncompressed());
    return kDownloadUnpackFailed;
  }
  return check.Verify(std::move(unpacked));
}
