// Fuzzes the version answer from the bytes a server sends to the decisions and index facts the
// update takes from it, as RVrsInfo::VerRequest and GetIndexInfo do: the check, the inflate,
// the text up to its first zero byte in the ANSI code page, the INI parse, the switches and the
// roll-out draws. The first input byte chooses what the rest is (its value modulo 3):
//   0  the whole answer as received;
//   1  a zlib stream, sent behind a header with a matching CRC-32;
//   2  the answer's text, compressed and sent behind such a header,
// so that most inputs pass the checks a fuzzer could not satisfy by mutation alone.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "formats/checksum.h"
#include "formats/ini_file.h"
#include "fuzz_support.h"
#include "net/curl_util.h"
#include "update/vrs_info.h"

namespace {

// The answer around a zlib stream: 02, its length, the CRC-32 of everything from offset 8 on,
// a zero flag byte, ten zero bytes, the stream.
std::string Answer(const uint8_t* stream, size_t size) {
  std::string answer(kVrsAnswerHeaderSize, '\0');
  answer.append(reinterpret_cast<const char*>(stream), size);
  answer[0] = 2;
  answer[1] = static_cast<char>(answer.size());
  answer[2] = static_cast<char>(answer.size() >> 8);
  uint32_t crc = Crc32Update(0, answer.data() + 8, answer.size() - 8);
  for (int i = 0; i < 4; ++i) answer[3 + i] = static_cast<char>(crc >> (8 * i));
  return answer;
}

std::string Compressed(const uint8_t* text, size_t size) {
  std::string out(compressBound(static_cast<uLong>(size)), '\0');
  uLongf made = static_cast<uLongf>(out.size());
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &made, text, static_cast<uLong>(size), 1) !=
      Z_OK)
    std::abort();
  out.resize(made);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rcfuzz::InputPath();  // a machine of its own for the code page
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string answer;
  switch (data[0] % 3) {
    case 0:
      answer.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
      break;
    case 1:
      answer = Answer(data + 1, size - 1);
      break;
    default: {
      std::string stream = Compressed(data + 1, size - 1);
      answer = Answer(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    }
  }
  if (!CheckVrsAnswer(answer)) {
    if (data[0] % 3 != 0) std::abort();  // a header made here always matches
    return 0;
  }
  std::string text = "unchanged";
  if (!InflateVrsAnswer(answer, &text)) {
    if (!text.empty() || data[0] % 3 == 2) std::abort();
    return 0;
  }
  if (data[0] % 3 == 2 &&
      text != std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1))
    std::abort();  // the text comes back as it was compressed
  text.resize(std::strlen(text.c_str()));
  const std::u16string info = AnsiToWide(text);

  IniFile ini;
  if (!ini.Parse(info)) return 0;
  ini.GetInt(u"common", u"s", 0);
  ini.GetInt(u"common", u"p", 0);
  for (const char16_t* key : {u"r", u"fr"}) {
    const std::u16string fraction = ini.GetString(u"common", key, u"");
    for (unsigned int seed : {0u, 1u, 0x7FFFu, 0xFFFFFFFFu}) {
      bool drawn = RolloutDraw(fraction, seed);
      if (!drawn && fraction == u"1") std::abort();  // a whole share always takes part
    }
  }
  for (const char16_t* channel : {u"rmobile", u"index", u"rmobile_apk", u"index_apk"}) {
    ini.GetString(channel, u"v", u"");
    ini.GetString(channel, u"c", u"");
  }
  return 0;
}
