#include "log/log_format.h"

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

enum class Size { kDefault, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrDiff, kInt32, kInt64, kWide, kLongDouble };

void Pad(std::string* out, size_t count, char c) { out->append(count, c); }

// Writes prefix (a sign or "0x") and body within the field width.
void Emit(std::string* out, const Spec& spec, std::string_view prefix, std::string_view body,
          bool zeroPadAllowed) {
  size_t length = prefix.size() + body.size();
  if (spec.width <= 0 || static_cast<size_t>(spec.width) <= length) {
    if (!prefix.empty()) out->append(prefix);
    out->append(body);
    return;
  }
  size_t fill = static_cast<size_t>(spec.width) - length;
  if (spec.left) {
    out->append(prefix);
    out->append(body);
    Pad(out, fill, ' ');
  } else if (spec.zero && zeroPadAllowed) {
    out->append(prefix);
    Pad(out, fill, '0');
    out->append(body);
  } else {
    Pad(out, fill, ' ');
    out->append(prefix);
    out->append(body);
  }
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
    const char* hex = (conversion == 'X' || conversion == 'p') ? "0123456789ABCDEF" : "0123456789abcdef";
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
  Emit(out, spec, prefix, std::string_view(begin, static_cast<size_t>(end - begin)),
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
    std::to_chars_result r = lower == 'a' && spec.precision < 0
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
  Emit(out, spec, prefix, body, body != "nan" && body != "inf" && body != "NAN" && body != "INF");
}

void EmitText(std::string* out, const Spec& spec, std::string_view text) {
  if (spec.precision >= 0 && text.size() > static_cast<size_t>(spec.precision))
    text = text.substr(0, static_cast<size_t>(spec.precision));
  Emit(out, spec, {}, text, false);
}

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Wide text in the runtime's code page. ASCII is the same in every code page the runtime
// takes, so it needs no conversion.
void EmitWideText(std::string* out, const Spec& spec, std::u16string_view text) {
  bool ascii = true;
  for (char16_t c : text) ascii = ascii && c < 0x80;
  if (!ascii) {
    EmitText(out, spec, win::RuntimeNarrowText(text));
    return;
  }
  if (spec.precision >= 0 && text.size() > static_cast<size_t>(spec.precision))
    text = text.substr(0, static_cast<size_t>(spec.precision));
  size_t fill = spec.width > 0 && static_cast<size_t>(spec.width) > text.size()
                    ? static_cast<size_t>(spec.width) - text.size()
                    : 0;
  if (!spec.left) out->append(fill, ' ');
  size_t at = out->size();
  out->resize(at + text.size());
  char* dst = out->data() + at;
  for (char16_t c : text) *dst++ = static_cast<char>(c);
  if (spec.left) out->append(fill, ' ');
}

}  // namespace

void FormatLogMessageV(std::string* out, const char* format, va_list args) {
  if (!format) return;
  va_list ap;
  va_copy(ap, args);
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* run = p;
      p = std::strchr(p, '%');
      if (!p) {
        out->append(run);
        break;
      }
      out->append(run, p);
      continue;
    }
    const char* start = p++;
    // The plain %d, %s and %ws that most lines use take a short way.
    if (*p == 'd') {
      int v = va_arg(ap, int);
      uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
      EmitInteger(out, Spec(), 'd', magnitude, v < 0);
      ++p;
      continue;
    }
    if (*p == 's' || (p[0] == 'w' && p[1] == 's')) {
      bool wide = *p == 'w';
      p += wide ? 2 : 1;
      if (wide) {
        const char16_t* w = va_arg(ap, const char16_t*);
        if (w) {
          EmitWideText(out, Spec(), std::u16string_view(w, WideLength(w)));
        } else {
          out->append("(null)");
        }
      } else {
        const char* text = va_arg(ap, const char*);
        out->append(text ? text : "(null)");
      }
      continue;
    }
    Spec spec;
    for (;; ++p) {
      if (*p == '-') spec.left = true;
      else if (*p == '+') spec.plus = true;
      else if (*p == ' ') spec.space = true;
      else if (*p == '#') spec.alternate = true;
      else if (*p == '0') spec.zero = true;
      else break;
    }
    if (*p == '*') {
      spec.width = va_arg(ap, int);
      if (spec.width < 0) {
        spec.left = true;
        spec.width = -spec.width;
      }
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') spec.width = spec.width * 10 + (*p++ - '0');
    }
    if (*p == '.') {
      ++p;
      spec.precision = 0;
      if (*p == '*') {
        spec.precision = va_arg(ap, int);
        if (spec.precision < 0) spec.precision = -1;
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') spec.precision = spec.precision * 10 + (*p++ - '0');
      }
    }
    Size size = Size::kDefault;
    if (p[0] == 'h' && p[1] == 'h') size = Size::kChar, p += 2;
    else if (*p == 'h') size = Size::kShort, ++p;
    else if (p[0] == 'l' && p[1] == 'l') size = Size::kLongLong, p += 2;
    else if (*p == 'l') size = Size::kLong, ++p;
    else if (*p == 'w') size = Size::kWide, ++p;
    else if (*p == 'j') size = Size::kIntMax, ++p;
    else if (*p == 'z') size = Size::kSize, ++p;
    else if (*p == 't') size = Size::kPtrDiff, ++p;
    else if (*p == 'L') size = Size::kLongDouble, ++p;
    else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') size = Size::kInt64, p += 3;
    else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') size = Size::kInt32, p += 3;
    else if (*p == 'I') size = Size::kSize, ++p;

    char conversion = *p;
    if (conversion == '\0') {
      out->append(start, p);
      break;
    }
    ++p;
    switch (conversion) {
      case '%':
        out->push_back('%');
        break;
      case 'd':
      case 'i': {
        int64_t v;
        switch (size) {
          case Size::kChar: v = static_cast<signed char>(va_arg(ap, int)); break;
          case Size::kShort: v = static_cast<short>(va_arg(ap, int)); break;
          case Size::kLong: v = va_arg(ap, long); break;
          case Size::kLongLong: case Size::kInt64: v = va_arg(ap, long long); break;
          case Size::kIntMax: v = va_arg(ap, intmax_t); break;
          case Size::kSize: case Size::kPtrDiff: v = va_arg(ap, ptrdiff_t); break;
          default: v = va_arg(ap, int); break;
        }
        uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        EmitInteger(out, spec, conversion, magnitude, v < 0);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint64_t v;
        switch (size) {
          case Size::kChar: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
          case Size::kShort: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
          case Size::kLong: v = va_arg(ap, unsigned long); break;
          case Size::kLongLong: case Size::kInt64: v = va_arg(ap, unsigned long long); break;
          case Size::kIntMax: v = va_arg(ap, uintmax_t); break;
          case Size::kSize: case Size::kPtrDiff: v = va_arg(ap, size_t); break;
          default: v = va_arg(ap, unsigned); break;
        }
        EmitInteger(out, spec, conversion, v, false);
        break;
      }
      case 'p': {
        Spec pointer = spec;
        if (pointer.precision < 0) pointer.precision = static_cast<int>(2 * sizeof(void*));
        EmitInteger(out, pointer, 'p', reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false);
        break;
      }
      case 'c':
      case 'C': {
        int c = va_arg(ap, int);
        bool wide = conversion == 'C' ? size != Size::kShort : (size == Size::kWide || size == Size::kLong);
        if (wide) {
          char16_t w = static_cast<char16_t>(c);
          EmitWideText(out, Spec{spec.left, false, false, false, false, spec.width, -1},
                       std::u16string_view(&w, 1));
        } else {
          char n = static_cast<char>(c);
          EmitText(out, Spec{spec.left, false, false, false, false, spec.width, -1},
                   std::string_view(&n, 1));
        }
        break;
      }
      case 's':
      case 'S': {
        bool wide = conversion == 'S' ? size != Size::kShort : (size == Size::kWide || size == Size::kLong);
        if (wide) {
          const char16_t* w = va_arg(ap, const char16_t*);
          if (!w) {
            EmitText(out, spec, "(null)");
          } else {
            EmitWideText(out, spec, std::u16string_view(w, WideLength(w)));
          }
        } else {
          const char* s = va_arg(ap, const char*);
          EmitText(out, spec, s ? std::string_view(s) : std::string_view("(null)"));
        }
        break;
      }
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': {
        double v = size == Size::kLongDouble ? static_cast<double>(va_arg(ap, long double))
                                             : va_arg(ap, double);
        EmitFloat(out, spec, conversion, v);
        break;
      }
      case 'n':
        (void)va_arg(ap, void*);
        break;
      default:
        out->append(start, p);
        break;
    }
  }
  va_end(ap);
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
