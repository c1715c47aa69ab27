// What the tests of tools/ share: host files, quoting for the shell, and one HTTP request with
// its status, headers and body.
#pragma once

#include <curl/curl.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace rctest {

// Helpers for driving tools from a test. Fetch wires two libcurl callbacks to one HttpAnswer:
// CollectBody appends to its body and CollectHeader fills its header map while the transfer runs,
// and the status is read once the transfer has succeeded. The file helpers work on raw bytes, so
// what is written reads back unchanged.
inline std::string Quote(const std::string& text) { return "'" + text + "'"; }

inline std::string ReadHostFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces an existing file; missing parent folders are created first, since an ofstream creates
// none.
inline void WriteHostFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl aborts the transfer when a write callback returns another count than it was given.
  return size * count;
}

struct HttpAnswer {
  long status = 0;                             // 0: no answer
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

inline size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  const std::string line(data, size * count);
  const size_t colon = line.find(':');
  // The status line "HTTP/1.1 200 OK" and the closing blank line hold no colon and are skipped.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // The line end is still attached: " 12\r\n" becomes "12". For an empty value find_last_not_of
    // gives npos, and npos + 1 is 0, so everything is erased.
    value.erase(value.find_last_not_of("\r\n") + 1);
    static_cast<HttpAnswer*>(user)->headers[name] = value;
  }
  return size * count;
}

// One request on a connection of its own, the path sent exactly as given.
inline HttpAnswer Fetch(const std::string& url, const std::string& method = "GET",
                        const std::vector<std::string>& headers = {},
                        const std::string* body = nullptr) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // With HEAD only as a custom method name, libcurl would still wait for the body that
  // Content-Length announces.
  if (method == "HEAD")
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    // The explicit size lets a body hold zero bytes. libcurl keeps the pointer without copying, so
    // the body must outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  // The handle refers to the list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace rctest
