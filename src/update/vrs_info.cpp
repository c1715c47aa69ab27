#include "update/vrs_info.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include "engine/server_walk.h"
#include "formats/checksum.h"
#include "formats/ini_file.h"
#include "log/log_writer.h"
#include "net/http_request.h"
#include "net/mem_write.h"
#include "net/proxy_settings.h"
#include "util/ansi_text.h"
#include "win/crt.h"
#include "win/crt_runtime.h"
#include "win/holder.h"
#include "win/sync.h"

namespace {

constexpr size_t kCrcOffset = 3;
constexpr size_t kRequestCrcStart = 7;
constexpr size_t kAnswerFlagOffset = 7;
constexpr size_t kAnswerCrcStart = 8;

void PutLe16(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe32(const char* in) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(in[i]);
  return value;
}

win::DWORD SystemTicks() { return win::GetTickCount(); }

}  // namespace

std::array<uint8_t, kVrsRequestSize> BuildVrsRequest(int32_t tryNo) {
  std::array<uint8_t, kVrsRequestSize> request{};
  request[0] = 2;
  PutLe16(&request[1], kVrsRequestSize);
  PutLe32(&request[7], 8);
  PutLe32(&request[11], static_cast<uint32_t>(tryNo));
  PutLe32(&request[kCrcOffset],
          Crc32Update(0, &request[kRequestCrcStart], kVrsRequestSize - kRequestCrcStart));
  return request;
}

bool CheckVrsAnswer(std::string_view answer) {
  if (answer.size() < kVrsAnswerHeaderSize) return false;
  if (answer[kAnswerFlagOffset] != 0) return false;
  uint32_t crc = Crc32Update(0, answer.data() + kAnswerCrcStart, answer.size() - kAnswerCrcStart);
  return crc == GetLe32(answer.data() + kCrcOffset);
}

bool InflateVrsAnswer(std::string_view answer, std::string* text) {
  text->clear();
  if (answer.size() < kVrsAnswerHeaderSize) return false;
  const auto* source = reinterpret_cast<const Bytef*>(answer.data() + kVrsAnswerHeaderSize);
  const uLong sourceSize = static_cast<uLong>(answer.size() - kVrsAnswerHeaderSize);
  for (size_t capacity = kVrsInflateStart;; capacity *= 2) {
    text->resize(capacity);
    uLongf size = static_cast<uLongf>(capacity);
    int rc = uncompress(reinterpret_cast<Bytef*>(text->data()), &size, source, sourceSize);
    if (rc == Z_OK) {
      text->resize(size);
      return true;
    }
    if (rc != Z_BUF_ERROR || capacity > kVrsInflateLimit) break;
  }
  text->clear();
  text->shrink_to_fit();
  return false;
}

bool RolloutDraw(std::u16string_view fraction, unsigned int seed) {
  std::u16string text(fraction);
  const double value = win::_wtof(text.c_str());
  if (value >= 1.0) return true;

  while (!text.empty() && text.back() == u'0') text.pop_back();
  size_t point = text.find(u'.');
  if (point == std::u16string::npos || point + 1 == text.size()) return false;
  const size_t places = text.size() - point - 1;

  win::srand(seed);
  const int draw = win::rand();
  // A scale beyond the generator's range leaves every draw as it is.
  double scale = 1.0;
  uint64_t remainder = static_cast<uint64_t>(draw);
  if (places < 10) {
    uint64_t integral = 1;
    for (size_t i = 0; i < places; ++i) integral *= 10;
    remainder %= integral;
    scale = static_cast<double>(integral);
  } else {
    for (size_t i = 0; i < places; ++i) scale *= 10.0;
  }
  return static_cast<double>(remainder) <= value * scale;
}

RVrsInfo::RVrsInfo(int32_t tryNo) : RVrsInfo(tryNo, RUpdateSettings::Load()) {}

RVrsInfo::RVrsInfo(int32_t tryNo, const RUpdateSettings& settings)
    : m_tryNo(tryNo),
      m_settings(settings),
      m_timeoutSeconds(settings.VersionTimeoutSeconds()),
      m_tickSource(&SystemTicks) {}

bool RVrsInfo::Attempt(const std::u16string& url, const uint8_t* request, std::string* answer) {
  RMarloProxy proxy(m_settings.Proxy());
  RMemWrite sink(kVrsAnswerLimit);
  // The request object is destroyed through its own Release.
  win::ObjectHolder<RCurlHttpImpl> http(new RCurlHttpImpl);
  http->SetProxy(&proxy);
  http->SetMethod(u"post");
  http->SetPostData(request, static_cast<int32_t>(kVrsRequestSize), 0);
  http->SetWriter(&sink);
  http->SetTimeout(m_timeoutSeconds);
  const RSlowTransferRule& slow = m_settings.SlowTransfers();
  http->SetStallTimeout(slow.stallMs);
  http->SetMinimumRate(slow.minBytes, slow.windowMs);
  int32_t done = http->Perform(url.c_str());
  answer->assign(sink.GetData(), sink.GetLength());
  if (done && CheckVrsAnswer(*answer)) return true;
  if (sink.TooLong()) {
    LogWriter().Write("In RVrsInfo::VerRequest:%ws answer longer than %d bytes", url.c_str(),
                      static_cast<int32_t>(kVrsAnswerLimit));
  }
  LogWriter().Write("In RVrsInfo::VerRequest:%ws code:%d size:%d refused", url.c_str(),
                    http->GetCode(), static_cast<int32_t>(answer->size()));
  answer->clear();
  return false;
}

int32_t RVrsInfo::VerRequest() {
  const std::array<uint8_t, kVrsRequestSize> request = BuildVrsRequest(m_tryNo);
  // The two URLs in turn, nothing to cancel the walk; each ask is one request.
  std::string answer;
  const std::u16string* urls[] = {&m_settings.VersionUrl0(), &m_settings.VersionUrl1()};
  const int32_t received = WalkServers(
      urls, RServerWalk(),
      [&](const std::u16string* url) { return Attempt(*url, request.data(), &answer) ? 0 : -1; },
      [] { return false; });
  if (received != 0) return kVrsFailed;

  std::string text;
  if (!InflateVrsAnswer(answer, &text)) {
    LogWriter().Write("In RVrsInfo::VerRequest:inflate error!");
    return kVrsFailed;
  }
  // The text ends at its first zero byte, as a terminated string would.
  text.resize(std::strlen(text.c_str()));
  m_info = AnsiToWide(text);
  LogWriter().Write("In RVrsInfo::VerRequest: strInfo:%ws", m_info.c_str());

  IniFile ini;
  if (!ini.Parse(m_info)) {
    LogWriter().Write("In RVrsInfo::VerRequest:Parse Info error!");
    m_switch = 1;
    m_draw = 0;
    return kVrsOk;
  }

  m_switch = ini.GetInt(u"common", u"s", 0);
  const std::u16string fraction = ini.GetString(u"common", u"r", u"");
  LogWriter().Write("In RVrsInfo::VerRequest:Common  s:%d r:%ws", m_switch, fraction.c_str());
  m_draw = Draw(fraction) ? 1 : 0;

  m_switchApk = ini.GetInt(u"common", u"p", 0);
  const std::u16string fractionApk = ini.GetString(u"common", u"fr", u"");
  LogWriter().Write("In RVrsInfo::VerRequest:Apk  s:%d r:%ws", m_switchApk, fractionApk.c_str());
  m_drawApk = Draw(fractionApk) ? 1 : 0;
  return kVrsOk;
}

bool RVrsInfo::Draw(std::u16string_view fraction) const {
  return RolloutDraw(fraction, static_cast<unsigned int>(m_tickSource()));
}

int32_t RVrsInfo::NeedUpdate() const { return m_switch != 0 ? m_draw : 1; }

int32_t RVrsInfo::NeedUpdateApk() const { return m_switchApk != 0 ? m_drawApk : 1; }

int32_t RVrsInfo::GetIndexInfo(const char16_t* channel, std::u16string* indexName,
                               std::u16string* crc) {
  IniFile ini;
  if (!ini.Parse(m_info)) return 0;
  const std::u16string_view section =
      channel ? std::u16string_view(channel) : std::u16string_view();
  *indexName = ini.GetString(section, u"v", u"");
  *crc = ini.GetString(section, u"c", u"");
  LogWriter().Write("In RVrsInfo::GetIndexInfo: strIndexName:%ws   strCrc:%ws", indexName->c_str(),
                    crc->c_str());
  return !indexName->empty() && !crc->empty() ? 1 : 0;
}
