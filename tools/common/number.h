// Strict parsing of the numbers tools take on their command lines: the whole text is the number
// or it is refused (no blanks, no trailing text, no overflow), so "abc" is never 0.
#pragma once

#include <cstdint>
#include <string_view>

namespace rtool {

// A decimal integer in [min, max]: an optional '-', then one or more digits. True with *out
// set; false (with *out untouched) for anything else, a '+' and out-of-range values included.
bool ParseInteger(std::string_view text, int64_t min, int64_t max, int64_t* out);

// An unsigned integer up to max, in decimal or, after "0x" or "0X", in hexadecimal (one or more
// hex digits). False (with *out untouched) for anything else, a sign included.
bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t* out);

// A fraction in [0, 1]: digits with an optional '.' and more digits ("0", "1", "0.25", ".5",
// "1.000"). False (with *out untouched) for anything else: signs, exponents, "inf", "nan",
// values above 1, an empty text or a lone '.'.
bool ParseFraction(std::string_view text, double* out);

}  // namespace rtool
