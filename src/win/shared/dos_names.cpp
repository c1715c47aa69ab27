// The device names: the same text rule for both backends.
#include "win/dos_names.h"

namespace win {

namespace {

char16_t AsciiUpper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

bool IsPortDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || c == u'\u00b9' || c == u'\u00b2' || c == u'\u00b3';
}

}  // namespace

DosDevice DosDeviceOf(std::u16string_view name) {
  std::u16string_view base = name.substr(0, name.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  if (base.size() != 3 && base.size() != 4) return DosDevice::kNone;
  char16_t upper[3];
  for (size_t i = 0; i < 3; ++i) upper[i] = AsciiUpper(base[i]);
  const std::u16string_view stem(upper, 3);
  if (base.size() == 4) {
    return (stem == u"COM" || stem == u"LPT") && IsPortDigit(base[3]) ? DosDevice::kOther
                                                                      : DosDevice::kNone;
  }
  if (stem == u"NUL") return DosDevice::kNul;
  return stem == u"CON" || stem == u"PRN" || stem == u"AUX" ? DosDevice::kOther : DosDevice::kNone;
}

}  // namespace win
