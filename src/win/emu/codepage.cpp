#include "win/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>

#include "win/emu/prefix.h"

namespace win {

namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr char kDefaultNarrow = '?';

// The iconv name of a Windows code page, or empty for one these functions do not take.
std::string IconvName(UINT codePage) {
  if (codePage == 1200 || codePage == 1201 || codePage == 12000 || codePage == 12001 ||
      codePage == 65000 || codePage == 0) {
    return "";
  }
  if (codePage == 20127) return "ASCII";
  if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
  if (codePage == 28605) return "ISO-8859-15";
  if (codePage == 20936) return "GB2312";
  if (codePage == 54936) return "GB18030";
  if (codePage == 20866) return "KOI8-R";
  if (codePage == 21866) return "KOI8-U";
  return "CP" + std::to_string(codePage);
}

// iconv descriptors of this thread, opened on first use (an iconv_t may not be shared between
// threads). A code page iconv does not know is remembered as such.
class Converters {
 public:
  ~Converters() {
    for (auto& [key, cd] : m_open)
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  // toWide: from the code page to UTF-16LE; else the other way. (iconv_t)-1 when unknown.
  iconv_t Get(UINT codePage, bool toWide) {
    auto key = std::make_pair(codePage, toWide);
    auto it = m_open.find(key);
    if (it == m_open.end()) {
      // Everything that allocates comes before the descriptor is opened, so memory that runs
      // out leaves nothing open and nothing remembered.
      std::string name = IconvName(codePage);
      it = m_open.emplace(key, reinterpret_cast<iconv_t>(-1)).first;
      if (!name.empty()) {
        it->second =
            toWide ? iconv_open("UTF-16LE", name.c_str()) : iconv_open(name.c_str(), "UTF-16LE");
      }
    }
    if (it->second != reinterpret_cast<iconv_t>(-1))
      iconv(it->second, nullptr, nullptr, nullptr, nullptr);
    return it->second;
  }

 private:
  std::map<std::pair<UINT, bool>, iconv_t> m_open;
};

iconv_t ConverterFor(UINT codePage, bool toWide) {
  thread_local Converters converters;
  return converters.Get(codePage, toWide);
}

UINT Resolve(UINT codePage) {
  if (codePage == CP_ACP || codePage == CP_THREAD_ACP) return Facts().ansiCodePage;
  return codePage;
}

// The bytes of 1252 that have no character; Windows maps them to the C1 control of the same
// value both ways.
bool Is1252Hole(unsigned c) {
  return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// UTF-8 to UTF-16: each maximal ill-formed subsequence becomes one U+FFFD. Returns false at the
// first ill-formed sequence when strict.
bool DecodeUtf8(const unsigned char* s, size_t n, bool strict, std::u16string* out) {
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out->push_back(b);
      ++i;
      continue;
    }
    size_t need;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (InRange(b, 0xC2, 0xDF)) {
      need = 1;
      cp = b & 0x1F;
    } else if (InRange(b, 0xE0, 0xEF)) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (InRange(b, 0xF0, 0xF4)) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      if (strict) return false;
      out->push_back(kReplacement);
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) break;
      unsigned char c = s[i + k];
      bool ok = k == 1 ? InRange(c, lo, hi) : InRange(c, 0x80, 0xBF);
      if (!ok) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (k <= need) {
      if (strict) return false;
      out->push_back(kReplacement);
      i += k;
      continue;
    }
    i += need + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
  }
  return true;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, or fails the call when strict.
bool EncodeUtf8(const char16_t* s, size_t n, bool strict, std::string* out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (strict) return false;
      cp = kReplacement;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

// Runs iconv over the whole input; at an input it cannot convert calls onBad(position) which
// appends a stand-in and returns how many input bytes to skip, or 0 to fail the conversion.
template <class OnBad>
bool RunIconv(iconv_t cd, const char* in, size_t inBytes, std::string* out, OnBad onBad) {
  char buf[4096];
  char* src = const_cast<char*>(in);
  size_t left = inBytes;
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out->append(buf, static_cast<size_t>(dst - buf));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    size_t skip = onBad(static_cast<size_t>(src - in));
    if (skip == 0) return false;
    if (skip > left) skip = left;
    src += skip;
    left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  {  // flush the shift state of stateful encodings
    char* dst = buf;
    size_t room = sizeof buf;
    iconv(cd, nullptr, nullptr, &dst, &room);
    out->append(buf, static_cast<size_t>(dst - buf));
  }
  return true;
}

int Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

// Hands the result to the caller's buffer by Windows' rules: size query, short buffer, copy.
template <class Char>
int Deliver(const Char* data, size_t count, Char* dst, int dstCount) {
  if (count > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);
  if (dstCount == 0) {
    SetLastError(ERROR_SUCCESS);
    return static_cast<int>(count);
  }
  if (count > static_cast<size_t>(dstCount)) {
    std::memcpy(dst, data, static_cast<size_t>(dstCount) * sizeof(Char));
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(dst, data, count * sizeof(Char));
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(count);
}

bool Overlap(const void* a, size_t aBytes, const void* b, size_t bBytes) {
  auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bBytes && pb < pa + aBytes;
}

}  // namespace

UINT GetACP() { return Facts().ansiCodePage; }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst,
                        int dstChars) {
  if (!src || srcBytes == 0 || srcBytes < -1 || dstChars < 0 || (dstChars > 0 && !dst)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  size_t n = srcBytes == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcBytes);
  if (dstChars > 0 && Overlap(src, n, dst, static_cast<size_t>(dstChars) * 2)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  UINT cp = Resolve(codePage);
  std::u16string wide;
  if (cp == CP_UTF8) {
    if (flags & ~MB_ERR_INVALID_CHARS) return Fail(ERROR_INVALID_FLAGS);
    if (!DecodeUtf8(reinterpret_cast<const unsigned char*>(src), n, strict, &wide)) {
      return Fail(ERROR_NO_UNICODE_TRANSLATION);
    }
    return Deliver(wide.data(), wide.size(), dst, dstChars);
  }
  if ((flags & ~0xFu) || ((flags & 0x1) && (flags & 0x2))) return Fail(ERROR_INVALID_FLAGS);
  iconv_t cd = ConverterFor(cp, true);
  if (cd == reinterpret_cast<iconv_t>(-1)) return Fail(ERROR_INVALID_PARAMETER);
  std::string bytes;
  bool ok = RunIconv(cd, src, n, &bytes, [&](size_t at) -> size_t {
    if (strict) return 0;
    auto c = static_cast<unsigned char>(src[at]);
    char16_t stand =
        cp == 1252 && Is1252Hole(c) ? static_cast<char16_t>(c) : char16_t(kDefaultNarrow);
    bytes.push_back(static_cast<char>(stand & 0xFF));
    bytes.push_back(static_cast<char>(stand >> 8));
    return 1;
  });
  if (!ok) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  wide.resize(bytes.size() / 2);
  std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
  return Deliver(wide.data(), wide.size(), dst, dstChars);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst,
                        int dstBytes, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  if (!src || srcChars == 0 || srcChars < -1 || dstBytes < 0 || (dstBytes > 0 && !dst)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  size_t n = 0;
  if (srcChars == -1) {
    while (src[n]) ++n;
    ++n;
  } else {
    n = static_cast<size_t>(srcChars);
  }
  if (dstBytes > 0 && Overlap(src, n * 2, dst, static_cast<size_t>(dstBytes))) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  UINT cp = Resolve(codePage);
  std::string narrow;
  if (cp == CP_UTF8) {
    if (flags & ~WC_ERR_INVALID_CHARS) return Fail(ERROR_INVALID_FLAGS);
    if (defaultChar || usedDefaultChar) return Fail(ERROR_INVALID_PARAMETER);
    if (!EncodeUtf8(src, n, (flags & WC_ERR_INVALID_CHARS) != 0, &narrow)) {
      return Fail(ERROR_NO_UNICODE_TRANSLATION);
    }
    return Deliver(narrow.data(), narrow.size(), dst, dstBytes);
  }
  // WC_DISCARDNS, WC_SEPCHARS, WC_DEFAULTCHAR, WC_COMPOSITECHECK, WC_NO_BEST_FIT_CHARS.
  if (flags & ~(0x10u | 0x20u | 0x40u | 0x200u | WC_NO_BEST_FIT_CHARS)) {
    return Fail(ERROR_INVALID_FLAGS);
  }
  iconv_t cd = ConverterFor(cp, false);
  if (cd == reinterpret_cast<iconv_t>(-1)) return Fail(ERROR_INVALID_PARAMETER);
  std::string stand(1, kDefaultNarrow);
  if (defaultChar && *defaultChar) stand.assign(defaultChar, defaultChar[1] ? 2 : 1);
  bool usedDefault = false;
  RunIconv(cd, reinterpret_cast<const char*>(src), n * 2, &narrow, [&](size_t at) -> size_t {
    size_t unit = at / 2;
    char16_t c = src[unit];
    if (cp == 1252 && Is1252Hole(c)) {
      narrow.push_back(static_cast<char>(c));
      return 2;
    }
    narrow += stand;
    usedDefault = true;
    bool pair = c >= 0xD800 && c <= 0xDBFF && unit + 1 < n && src[unit + 1] >= 0xDC00 &&
                src[unit + 1] <= 0xDFFF;
    return pair ? 4 : 2;
  });
  if (usedDefaultChar) *usedDefaultChar = usedDefault ? TRUE : FALSE;
  return Deliver(narrow.data(), narrow.size(), dst, dstBytes);
}

}  // namespace win
