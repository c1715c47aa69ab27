// The files of a published tree as rserver serves them, with the validators and ranges a
// static web server gives: an entity tag made of the modification time and the size in hex
// ("5f3a9c21-1b2"), Last-Modified as an HTTP date, conditional requests answered with 304,
// single and multiple byte ranges (If-Range honoured), as application/octet-stream.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>

#include "win/base.h"

namespace rserver {

// The Windows path of a request path under root, or false when the path may not be served: a
// component that is empty, "." or "..", a backslash, a colon or a zero byte.
bool MapPath(const std::u16string& root, const std::string& requestPath, std::u16string* path);

// The HTTP date ("Thu, 24 Dec 2026 20:41:25 GMT") of a FILETIME, to the second.
std::string HttpDate(const win::FILETIME& time);

// Answers a GET or HEAD of a request path under root: 403 for a path MapPath refuses or a
// symbolic link below root (wherever it points; 404 for one on the way to the file), 404 for
// a folder or a missing file, else the file with its validators (or 304, 206, 416).
// A rate other than 0 sends a whole file's bytes at most that many a second.
void ServeFile(const std::u16string& root, const httplib::Request& req, httplib::Response& res,
               uint64_t rate = 0);

}  // namespace rserver
