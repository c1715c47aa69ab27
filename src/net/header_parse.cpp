/*
 * Turns collected header text into a map from name to value and answers lookups from it. GetHeader
 * starts the parsing on first use and lower-cases the wanted name just as Parse lower-cased the
 * text, so both meet in one case.
 */
#include "net/header_parse.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& text) {
  // For text that is all white space, begin reaches end and the result is empty.
  size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void RHeaderParse::Parse() {
  m_parsed = true;
  std::string text = LowerAscii(m_data);
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string::npos ? text.size() : lf;
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      m_headers.emplace(Trim(line.substr(0, colon)),
                        Trim(line.substr(colon + 1)));  // keeps the first
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
}

int RHeaderParse::GetHeader(const std::string& name, std::string* value) {
  if (!m_parsed) Parse();
  auto it = m_headers.find(LowerAscii(name));
  if (it == m_headers.end()) return -1;
  if (value) *value = it->second;
  return 0;
}
