// The decimal digits of a number as UTF-16 text ("-12" for -12): the numbered names of
// "uplive.svr" ("Server0", "Channel1"), version parts and the numbers of progress texts.
#pragma once

#include <cstdint>
#include <string>

inline std::u16string DecimalText(int32_t number) {
  const std::string digits = std::to_string(number);
  return std::u16string(digits.begin(), digits.end());
}
