#include "version_answer.h"

#include <zlib.h>

#include "common/number.h"
#include "formats/checksum.h"
#include "win/codepage.h"
#include "win/text.h"

namespace rpublish {

namespace {

constexpr size_t kAnswerHeaderSize = 18;
constexpr const char* kChannels[] = {"rmobile", "index_apk"};

bool IsFraction(const std::string& text) {
  double value = 0;
  return rtool::ParseFraction(text, &value);
}

int SwitchFor(int value, const std::string& fraction) {
  return value >= 0 ? value : (fraction != "1" ? 1 : 0);
}

std::string Narrow(const std::u16string& text) {
  if (text.empty()) return std::string();
  int n = win::WideCharToMultiByte(win::CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0)
    win::WideCharToMultiByte(win::CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(),
                             n, nullptr, nullptr);
  return out;
}

void PutLe32(std::string* bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}

}  // namespace

int Rollout::ProgramSwitch() const { return SwitchFor(switchProgram, program); }
int Rollout::PackageSwitch() const { return SwitchFor(switchPackage, package); }

bool ApplyRolloutOptions(const rtool::VerbArgs& args, Rollout* rollout) {
  for (const char* name : {"--rollout-program", "--rollout-package"}) {
    for (const auto& values : args.All(name)) {
      if (!IsFraction(values[0])) {
        rtool::UsageError(values[0],
                          std::string(name) + " takes a decimal number from 0 to 1, such as 0.25");
        return false;
      }
      (name == std::string_view("--rollout-program") ? rollout->program : rollout->package) =
          values[0];
    }
  }
  for (const char* name : {"--switch-program", "--switch-package"}) {
    for (const auto& values : args.All(name)) {
      if (values[0] != "0" && values[0] != "1") {
        rtool::UsageError(values[0], std::string(name) + " takes 0 or 1");
        return false;
      }
      (name == std::string_view("--switch-program") ? rollout->switchProgram
                                                    : rollout->switchPackage) = values[0][0] - '0';
    }
  }
  return true;
}

const char* RolloutHelp() {
  return "  --rollout-program F  fraction of machines that fetch the program-files index, a\n"
         "                       decimal such as 0.25 (default 1: all of them)\n"
         "  --rollout-package F  the same for the package index\n"
         "  --switch-program S   1: the fraction decides; 0: every machine fetches (default: 1\n"
         "                       when a fraction other than 1 is given, else 0)\n"
         "  --switch-package S   the same for the package index\n";
}

Rollout StoredRollout(const IniFile& info) {
  Rollout rollout;
  const std::string r = win::Utf16ToUtf8(info.GetString(u"common", u"r", u""));
  const std::string fr = win::Utf16ToUtf8(info.GetString(u"common", u"fr", u""));
  if (IsFraction(r)) rollout.program = r;
  if (IsFraction(fr)) rollout.package = fr;
  const int32_t s = info.GetInt(u"common", u"s", -1);
  const int32_t p = info.GetInt(u"common", u"p", -1);
  rollout.switchProgram = s == 0 || s == 1 ? s : -1;
  rollout.switchPackage = p == 0 || p == 1 ? p : -1;
  return rollout;
}

void StoreRollout(const Rollout& rollout, IniFile* info) {
  info->SetValue(u"common", u"s", win::Utf8ToUtf16(std::to_string(rollout.ProgramSwitch())));
  info->SetValue(u"common", u"r", win::Utf8ToUtf16(rollout.program));
  info->SetValue(u"common", u"p", win::Utf8ToUtf16(std::to_string(rollout.PackageSwitch())));
  info->SetValue(u"common", u"fr", win::Utf8ToUtf16(rollout.package));
}

std::string AnswerText(const Rollout& rollout, const IniFile* info) {
  std::string text =
      "[common]\r\ns=" + std::to_string(rollout.ProgramSwitch()) + "\r\nr=" + rollout.program +
      "\r\np=" + std::to_string(rollout.PackageSwitch()) + "\r\nfr=" + rollout.package + "\r\n";
  if (info == nullptr) return text;
  for (const char* channel : kChannels) {
    const std::u16string section = win::Utf8ToUtf16(channel);
    const std::u16string v = info->GetString(section, u"v", u"");
    const std::u16string c = info->GetString(section, u"c", u"");
    if (v.empty() || c.empty()) continue;
    text += std::string("[") + channel + "]\r\nv=" + Narrow(v) + "\r\nc=" + Narrow(c) + "\r\n";
  }
  return text;
}

std::string FrameAnswer(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string answer(kAnswerHeaderSize + size, '\0');
  compress2(reinterpret_cast<Bytef*>(&answer[kAnswerHeaderSize]), &size,
            reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9);
  answer.resize(kAnswerHeaderSize + size);
  answer[0] = 2;
  const size_t length = answer.size() < 0xffff ? answer.size() : 0xffff;
  answer[1] = static_cast<char>(length & 0xff);
  answer[2] = static_cast<char>(length >> 8);
  PutLe32(&answer, 3, Crc32Update(0, answer.data() + 8, answer.size() - 8));
  return answer;
}

}  // namespace rpublish
