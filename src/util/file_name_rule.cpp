#include "util/file_name_rule.h"

#include "win/dos_names.h"

const char* BrokenNameRule(std::u16string_view name) {
  for (char16_t c : name) {
    if (c < 0x20) return "holds a control character";
  }
  if (name.find(u':') != std::u16string_view::npos) return "names a stream (':')";
  if (name.find_first_of(u"<>\"/\\|?*") != std::u16string_view::npos)
    return "holds a character Windows reserves (< > : \" / \\ | ? *)";
  if (!name.empty() && (name.back() == u'.' || name.back() == u' '))
    return "ends in a dot or a space, which Windows drops";
  if (win::DosDeviceOf(name) != win::DosDevice::kNone)
    return "is a device name (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, any extension)";
  return nullptr;
}

const char* BrokenPathRule(std::u16string_view path, std::u16string_view* name) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view part = path.substr(start, end - start);
    if (!part.empty() && part != u"." && part != u"..") {
      if (const char* rule = BrokenNameRule(part)) {
        *name = part;
        return rule;
      }
    }
    start = end + 1;
  }
  return nullptr;
}
