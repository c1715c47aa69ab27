// rserver as the program it is: its files answer as nginx's do on the same tree (validators,
// conditional requests, ranges, HEAD, the version answer), a port another server holds is an
// error, every request leaves one common-log-format line, and SIGTERM or SIGINT stop it cleanly.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/loopback_port.h"
#include "support/nginx_server.h"
#include "support/temp_prefix.h"
#include "tools/rserver_process.h"
#include "tools/tool_fixture.h"

namespace fs = std::filesystem;

namespace {

using rctest::Fetch;
using rctest::HttpAnswer;
using rctest::Quote;
using rctest::ReadHostFile;
using rctest::RServer;
using ::testing::HasSubstr;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A small release published under served/ (its answer file with the default roll-out).
class RServerTest : public rctest::PrefixTest {
 protected:
  void SetUp() override {
    const std::string release = m_prefix.Root() + "/release";
    fs::create_directories(release + "/bin");
    std::string program(5000, '\0');
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>((i * 7919) >> 3);
    std::ofstream(release + "/bin/app.exe", std::ios::binary) << program;
    std::ofstream(release + "/readme.txt", std::ios::binary) << "hello\r\n";
    m_served = m_prefix.Root() + "/served";
    ASSERT_EQ(rctest::RunCommand(Quote(rctest::BuildPath("bin/rpublish")) + " release " +
                                 Quote(release) + " " + Quote(m_served) + " >/dev/null"),
              0);
    m_errors = m_prefix.Root() + "/rserver.err";
  }

  std::string m_served, m_errors;
};

// Each request goes to both servers; status and validators must agree, and for a 2xx answer
// also its length, range, type and bytes. {etag} and {date} stand for the file's own.
TEST_F(RServerTest, FilesAnswerAsNginxAnswersOnTheSameTree) {
  // Links placed in the tree: to a file and a folder outside it, and to a file inside it.
  fs::create_directories(m_prefix.Root() + "/outside");
  rctest::WriteHostFile(m_prefix.Root() + "/outside/secret.txt", "secret");
  fs::create_symlink(m_prefix.Root() + "/outside/secret.txt", m_served + "/leak.txt");
  fs::create_symlink(m_prefix.Root() + "/outside", m_served + "/rmobile/outside");
  fs::create_symlink(m_served + "/vrsinfo.ini", m_served + "/inside.ini");
  RServer rserver(rctest::BuildPath("bin/rserver"), m_served, m_errors);
  ASSERT_TRUE(rserver.Ok());
  rctest::NginxServer nginx([&](int port) {
    std::string block;
    EXPECT_EQ(
        rctest::RunCommand(Quote(rctest::BuildPath("bin/rpublish")) + " nginx " + Quote(m_served) +
                               " --listen 127.0.0.1:" + std::to_string(port),
                           &block),
        0);
    return block;
  });
  ASSERT_TRUE(nginx.Ok()) << nginx.ErrorLog();

  const std::string file = "/rmobile/bin/1509/1/0000_app.exe.z";
  const HttpAnswer head = Fetch(nginx.Url(file), "HEAD");
  ASSERT_EQ(head.status, 200);
  const std::string etag = head.headers.at("etag"), date = head.headers.at("last-modified");
  const std::string request = [] {
    std::string r(35, '\0');
    const unsigned char bytes[] = {2, 35, 0};
    for (size_t i = 0; i < 3; ++i) r[i] = static_cast<char>(bytes[i]);
    return r;
  }();

  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"GET", file, {}},
      {"HEAD", file, {}},
      {"GET", "/vrsinfo.ini", {}},
      {"GET", file, {"Range: bytes=0-9"}},
      {"GET", file, {"Range: bytes=100-"}},
      {"GET", file, {"Range: bytes=-7"}},
      {"GET", file, {"Range: bytes=10-999999"}},
      {"GET", file, {"Range: bytes=999999-"}},
      {"GET", file, {"If-None-Match: {etag}"}},
      {"GET", file, {"If-None-Match: \"0-0\", {etag}"}},
      {"GET", file, {"If-None-Match: \"0-0\""}},
      {"HEAD", file, {"If-None-Match: {etag}"}},
      {"GET", file, {"If-Modified-Since: {date}"}},
      {"GET", file, {"If-Modified-Since: Thu, 01 Jan 2004 00:00:00 GMT"}},
      {"GET", file, {"Range: bytes=0-9", "If-Range: {etag}"}},
      {"GET", file, {"Range: bytes=0-9", "If-Range: {date}"}},
      {"GET", file, {"Range: bytes=0-9", "If-Range: \"0-0\""}},
      {"GET", "/missing.dat", {}},
      {"GET", "/rmobile/", {}},
      {"GET", "/v/", {}},
      {"GET", "/leak.txt", {}},
      {"HEAD", "/leak.txt", {}},
      {"GET", "/rmobile/outside/secret.txt", {}},
      {"GET", "/inside.ini", {}},
      {"PUT", file, {}},
      {"DELETE", file, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    for (const std::string& h : c.headers)
      headers.push_back(Replace(Replace(h, "{etag}", etag), "{date}", date));
    SCOPED_TRACE(c.method + " " + c.path + " " + ::testing::PrintToString(headers));
    HttpAnswer want = Fetch(nginx.Url(c.path), c.method, headers);
    HttpAnswer got = Fetch(rserver.Url(c.path), c.method, headers);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.body.find("secret"), std::string::npos);
    for (const char* name : {"etag", "last-modified"})
      EXPECT_EQ(got.headers[name], want.headers[name]) << name;
    if (want.status / 100 != 2) continue;
    for (const char* name : {"content-length", "content-range", "content-type", "accept-ranges"})
      EXPECT_EQ(got.headers[name], want.headers[name]) << name;
    EXPECT_TRUE(got.body == want.body) << got.body.size() << " bytes against " << want.body.size();
  }
  // Both refuse a range past the end with the file's length.
  EXPECT_EQ(Fetch(rserver.Url(file), "GET", {"Range: bytes=999999-"}).headers["content-range"],
            Fetch(nginx.Url(file), "GET", {"Range: bytes=999999-"}).headers["content-range"]);
  // Several ranges come as one multipart answer from both.
  HttpAnswer parts = Fetch(rserver.Url(file), "GET", {"Range: bytes=0-1,10-11"});
  EXPECT_EQ(parts.status, 206);
  EXPECT_THAT(parts.headers["content-type"], HasSubstr("multipart/byteranges"));
}

TEST_F(RServerTest, APortAnotherServerHoldsIsAnErrorWithStatusOne) {
  // The holder allows sharing: only a server that asks for it too could bind beside it.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  int yes = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  std::string output;
  EXPECT_EQ(rctest::RunCommand(Quote(rctest::BuildPath("bin/rserver")) + " --root " +
                                   Quote(m_served) + " --port " + port + " 2>&1",
                               &output),
            1);
  EXPECT_THAT(output, HasSubstr("cannot listen on 127.0.0.1:" + port +
                                ": the port is in use by another server"));
  ::close(holder);
}

TEST_F(RServerTest, EveryRequestLeavesOneCommonLogFormatLine) {
  RServer server(rctest::BuildPath("bin/rserver"), m_served, m_errors);
  ASSERT_TRUE(server.Ok());
  std::string request(35, '\0');
  request[0] = 2;
  request[1] = 35;
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    std::string line;  // after the time
  };
  const std::string file = "/rmobile/bin/1509/1/0000_app.exe.z";
  const std::string size = std::to_string(fs::file_size(m_served + file));
  const Case cases[] = {
      {"GET", file, {}, "\"GET " + file + " HTTP/1.1\" 200 " + size},
      {"HEAD", file, {}, "\"HEAD " + file + " HTTP/1.1\" 200 0"},
      {"GET", file, {"Range: bytes=0-9"}, "\"GET " + file + " HTTP/1.1\" 206 10"},
      {"GET", "/missing.dat?x=1", {}, "\"GET /missing.dat?x=1 HTTP/1.1\" 404 10"},
      {"GET", "/a%22b", {}, "\"GET /a%22b HTTP/1.1\" 404 10"},
      {"PUT", file, {}, "\"PUT " + file + " HTTP/1.1\" 405 19"},
      {"POST", "/v/", {}, "\"POST /v/ HTTP/1.1\" 400 22"},
  };
  for (const Case& c : cases)
    Fetch(server.Url(c.path), c.method, c.headers, c.method == "POST" ? &request : nullptr);
  EXPECT_EQ(server.Stop(SIGTERM), 0);

  std::istringstream lines(ReadHostFile(m_errors));
  std::vector<std::string> log;
  for (std::string line; std::getline(lines, line);) log.push_back(line);
  ASSERT_EQ(log.size(), std::size(cases) + 1) << ReadHostFile(m_errors);
  const std::regex stamp(
      R"(127\.0\.0\.1 - - \[\d{2}/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/)"
      R"(\d{4}:\d{2}:\d{2}:\d{2} \+0000\] (.*))");
  // Each request came on a connection of its own, so the lines of two requests in a row may
  // come in either order: the lines are compared as a set.
  std::vector<std::string> got, want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(log[i]);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(log[i], match, stamp));
    got.push_back(match[2].str());
    want.push_back(cases[i].line);
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(log.back(), "rserver: stopped by signal 15");
}

// A stop signal ends the server with status 0, also while a client holds a keep-alive
// connection open (which the server lets idle out first).
TEST_F(RServerTest, StopsCleanlyOnTerminationAndInterrupt) {
  struct Case {
    int signal;
    bool holdConnection;
  };
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGINT, false}}) {
    SCOPED_TRACE(c.signal);
    RServer server(rctest::BuildPath("bin/rserver"), m_served, m_errors);
    ASSERT_TRUE(server.Ok());
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, server.Url("/vrsinfo.ini").c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &rctest::CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    EXPECT_EQ(body, ReadHostFile(m_served + "/vrsinfo.ini"));
    if (!c.holdConnection) curl_easy_cleanup(curl);
    EXPECT_EQ(server.Stop(c.signal), 0);
    if (c.holdConnection) curl_easy_cleanup(curl);
    EXPECT_THAT(ReadHostFile(m_errors),
                HasSubstr("rserver: stopped by signal " + std::to_string(c.signal) + "\n"));
  }
}

}  // namespace
