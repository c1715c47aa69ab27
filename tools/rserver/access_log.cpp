#include "access_log.h"

#include <cstdio>
#include <cstdlib>

namespace rserver {

namespace {

// Characters of the request line that would break the line's quoting, written as \xHH.
std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

size_t BodyBytes(const httplib::Request& req, const httplib::Response& res) {
  if (req.method == "HEAD" || res.status == 304 || res.status == 204) return 0;
  // The length the server announced, after its ranges were cut out; else the body itself.
  const std::string length = res.get_header_value("Content-Length");
  if (!length.empty()) return static_cast<size_t>(std::strtoull(length.c_str(), nullptr, 10));
  return res.body.size();
}

}  // namespace

std::string AccessLogLine(const httplib::Request& req, const httplib::Response& res,
                          const win::SYSTEMTIME& now) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int month = now.wMonth >= 1 && now.wMonth <= 12 ? now.wMonth - 1 : 0;
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%02u/%s/%04u:%02u:%02u:%02u +0000", now.wDay, kMonths[month],
                now.wYear, now.wHour, now.wMinute, now.wSecond);
  const std::string request = Escaped(req.method) + " " +
                              Escaped(req.target.empty() ? req.path : req.target) + " " +
                              Escaped(req.version);
  return (req.remote_addr.empty() ? std::string("-") : req.remote_addr) + " - - [" + stamp +
         "] \"" + request + "\" " + std::to_string(res.status) + " " +
         std::to_string(BodyBytes(req, res));
}

}  // namespace rserver
