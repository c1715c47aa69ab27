// The download helper: how the update engine fetches every file it needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "formats/container.h"
#include "net/curl_util.h"
#include "win/base.h"

// Results of the combined downloads.
constexpr int32_t kDownloadOk = 0;
constexpr int32_t kDownloadCancelled = -1;     // the cancel event was signalled before an attempt
constexpr int32_t kDownloadCrcMismatch = -2;   // CRC-32 variants
constexpr int32_t kDownloadCrcFailed = -3;     // CRC-32 could not be computed
constexpr int32_t kDownloadFailed = -4;        // the transfer failed
constexpr int32_t kDownloadUnpackFailed = -5;  // the container could not be unpacked
constexpr int32_t kDownloadMd5Mismatch = -6;
constexpr int32_t kDownloadMd5Failed = -7;  // MD5 could not be computed

// What one download may bring. A body longer than maxBody fails the transfer with
// CURLE_FILESIZE_EXCEEDED, announced or not, so neither the file nor the copy kept in memory
// grows past it. With checkSize, the container must unpack to exactly unpackedSize bytes (a
// negative size never fits); anything else fails the unpacking.
struct RDownloadLimits {
  uint64_t maxBody = kMaxContainerSize;
  bool checkSize = false;
  int64_t unpackedSize = 0;
};

// The body bound of a container an index declares to have declaredSize bytes: that size and
// a sixteenth of it plus 64 KiB, at most kMaxContainerSize; kMaxContainerSize when the index
// declares none (0 or less).
uint64_t DeclaredBodyLimit(int64_t declaredSize);

class RDownloadCheck;      // one verification mode of the combined downloads
struct RPartialContainer;  // what a combined download's file holds between its transfers
class RUpdateProxySettings;

// Attempts of a combined operation unless the helper is told otherwise.
inline constexpr int kDefaultDownloadAttempts = 3;

// Downloads through libcurl with the update proxy, a fixed set of request headers and an
// optional cancel event (not owned). The combined operations add attempts (three unless set), the
// unpacking of the compressed download, its verification, the reuse of a file already present
// and correct, and clean-up: after a failed combined operation neither file is left behind.
//
// An attempt that loses its connection part-way keeps what it received when the answer carried
// a validator (an entity tag, or a strong Last-Modified date): the next transfer asks for the
// rest with a range request under If-Range, and a connection that drops while each transfer
// brings the container further does not use up an attempt. An answer that cannot continue the
// file (a whole body, another start, another version, 416) starts it again; the whole is
// verified as a download in one piece is.
//
// The transfers of one helper share an easy handle, made at the first and reset before each
// later one; each transfer still has a connection of its own, closed when it ends, and resolves
// its host anew.
//
// Everything runs on the calling thread; only the cancel event is shared with the thread that
// cancels. Cancellation is seen before each attempt and each transfer and, during a transfer,
// at the next block or progress report (also while no data arrives). A transfer that moves too
// little for too long (RSlowTransferRule) fails like a dropped connection.
class RDownloadHelper {
 public:
  RDownloadHelper();
  ~RDownloadHelper();
  RDownloadHelper(const RDownloadHelper&) = delete;
  RDownloadHelper& operator=(const RDownloadHelper&) = delete;

  // Downloads url into path, following redirects (http and https only), the body bounded by
  // kMaxContainerSize. 0 on success, else libcurl's code (2 when no transfer handle could be
  // made), the file then deleted. The HTTP status is not examined: whatever body the server
  // sends is the file.
  int32_t DownloadFile(const char16_t* url, const char16_t* path, win::HANDLE cancelEvent);

  // Downloads the container into compressedPath, unpacks it into uncompressedPath and checks
  // the unpacked file's MD5 text (of the file and its name) against md5, without regard to
  // case; null md5: no check. An unpacked file already present with that MD5 is kept without a
  // transfer. Each attempt is held to limits (a body past them is a failed download, an
  // unpacked size other than the one required a failed unpacking). 0 or a kDownload... code.
  int32_t DownloadFileAndDecompress(const char16_t* url, const char16_t* compressedPath,
                                    const char16_t* uncompressedPath, const char16_t* md5,
                                    win::HANDLE cancelEvent,
                                    const RDownloadLimits& limits = RDownloadLimits());
  // As above, checking the CRC-32 of the unpacked file as unsigned decimal, compared exactly.
  int32_t DownloadFileAndDecompressCrc(const char16_t* url, const char16_t* compressedPath,
                                       const char16_t* uncompressedPath, const char16_t* crc,
                                       win::HANDLE cancelEvent,
                                       const RDownloadLimits& limits = RDownloadLimits());
  // As above, checking the CRC-32 of the compressed file as eight hexadecimal digits, without
  // regard to case; an empty or null crc: no check. A compressed file already present with
  // that CRC is unpacked without a transfer.
  int32_t DownloadFileAndDecompressCrc2(const char16_t* url, const char16_t* compressedPath,
                                        const char16_t* uncompressedPath, const char16_t* crc,
                                        win::HANDLE cancelEvent,
                                        const RDownloadLimits& limits = RDownloadLimits());

  // The update proxy of every transfer (not owned; it must outlive the helper's use): a run's
  // settings read it once. Without one each transfer loads it (RUpdateProxySettings::Load).
  void SetProxy(const RUpdateProxySettings* proxy) { m_proxy = proxy; }

  // The attempts of each combined operation (at least 1); kDefaultDownloadAttempts unless set.
  void SetAttempts(int attempts) { m_attempts = attempts < 1 ? 1 : attempts; }
  // The rule of every transfer for one that moves too little (the two setters below in one).
  void SetSlowTransferRule(const RSlowTransferRule& rule) { m_slow = rule; }

  // How long a transfer may move nothing before it fails (0: for ever); a minute unless set.
  void SetStallTimeout(uint32_t ms) { m_slow.stallMs = ms; }
  // The fewest bytes a transfer must move in each window of windowMs (0: no such rule);
  // kDefaultWindowMinBytes a minute unless set.
  void SetMinimumRate(uint32_t bytes, uint32_t windowMs) {
    m_slow.minBytes = bytes;
    m_slow.windowMs = windowMs;
  }

 private:
  // DownloadFile with a body bound; with body, every byte written to the file is also kept
  // there, *bodyKept telling whether all of them could be (false when memory ran short). With
  // partial, a container an earlier transfer left is continued when it can be, the bound
  // counting its bytes too, and what the file holds afterwards is noted there: a transfer that
  // ends early may then leave its file for the next one.
  int32_t Transfer(const char16_t* url, const char16_t* path, win::HANDLE cancelEvent,
                   uint64_t maxBody, std::string* body, bool* bodyKept, RPartialContainer* partial);
  // A combined operation: the reuse of files already present, else up to m_attempts attempts,
  // then the closing log lines and clean-up; check is the operation's mode.
  int32_t DownloadAndUnpack(RDownloadCheck& check, const char16_t* url, win::HANDLE cancelEvent,
                            const RDownloadLimits& limits);
  // One attempt: the container downloaded (continuing what partial holds, and through
  // dropped connections while each one brings it further), unpacked and verified by check;
  // its result.
  int32_t Attempt(RDownloadCheck& check, const char16_t* url, win::HANDLE cancelEvent,
                  const RDownloadLimits& limits, std::optional<uint64_t> exactSize,
                  RPartialContainer* partial);

  // The easy handle of the next transfer: made at the first, reset for each later one.
  // Null when none could be made.
  CURL* TransferHandle();

  RSlowTransferRule m_slow;
  int m_attempts = kDefaultDownloadAttempts;
  const RUpdateProxySettings* m_proxy = nullptr;
  std::unique_ptr<RCurlEasy> m_easy;
};
