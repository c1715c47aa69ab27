#include "log/log_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

#include "win/crt_runtime.h"

namespace {

struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  int width = 0;
  int precision = -1;  // -1: none given
};

enum class Size {
  kDefault,
  kChar,
  kShort,
  kLong,
  kLongLong,
  kIntMax,
  kSize,
  kPtrDiff,
  kInt32,
  kInt64,
  kWide,
  kLongDouble
};

// One directive: what stands between its '%' and its conversion character.
struct Directive {
  Spec spec;
  Size size = Size::kDefault;
  char conversion = '\0';  // '\0': the format ended inside the directive
};

// The arguments not yet read, handed from step to step by address.
struct Arguments {
  va_list list;
};

// The number of fill characters that bring length up to the field width.
size_t FieldFill(const Spec& spec, size_t length) {
  return spec.width > 0 && static_cast<size_t>(spec.width) > length
             ? static_cast<size_t>(spec.width) - length
             : 0;
}

// Writes prefix, fill characters and body in the order the flags ask: spaces on the left,
// spaces on the right (-), or zeros between prefix and body (0, where zeroPadAllowed).
void AppendWithFill(std::string* out, const Spec& spec, std::string_view prefix,
                    std::string_view body, size_t fill, bool zeroPadAllowed) {
  if (spec.left) {
    out->append(prefix);
    out->append(body);
    out->append(fill, ' ');
  } else if (spec.zero && zeroPadAllowed) {
    out->append(prefix);
    out->append(fill, '0');
    out->append(body);
  } else {
    out->append(fill, ' ');
    out->append(prefix);
    out->append(body);
  }
}

// Writes prefix (a sign or "0x") and body within the field width.
inline void AppendPadded(std::string* out, const Spec& spec, std::string_view prefix,
                         std::string_view body, bool zeroPadAllowed) {
  size_t fill = FieldFill(spec, prefix.size() + body.size());
  if (fill != 0) return AppendWithFill(out, spec, prefix, body, fill, zeroPadAllowed);
  if (!prefix.empty()) out->append(prefix);
  out->append(body);
}

void EmitInteger(std::string* out, const Spec& spec, char conversion, uint64_t magnitude,
                 bool negative) {
  // Digits are made backwards at the end of a local buffer: no allocation per number.
  char digits[72];
  char* end = digits + sizeof digits;
  char* begin = end;
  if (conversion == 'd' || conversion == 'i' || conversion == 'u') {
    for (uint64_t v = magnitude; v != 0; v /= 10) *--begin = static_cast<char>('0' + v % 10);
  } else {
    const char* hex =
        (conversion == 'X' || conversion == 'p') ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned shift = conversion == 'o' ? 3 : 4, mask = conversion == 'o' ? 7 : 15;
    for (uint64_t v = magnitude; v != 0; v >>= shift) *--begin = hex[v & mask];
  }
  // Without a precision, zero is one digit; with precision 0 it is none.
  size_t precision = spec.precision < 0 ? 1 : static_cast<size_t>(spec.precision);
  while (static_cast<size_t>(end - begin) < precision && begin > digits) *--begin = '0';
  std::string_view prefix;
  if (conversion == 'd' || conversion == 'i') {
    if (negative) {
      prefix = "-";
    } else if (spec.plus) {
      prefix = "+";
    } else if (spec.space) {
      prefix = " ";
    }
  } else if (spec.alternate && magnitude != 0) {
    if (conversion == 'x') prefix = "0x";
    if (conversion == 'X') prefix = "0X";
    if (conversion == 'o' && *begin != '0') prefix = "0";
  }
  AppendPadded(out, spec, prefix, std::string_view(begin, static_cast<size_t>(end - begin)),
               spec.precision < 0);
}

void EmitFloat(std::string* out, const Spec& spec, char conversion, double value) {
  bool upper = conversion >= 'A' && conversion <= 'Z';
  char lower = static_cast<char>(upper ? conversion - 'A' + 'a' : conversion);
  std::string prefix;
  if (std::signbit(value)) {
    prefix = "-";
    value = -value;
  } else if (spec.plus) {
    prefix = "+";
  } else if (spec.space) {
    prefix = " ";
  }
  std::string body;
  if (value != value || value == HUGE_VAL) {
    body = value != value ? "nan" : "inf";
  } else {
    char text[512];
    int precision = spec.precision < 0 ? 6 : spec.precision;
    std::chars_format format = lower == 'e'   ? std::chars_format::scientific
                               : lower == 'f' ? std::chars_format::fixed
                               : lower == 'a' ? std::chars_format::hex
                                              : std::chars_format::general;
    if (lower == 'g' && precision == 0) precision = 1;
    std::to_chars_result r =
        lower == 'a' && spec.precision < 0
            ? std::to_chars(text, text + sizeof text, value, format)
            : std::to_chars(text, text + sizeof text, value, format, precision);
    if (r.ec != std::errc()) {
      body = "?";
    } else {
      body.assign(text, r.ptr);
    }
    if (lower == 'a') prefix += "0x";
    if (spec.alternate && body.find('.') == std::string::npos && lower != 'g') {
      size_t e = body.find_first_of("ep");
      body.insert(e == std::string::npos ? body.size() : e, ".");
    }
  }
  if (upper) {
    for (char& c : body)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (char& c : prefix)
      if (c == 'x') c = 'X';
  }
  AppendPadded(out, spec, prefix, body,
               body != "nan" && body != "inf" && body != "NAN" && body != "INF");
}

// Text cut to the precision, when one is given.
template <class View>
View Truncated(const Spec& spec, View text) {
  if (spec.precision >= 0 && text.size() > static_cast<size_t>(spec.precision))
    return text.substr(0, static_cast<size_t>(spec.precision));
  return text;
}

inline void EmitText(std::string* out, const Spec& spec, std::string_view text) {
  AppendPadded(out, spec, {}, Truncated(spec, text), false);
}

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Wide text in the runtime's code page. ASCII is the same in every code page the runtime
// takes, so it needs no conversion: it is narrowed straight into out.
void EmitWideText(std::string* out, const Spec& spec, std::u16string_view text) {
  bool ascii = true;
  for (char16_t c : text) ascii = ascii && c < 0x80;
  if (!ascii) {
    EmitText(out, spec, win::RuntimeNarrowText(text));
    return;
  }
  text = Truncated(spec, text);
  size_t fill = FieldFill(spec, text.size());
  if (!spec.left) out->append(fill, ' ');
  size_t at = out->size();
  out->resize(at + text.size());
  char* dst = out->data() + at;
  for (char16_t c : text) *dst++ = static_cast<char>(c);
  if (spec.left) out->append(fill, ' ');
}

// A width or precision: digits, or '*' for the next int argument.
int ParseCount(const char** p, Arguments* args) {
  if (**p == '*') {
    ++*p;
    return va_arg(args->list, int);
  }
  int count = 0;
  while (**p >= '0' && **p <= '9') count = count * 10 + (*(*p)++ - '0');
  return count;
}

// The size letters before a conversion; *p is moved past them.
Size ParseSize(const char** p) {
  const char* s = *p;
  switch (*s) {
    case 'h':
      if (s[1] == 'h') return *p += 2, Size::kChar;
      return ++*p, Size::kShort;
    case 'l':
      if (s[1] == 'l') return *p += 2, Size::kLongLong;
      return ++*p, Size::kLong;
    case 'w':
      return ++*p, Size::kWide;
    case 'j':
      return ++*p, Size::kIntMax;
    case 'z':
      return ++*p, Size::kSize;
    case 't':
      return ++*p, Size::kPtrDiff;
    case 'L':
      return ++*p, Size::kLongDouble;
    case 'I':
      if (s[1] == '6' && s[2] == '4') return *p += 3, Size::kInt64;
      if (s[1] == '3' && s[2] == '2') return *p += 3, Size::kInt32;
      return ++*p, Size::kSize;
    default:
      return Size::kDefault;
  }
}

// What a character can start between a directive's '%' and its conversion character.
enum class Part : uint8_t { kNone, kField, kSize };

// A table: this is asked of every directive.
Part PartAt(char c) {
  static constexpr auto kParts = [] {
    std::array<Part, 256> parts{};
    for (unsigned char field : std::string_view("-+ #*.0123456789")) parts[field] = Part::kField;
    for (unsigned char size : std::string_view("hlwjztLI")) parts[size] = Part::kSize;
    return parts;
  }();
  return kParts[static_cast<unsigned char>(c)];
}

// Parses flags, width and precision into *spec, reading the arguments a '*' stands for.
// Returns what follows them.
const char* ParseField(const char* p, Arguments* args, Spec* spec) {
  for (;; ++p) {
    if (*p == '-')
      spec->left = true;
    else if (*p == '+')
      spec->plus = true;
    else if (*p == ' ')
      spec->space = true;
    else if (*p == '#')
      spec->alternate = true;
    else if (*p == '0')
      spec->zero = true;
    else
      break;
  }
  spec->width = ParseCount(&p, args);
  if (spec->width < 0) {  // only an argument can be negative: it means '-'
    spec->left = true;
    spec->width = -spec->width;
  }
  if (*p == '.') {
    ++p;
    spec->precision = ParseCount(&p, args);
    if (spec->precision < 0) spec->precision = -1;  // a negative argument: as if none were given
  }
  return p;
}

// Parses the directive whose text starts at p, just after its '%'. Most directives are a bare
// conversion character, with nothing to parse. Returns where the conversion character is.
const char* ParseDirective(const char* p, Arguments* args, Directive* directive) {
  Part part = PartAt(*p);
  if (part == Part::kField) p = ParseField(p, args, &directive->spec);
  if (part != Part::kNone) directive->size = ParseSize(&p);
  directive->conversion = *p;
  return p;
}

void EmitSigned(std::string* out, const Directive& d, Arguments* args) {
  int64_t v;
  switch (d.size) {
    case Size::kChar:
      v = static_cast<signed char>(va_arg(args->list, int));
      break;
    case Size::kShort:
      v = static_cast<short>(va_arg(args->list, int));
      break;
    case Size::kLong:
      v = va_arg(args->list, long);
      break;
    case Size::kLongLong:
    case Size::kInt64:
      v = va_arg(args->list, long long);
      break;
    case Size::kIntMax:
      v = va_arg(args->list, intmax_t);
      break;
    case Size::kSize:
    case Size::kPtrDiff:
      v = va_arg(args->list, ptrdiff_t);
      break;
    default:
      v = va_arg(args->list, int);
      break;
  }
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  EmitInteger(out, d.spec, d.conversion, magnitude, v < 0);
}

void EmitUnsigned(std::string* out, const Directive& d, Arguments* args) {
  uint64_t v;
  switch (d.size) {
    case Size::kChar:
      v = static_cast<unsigned char>(va_arg(args->list, unsigned));
      break;
    case Size::kShort:
      v = static_cast<unsigned short>(va_arg(args->list, unsigned));
      break;
    case Size::kLong:
      v = va_arg(args->list, unsigned long);
      break;
    case Size::kLongLong:
    case Size::kInt64:
      v = va_arg(args->list, unsigned long long);
      break;
    case Size::kIntMax:
      v = va_arg(args->list, uintmax_t);
      break;
    case Size::kSize:
    case Size::kPtrDiff:
      v = va_arg(args->list, size_t);
      break;
    default:
      v = va_arg(args->list, unsigned);
      break;
  }
  EmitInteger(out, d.spec, d.conversion, v, false);
}

// A pointer: upper-case hexadecimal, as many digits as an address has unless a precision says.
void EmitPointer(std::string* out, const Directive& d, Arguments* args) {
  Spec spec = d.spec;
  if (spec.precision < 0) spec.precision = static_cast<int>(2 * sizeof(void*));
  EmitInteger(out, spec, 'p', reinterpret_cast<uintptr_t>(va_arg(args->list, void*)), false);
}

// Whether %c/%s (or %C/%S) of this size take wide text: the upper-case conversions do unless
// sized h, the lower-case ones when sized w or l.
bool TakesWideText(const Directive& d) {
  return d.conversion == 'C' || d.conversion == 'S'
             ? d.size != Size::kShort
             : d.size == Size::kWide || d.size == Size::kLong;
}

// A character: only the width and '-' apply.
void EmitCharacter(std::string* out, const Directive& d, Arguments* args) {
  int c = va_arg(args->list, int);
  Spec spec{d.spec.left, false, false, false, false, d.spec.width, -1};
  if (TakesWideText(d)) {
    char16_t w = static_cast<char16_t>(c);
    EmitWideText(out, spec, std::u16string_view(&w, 1));
  } else {
    char n = static_cast<char>(c);
    EmitText(out, spec, std::string_view(&n, 1));
  }
}

// Text, narrow or wide; a null pointer prints "(null)".
void EmitString(std::string* out, const Directive& d, Arguments* args) {
  if (TakesWideText(d)) {
    const char16_t* w = va_arg(args->list, const char16_t*);
    if (!w) {
      EmitText(out, d.spec, "(null)");
    } else {
      EmitWideText(out, d.spec, std::u16string_view(w, WideLength(w)));
    }
  } else {
    const char* s = va_arg(args->list, const char*);
    EmitText(out, d.spec, s ? std::string_view(s) : std::string_view("(null)"));
  }
}

void EmitFloatArgument(std::string* out, const Directive& d, Arguments* args) {
  double v = d.size == Size::kLongDouble ? static_cast<double>(va_arg(args->list, long double))
                                         : va_arg(args->list, double);
  EmitFloat(out, d.spec, d.conversion, v);
}

// Writes one conversion, reading its argument. False for a conversion character this
// formatter does not know (nothing read, nothing written).
bool EmitConversion(std::string* out, const Directive& d, Arguments* args) {
  switch (d.conversion) {
    case 'd':
    case 'i':
      EmitSigned(out, d, args);
      return true;
    case 's':
    case 'S':
      EmitString(out, d, args);
      return true;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      EmitUnsigned(out, d, args);
      return true;
    case 'p':
      EmitPointer(out, d, args);
      return true;
    case 'c':
    case 'C':
      EmitCharacter(out, d, args);
      return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      EmitFloatArgument(out, d, args);
      return true;
    case '%':
      out->push_back('%');
      return true;
    case 'n':  // writes nothing; its pointer is skipped
      (void)va_arg(args->list, void*);
      return true;
    default:
      return false;
  }
}

}  // namespace

void FormatLogMessageV(std::string* out, const char* format, va_list list) {
  if (!format) return;
  Arguments args;
  va_copy(args.list, list);
  const char* p = format;
  while (*p) {
    // Literal text up to the next directive.
    const char* percent = std::strchr(p, '%');
    if (!percent) {
      out->append(p);
      break;
    }
    out->append(p, percent);
    Directive directive;
    p = ParseDirective(percent + 1, &args, &directive);
    if (directive.conversion == '\0') {  // cut short: copied as it stands
      out->append(percent, p);
      break;
    }
    ++p;
    if (!EmitConversion(out, directive, &args)) out->append(percent, p);
  }
  va_end(args.list);
}

void FormatLogMessage(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatLogMessageV(out, format, args);
  va_end(args);
}

void AppendLogTimestamp(std::string* out, const win::SYSTEMTIME& time) {
  char text[40];
  char* p = text;
  // Unpadded values (year, month, day), then fixed widths.
  auto plain = [&p](unsigned value) {
    char digits[5];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < 5);
    while (n > 0) *p++ = digits[--n];
  };
  auto fixed = [&p, &plain](unsigned value, int width) {
    if (value >= (width == 2 ? 100u : 1000u)) return plain(value);  // wider than the field
    for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    p += width;
  };
  plain(time.wYear);
  *p++ = '-';
  plain(time.wMonth);
  *p++ = '-';
  plain(time.wDay);
  *p++ = ' ';
  fixed(time.wHour, 2);
  *p++ = ':';
  fixed(time.wMinute, 2);
  *p++ = ':';
  fixed(time.wSecond, 2);
  *p++ = ' ';
  fixed(time.wMilliseconds, 3);
  *p++ = ' ';
  *p++ = ' ';
  out->append(text, p);
}
