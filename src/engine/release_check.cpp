#include "engine/release_check.h"

#include <atomic>

#include "formats/ini_file.h"
#include "log/log_writer.h"
#include "net/download_helper.h"
#include "util/decimal_text.h"
#include "util/sys_util.h"
#include "win/file.h"
#include "win/holder.h"

namespace {

int64_t SystemClock() { return UtcSecondsNow(); }

std::atomic<RReleaseCheck::Clock> g_clock{&SystemClock};

// A whole non-negative decimal number; false for anything else (signs, spaces, overflow).
bool ParseSeconds(const std::u16string& text, int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  int64_t n = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    n = n * 10 + (c - u'0');
  }
  *value = n;
  return true;
}

// The signature file's bytes when it holds exactly a signature; false otherwise, with *size
// its size (or -1 when it cannot be read).
bool ReadSignature(const std::u16string& path, uint8_t signature[kReleaseSignatureSize],
                   int64_t* size) {
  *size = -1;
  win::ScopedHandle file(win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ,
                                          nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL,
                                          nullptr));
  win::LARGE_INTEGER bytes{};
  if (!file.Valid() || !win::GetFileSizeEx(file.Get(), &bytes)) return false;
  *size = bytes.QuadPart;
  if (bytes.QuadPart != static_cast<int64_t>(kReleaseSignatureSize)) return false;
  win::DWORD got = 0;
  return win::ReadFile(file.Get(), signature, kReleaseSignatureSize, &got, nullptr) &&
         got == kReleaseSignatureSize;
}

}  // namespace

void RReleaseCheck::SetClockForTest(Clock clock) { g_clock = clock ? clock : &SystemClock; }

int64_t RReleaseCheck::Now() { return g_clock.load()(); }

void RReleaseCheck::Discard(const std::u16string& first, const std::u16string& second) {
  win::DeleteFileW(first.c_str());
  win::DeleteFileW(second.c_str());
}

bool RReleaseCheck::CheckTopIndex(RDownloadHelper& helper, const std::u16string& url,
                                  const std::u16string& container, win::HANDLE cancelEvent) const {
  if (!m_checks) return true;
  const std::u16string sigUrl = url + kSignatureSuffix;
  const std::u16string sigPath = container + kSignatureSuffix;
  win::DeleteFileW(sigPath.c_str());
  const int32_t fetched = helper.DownloadFile(sigUrl.c_str(), sigPath.c_str(), cancelEvent);
  uint8_t signature[kReleaseSignatureSize];
  int64_t size = -1;
  const bool read = fetched == 0 && ReadSignature(sigPath, signature, &size);
  win::DeleteFileW(sigPath.c_str());
  if (!read) {
    if (fetched != 0) {
      LogWriter().Write("RReleaseCheck signature: '%ws' could not be fetched (%d), index refused",
                        sigUrl.c_str(), fetched);
    } else {
      LogWriter().Write("RReleaseCheck signature: '%ws' is %lld bytes, not %d, index refused",
                        sigUrl.c_str(), static_cast<long long>(size),
                        static_cast<int32_t>(kReleaseSignatureSize));
    }
    return false;
  }
  uint8_t digest[kSha256Size];
  if (!FileSha256(container.c_str(), digest)) {
    LogWriter().Write("RReleaseCheck signature: '%ws' cannot be read, index refused",
                      container.c_str());
    return false;
  }
  for (const RReleaseKey& key : m_keys) {
    if (VerifyReleaseDigest(key, digest, signature, sizeof signature)) return true;
  }
  LogWriter().Write(
      "RReleaseCheck signature: '%ws' is not signed by any of the %u keys, index refused",
      url.c_str(), static_cast<uint32_t>(m_keys.size()));
  return false;
}

bool RReleaseCheck::CheckExpires(const IniFile& top, const std::u16string& path) const {
  if (!m_checks) return true;
  const char16_t* value = top.GetString(u"info", kExpiresKey, nullptr);
  if (!value) return true;
  int64_t expires = 0;
  if (!ParseSeconds(value, &expires)) {
    LogWriter().Write("RReleaseCheck expires: '%ws' of '%ws' is no time, index refused", value,
                      path.c_str());
    return false;
  }
  const int64_t now = Now();
  if (now <= expires) return true;
  LogWriter().Write("RReleaseCheck expires: '%ws' expired at %lld (now %lld), index refused",
                    path.c_str(), static_cast<long long>(expires), static_cast<long long>(now));
  return false;
}

bool RReleaseCheck::CheckSubIndex(const IniFile& parent, int32_t entry,
                                  const std::u16string& path) const {
  if (!m_checks) return true;
  const std::u16string expected = parent.GetString(u"info", u"h" + DecimalText(entry), u"");
  return CheckHash(expected, path, "sub-index", path);
}

bool RReleaseCheck::CheckItem(const IndexItem& item, const std::u16string& path) const {
  if (!m_checks) return true;
  return CheckHash(item.sha256, path, "item", item.fileName);
}

bool RReleaseCheck::CheckHash(const std::u16string& expected, const std::u16string& path,
                              const char* what, const std::u16string& name) {
  if (expected.empty()) {
    LogWriter().Write("RReleaseCheck SHA-256: %s '%ws' has none in its index, refused", what,
                      name.c_str());
    return false;
  }
  std::u16string actual;
  if (!FileSha256Text(path.c_str(), &actual)) {
    LogWriter().Write("RReleaseCheck SHA-256: %s '%ws' cannot be read, refused", what,
                      path.c_str());
    return false;
  }
  if (actual == expected) return true;
  LogWriter().Write("RReleaseCheck SHA-256: %s '%ws' is %ws, its index says %ws, refused", what,
                    name.c_str(), actual.c_str(), expected.c_str());
  return false;
}
