// A response sink for header lines, with lookup by name.
#pragma once

#include <map>
#include <string>

#include "net/mem_write.h"

// Collects the raw header text of a response like RMemWrite and answers lookups by header name.
// The first lookup parses the collected text once: the whole text is lower-cased, each line
// (ended by a line feed, a carriage return before it dropped) that holds a ':' gives a name and a
// value, both trimmed of surrounding white space. When a name occurs on several lines (the headers
// of a redirect and the final ones), the first occurrence counts. Bytes written after the first
// lookup are not parsed. One thread.
class RHeaderParse : public RMemWrite {
 public:
  // 0 and *value set to the value of name (looked up without regard to case; values are
  // lower-case); -1 when there is no such header, *value unchanged.
  int GetHeader(const std::string& name, std::string* value);

 private:
  void Parse();

  bool m_parsed = false;
  std::map<std::string, std::string> m_headers;
};

// ASCII lower-casing of narrow HTTP text; other bytes are kept.
std::string LowerAscii(std::string text);
