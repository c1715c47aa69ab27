// RReleaseCheck: what a channel that holds publisher keys requires of what it fetches before
// it uses it. The top index container must carry a detached signature ("<name>.dat.sig" beside
// it: raw r || s over the container's bytes) by one of the keys; its "info" section may hold
// "expires" (UTC seconds), past which the index is refused; each sub-index's unpacked text must
// have the SHA-256 that its parent's "h<i>" gives beside "m<i>"; each unpacked item the SHA-256
// of its "H". A missing signature, hash or key is a failure, never a pass. Without keys the
// check is inactive and every call passes, so a client without keys works as before.
//
// Every refusal is logged with the check that failed and the file it failed for, and the
// refused file (and its container) is deleted, so nothing unverified stays in the download
// folder. A plain value owned by its channel; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/index_item.h"
#include "formats/release_crypto.h"
#include "win/base.h"

class IniFile;
class RDownloadHelper;

// The key of the top index's "info" section that bounds its use in time.
inline constexpr const char16_t* kExpiresKey = u"expires";
// The signature of a top index: its container's URL and path with this suffix.
inline constexpr const char16_t* kSignatureSuffix = u".sig";

class RReleaseCheck {
 public:
  // Inactive: checks nothing.
  RReleaseCheck() = default;
  // Active when checks is true: only what one of keys signed passes (none, when keys is empty).
  RReleaseCheck(bool checks, std::vector<RReleaseKey> keys)
      : m_checks(checks), m_keys(std::move(keys)) {}

  bool Active() const { return m_checks; }
  size_t KeyCount() const { return m_keys.size(); }

  // Fetches url + ".sig" into container + ".sig" with helper and checks it against the bytes of
  // the container at container (the top index as served). True when inactive or when the
  // signature verifies under one of the keys; false (logged; the signature file deleted, the
  // container and text left to the caller) otherwise. The signature file is deleted after use.
  bool CheckTopIndex(RDownloadHelper& helper, const std::u16string& url,
                     const std::u16string& container, win::HANDLE cancelEvent) const;
  // True when inactive, or when the top index text has no "expires" or one not yet past; false
  // (logged) for a past or unreadable one. path names the text for the log line.
  bool CheckExpires(const IniFile& top, const std::u16string& path) const;
  // True when inactive, or when the SHA-256 of the sub-index text at path equals the "h<entry>"
  // of parent's "info" section; false (logged) when it differs, is missing or cannot be read.
  bool CheckSubIndex(const IniFile& parent, int32_t entry, const std::u16string& path) const;
  // True when inactive, or when the SHA-256 of the unpacked item at path equals its "H"; false
  // (logged) when it differs, the item has none, or the file cannot be read.
  bool CheckItem(const IndexItem& item, const std::u16string& path) const;

  // Deletes the files of a refused index level or item (missing ones are no matter).
  static void Discard(const std::u16string& first, const std::u16string& second);

  // The clock "expires" is compared with: UTC seconds since 1970. Tests set another.
  using Clock = int64_t (*)();
  static void SetClockForTest(Clock clock);
  static int64_t Now();

 private:
  // The SHA-256 text of the file at path equal to expected (exactly); what and name for the
  // log line.
  static bool CheckHash(const std::u16string& expected, const std::u16string& path,
                        const char* what, const std::u16string& name);

  bool m_checks = false;
  std::vector<RReleaseKey> m_keys;
};
