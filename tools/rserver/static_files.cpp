#include "static_files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "win/file.h"
#include "win/holder.h"
#include "win/text.h"

namespace rserver {

namespace {

constexpr const char* kOctets = "application/octet-stream";
// FILETIME ticks (100 ns) from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;

struct FileFacts {
  std::string bytes;
  int64_t unixSeconds = 0;
};

int64_t UnixSeconds(const win::FILETIME& time) {
  const int64_t ticks = (static_cast<int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  const int64_t seconds = (ticks - kUnixEpochTicks) / 10000000;
  return seconds < 0 ? 0 : seconds;
}

// The whole file and its modification time; false when it cannot be read.
bool ReadFile(const std::u16string& path, FileFacts* facts) {
  win::ScopedHandle file(win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ,
                                          nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL,
                                          nullptr));
  win::LARGE_INTEGER length{};
  win::FILETIME written{};
  if (!file.Valid() || !win::GetFileSizeEx(file.Get(), &length) ||
      !win::GetFileTime(file.Get(), nullptr, nullptr, &written)) {
    return false;
  }
  facts->unixSeconds = UnixSeconds(written);
  facts->bytes.assign(static_cast<size_t>(length.QuadPart), '\0');
  size_t done = 0;
  while (done < facts->bytes.size()) {
    win::DWORD got = 0;
    if (!win::ReadFile(file.Get(), facts->bytes.data() + done,
                       static_cast<win::DWORD>(facts->bytes.size() - done), &got, nullptr) ||
        got == 0) {
      return false;
    }
    done += got;
  }
  return true;
}

std::string EntityTag(const FileFacts& facts) {
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%zx\"", static_cast<unsigned long long>(facts.unixSeconds),
                facts.bytes.size());
  return tag;
}

std::string HttpDateOfUnix(int64_t seconds) {
  static const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t days = seconds / 86400, rest = seconds % 86400;
  // The civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[days % 7],
                static_cast<int>(day), kMonths[month - 1], static_cast<int>(year),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return text;
}

// True when an If-None-Match list names the tag (weakly compared) or is "*".
bool NoneMatchHits(const std::string& header, const std::string& tag) {
  if (header.find('*') != std::string::npos) return true;
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(start, end - start);
    const size_t first = item.find_first_not_of(" \t");
    const size_t last = item.find_last_not_of(" \t");
    item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
    if (item.rfind("W/", 0) == 0) item = item.substr(2);
    if (item == tag) return true;
    start = end + 1;
  }
  return false;
}

void Refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

// A path with a component below root that is a symbolic link (or junction) is refused
// whatever the link points to, as nginx's disable_symlinks refuses it, so that no link placed
// in the tree can hand out a file from outside it; the root itself may be a link. The answer is
// nginx's too: 403 for a link to the file asked for, 404 for a link on the way to it. 0 when
// no component is a link.
int LinkRefusal(const std::u16string& root, const std::u16string& path) {
  for (size_t at = root.size(); at < path.size();) {
    size_t end = path.find(u'\\', at + 1);
    if (end == std::u16string::npos) end = path.size();
    const win::DWORD kind = win::GetFileAttributesW(path.substr(0, end).c_str());
    if (kind == win::INVALID_FILE_ATTRIBUTES) return 0;  // missing: a 404 follows
    if (kind & win::FILE_ATTRIBUTE_REPARSE_POINT) return end == path.size() ? 403 : 404;
    at = end;
  }
  return 0;
}

}  // namespace

bool MapPath(const std::u16string& root, const std::string& requestPath, std::u16string* path) {
  if (requestPath.empty() || requestPath[0] != '/') return false;
  if (requestPath.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return false;
  *path = root;
  size_t start = 1;
  while (start <= requestPath.size()) {
    size_t end = requestPath.find('/', start);
    if (end == std::string::npos) end = requestPath.size();
    const std::string part = requestPath.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    *path += u"\\" + win::Utf8ToUtf16(part);
    start = end + 1;
  }
  return true;
}

std::string HttpDate(const win::FILETIME& time) { return HttpDateOfUnix(UnixSeconds(time)); }

void ServeFile(const std::u16string& root, const httplib::Request& req, httplib::Response& res,
               uint64_t rate) {
  std::u16string path;
  if (!MapPath(root, req.path, &path)) return Refuse(res, 403, "refused\n");
  if (const int status = LinkRefusal(root, path))
    return Refuse(res, status, status == 403 ? "refused\n" : "not found\n");
  const win::DWORD kind = win::GetFileAttributesW(path.c_str());
  FileFacts facts;
  if (kind == win::INVALID_FILE_ATTRIBUTES || (kind & win::FILE_ATTRIBUTE_DIRECTORY) ||
      !ReadFile(path, &facts)) {
    return Refuse(res, 404, "not found\n");
  }
  const std::string tag = EntityTag(facts);
  const std::string modified = HttpDateOfUnix(facts.unixSeconds);

  // A validator the client holds: If-None-Match decides when present, else an If-Modified-Since
  // equal to the file's date.
  const bool unchanged = req.has_header("If-None-Match")
                             ? NoneMatchHits(req.get_header_value("If-None-Match"), tag)
                             : req.get_header_value("If-Modified-Since") == modified;
  // The server's ranges, parsed before routing, apply to this file only while If-Range (when
  // sent) still names it; else the whole file goes out.
  auto& ranges = const_cast<httplib::Request&>(req).ranges;
  if (unchanged) {
    ranges.clear();
    res.status = 304;
    res.set_header("ETag", tag);
    res.set_header("Last-Modified", modified);
    return;
  }
  if (!ranges.empty() && req.has_header("If-Range")) {
    const std::string ifRange = req.get_header_value("If-Range");
    if (ifRange != tag && ifRange != modified) ranges.clear();
  }
  if (!ranges.empty()) {
    // Each range made absolute and cut to the file; those that start past its end are dropped.
    const auto size = static_cast<ssize_t>(facts.bytes.size());
    httplib::Ranges kept;
    for (auto [first, last] : ranges) {
      if (first < 0) {
        if (last <= 0) continue;
        first = last >= size ? 0 : size - last;
        last = size - 1;
      } else if (last < 0 || last >= size) {
        last = size - 1;
      }
      if (first < size && first <= last) kept.emplace_back(first, last);
    }
    ranges = kept;
    if (ranges.empty()) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return Refuse(res, 416, "range not satisfiable\n");
    }
  }
  // Validators go with the file or its parts; the whole file also says that parts may be asked.
  res.set_header("ETag", tag);
  res.set_header("Last-Modified", modified);
  if (ranges.empty()) res.set_header("Accept-Ranges", "bytes");
  if (rate == 0 || !ranges.empty() || req.method == "HEAD")
    return res.set_content(std::move(facts.bytes), kOctets);
  // A slow link: a tenth of a second's bytes, then a pause of a tenth of a second.
  auto bytes = std::make_shared<std::string>(std::move(facts.bytes));
  const size_t step = static_cast<size_t>(std::max<uint64_t>(1, rate / 10));
  res.set_content_provider(bytes->size(), kOctets,
                           [bytes, step](size_t offset, size_t length, httplib::DataSink& sink) {
                             const size_t n = std::min(step, length);
                             if (!sink.write(bytes->data() + offset, n)) return false;
                             std::this_thread::sleep_for(std::chrono::milliseconds(100));
                             return true;
                           });
}

}  // namespace rserver
