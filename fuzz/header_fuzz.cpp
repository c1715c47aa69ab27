// Fuzzes RHeaderParse with arbitrary header text, written in two pieces (the first input byte
// chooses where it splits, as a transfer hands headers over in pieces). Looks up the names a
// transfer asks for and every name the text gives, and checks each value found: lower-case,
// without surrounding white space, and the same for a name in another case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/header_parse.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void CheckValue(const std::string& value) {
  if (!value.empty() && (IsSpace(value.front()) || IsSpace(value.back()))) std::abort();
  for (char c : value)
    if (c >= 'A' && c <= 'Z') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = text.empty() ? 0 : data[0] % (text.size() + 1);
  RHeaderParse headers;
  headers.Write(text.data(), split);
  headers.Write(text.data() + split, text.size() - split);
  if (headers.GetLength() != text.size()) std::abort();

  for (const char* name : {"Content-Length", "content-type", "Location", "ETag", "last-modified"}) {
    std::string value = "unchanged";
    int found = headers.GetHeader(name, &value);
    if (found == -1 && value != "unchanged") std::abort();
    if (found == 0) CheckValue(value);
  }
  // Every name before a ':' on a line is found again (without its surrounding white space),
  // whatever its case.
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      while (!name.empty() && IsSpace(name.back())) name.pop_back();
      while (!name.empty() && IsSpace(name.front())) name.erase(0, 1);
      for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      std::string value;
      if (headers.GetHeader(name, &value) != 0) std::abort();
      CheckValue(value);
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return 0;
}
