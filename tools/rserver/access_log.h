// The access log of rserver: one line per request in the common log format,
//   127.0.0.1 - - [24/Dec/2026:20:41:25 +0000] "GET /rmobile/bin/1509/index.dat HTTP/1.1" 200 512
// (client address, no identity, no user, the time in UTC, the request line, the status, the
// bytes of the body sent: 0 for HEAD and for answers without a body).
#pragma once

#include <httplib.h>

#include <string>

#include "win/sync.h"

namespace rserver {

std::string AccessLogLine(const httplib::Request& req, const httplib::Response& res,
                          const win::SYSTEMTIME& now);

}  // namespace rserver
