#include "common/number.h"

#include <charconv>
#include <string>

namespace rtool {

namespace {

bool AllDigits(std::string_view text, bool hex) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !(hex && letter)) return false;
  }
  return true;
}

}  // namespace

bool ParseInteger(std::string_view text, int64_t min, int64_t max, int64_t* out) {
  const std::string_view digits = text.substr(!text.empty() && text[0] == '-' ? 1 : 0);
  if (!AllDigits(digits, false)) return false;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return false;
  *out = value;
  return true;
}

bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t* out) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = hex ? text.substr(2) : text;
  if (!AllDigits(digits, hex)) return false;
  uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  if (error != std::errc() || end != digits.data() + digits.size() || value > max) return false;
  *out = value;
  return true;
}

bool ParseFraction(std::string_view text, double* out) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view part =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() && part.empty()) return false;
  if ((!whole.empty() && !AllDigits(whole, false)) || (!part.empty() && !AllDigits(part, false)))
    return false;
  // Only digits and one '.' are left; from_chars reads them the same in every locale.
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 1.0) return false;
  *out = value;
  return true;
}

}  // namespace rtool
