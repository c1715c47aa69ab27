// The version-check client: asks the version-check service, before the channels fetch their
// indexes, whether each channel takes part in this update (a staged roll-out drawn on this
// machine against fractions the service sends) and which index name and CRC each channel is to
// expect.
//
// The request is 35 bytes posted to each version-check URL in turn (RUpdateSettings); the
// answer carries a CRC-32 of its body and a zlib stream of INI text in the ANSI code page:
//   [common]  s=<program-files switch> r=<fraction> p=<package switch> fr=<fraction>
//   [<channel name>]  v=<index name> c=<index CRC text>
// A switch of 0 (or a missing one) means the channel always takes part; otherwise it takes part
// when its draw succeeds.
//
// One object serves one check: its owner creates it with the try number, calls VerRequest once
// and then asks the decisions and GetIndexInfo, all on one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/update_settings.h"
#include "win/base.h"

// Results of VerRequest.
constexpr int32_t kVrsOk = 0;
constexpr int32_t kVrsFailed = -1;

constexpr size_t kVrsRequestSize = 35;
// An answer shorter than this has no zlib stream and is refused.
constexpr size_t kVrsAnswerHeaderSize = 18;
// An answer longer than this (4 MiB) is refused as it arrives, and the next URL asked; a real
// one is a few hundred bytes.
constexpr size_t kVrsAnswerLimit = 4194304;
// The inflated answer starts in a buffer of this size, doubling while it does not fit; once a
// buffer larger than kVrsInflateLimit has not been enough, the answer is refused.
constexpr size_t kVrsInflateStart = 1048576;
constexpr size_t kVrsInflateLimit = 52428800;

// The request for a try number: 02, the length 35 (16 bits), the CRC-32 of the 28 bytes that
// follow it, 8, the try number, 20 zero bytes; integers little-endian.
std::array<uint8_t, kVrsRequestSize> BuildVrsRequest(int32_t tryNo);

// True when an answer is at least kVrsAnswerHeaderSize bytes long, the CRC-32 of its bytes from
// offset 8 on equals the 32-bit value at offset 3, and its byte at offset 7 is 0.
bool CheckVrsAnswer(std::string_view answer);

// Inflates the zlib stream of a checked answer (from offset kVrsAnswerHeaderSize on) into *text.
// False, with *text emptied, on any zlib error or when the text would exceed the growth limit.
bool InflateVrsAnswer(std::string_view answer, std::string* text);

// The roll-out draw on a fraction text, with the runtime's generator seeded by seed. A fraction
// of 1 or more always succeeds. Otherwise the decimal places of the text (trailing zeros not
// counted) give the scale 10^places; without a '.' or places the draw fails; else one draw d
// succeeds when d % scale is not greater than fraction * scale. So "0.5" succeeds for d % 10 in
// 0..5, "0" and "1e-1" never do.
bool RolloutDraw(std::u16string_view fraction, unsigned int seed);

class RVrsInfo {
 public:
  // The source of the draws' seed (the system tick count unless a test replaces it).
  using TickSource = win::DWORD (*)();

  // The version-check URLs and the proxy are the run's settings; without them the machine's,
  // read now.
  explicit RVrsInfo(int32_t tryNo);
  RVrsInfo(int32_t tryNo, const RUpdateSettings& settings);

  // Posts the request to the version-check URLs in turn and takes the first answer that
  // arrives with status 200, within kVrsAnswerLimit bytes, and passes CheckVrsAnswer. Then inflates
  // it, keeps its text and reads the switches and draws from it. Returns kVrsOk when an answer was
  // received and inflated, whether or not its text parses (when it does not, both decisions say
  // no); kVrsFailed when no URL gave a valid answer or the answer does not inflate (the next URL is
  // not tried then).
  int32_t VerRequest();

  // Program-files decision: the program-files draw when its switch is non-zero, else 1.
  int32_t NeedUpdate() const;
  // Package decision: the package draw when its switch is non-zero, else 1.
  int32_t NeedUpdateApk() const;

  // Reads keys "v" and "c" of the channel's section into *indexName and *crc (empty when
  // missing). Returns 1 when both are non-empty, else 0; when the kept text does not parse,
  // 0 with both outputs left as they were.
  int32_t GetIndexInfo(const char16_t* channel, std::u16string* indexName, std::u16string* crc);

  // The inflated answer text (empty before a successful VerRequest).
  const std::u16string& InfoText() const { return m_info; }

  // Test seams: the per-URL time-out in seconds (the settings' VersionTimeoutSeconds unless
  // set) and the seed source of the draws.
  void SetTimeout(int32_t seconds) { m_timeoutSeconds = seconds; }
  void SetTickSource(TickSource source) { m_tickSource = source; }

 private:
  // Posts the request to one URL; true with *answer holding a checked answer.
  bool Attempt(const std::u16string& url, const uint8_t* request, std::string* answer);
  bool Draw(std::u16string_view fraction) const;

  std::u16string m_info;
  int32_t m_switch = 1;
  int32_t m_switchApk = 1;
  int32_t m_draw = 0;
  int32_t m_drawApk = 0;
  int32_t m_tryNo;
  RUpdateSettings m_settings;
  int32_t m_timeoutSeconds;
  TickSource m_tickSource;
};
