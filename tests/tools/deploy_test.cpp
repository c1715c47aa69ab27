// A release deployed the documented way: rpublish writes the tree, its version answer and an
// nginx server block, and Debian's nginx alone serves it (no rserver anywhere). The library is
// loaded by path and driven through DllQueryInterface, as a host does, with the machine pointed
// at nginx through the UpdateDev values.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/update_channel.h"
#include "engine/update_settings.h"
#include "formats/checksum.h"
#include "rcomponent.h"
#include "support/nginx_server.h"
#include "support/tally_journal.h"
#include "support/temp_prefix.h"
#include "tools/tool_fixture.h"
#include "update/vrs_info.h"
#include "util/reg_key.h"
#include "win/emu/prefix.h"
#include "win/text.h"

namespace fs = std::filesystem;

namespace {

using rctest::Fetch;
using rctest::HttpAnswer;
using rctest::Quote;
using rctest::ReadHostFile;
using rctest::WriteHostFile;

// Runs rpublish with args; its exit status, and its standard output in *out.
int Rpublish(const std::string& args, std::string* out = nullptr) {
  return rctest::RunCommand(Quote(rctest::BuildPath("bin/rpublish")) + " " + args, out);
}

std::string VersionRequest() {
  const auto bytes = BuildVrsRequest(kDefaultTryNo);
  return std::string(bytes.begin(), bytes.end());
}

template <class Interface>
struct Released {
  void operator()(Interface* object) const { object->Release(); }
};

// A machine with the library installed in C:\pocketdock, an older copy of the program files
// beside it; a release of both channels published under served/ and served by nginx from the
// block rpublish wrote for it.
class DeployTest : public rctest::PrefixTest {
 protected:
  void SetUp() override {
    m_install = m_prefix.DriveC() + "pocketdock/";
    ASSERT_TRUE(rctest::CopyBuiltFile("rcomponent.dll", m_install + "rcomponent.dll"));
    ASSERT_TRUE(rctest::CopyBuiltFile("rtally.dll", m_install + "rtally.dll"));
    ASSERT_TRUE(rctest::SetInstallPath(u"C:\\pocketdock"));
    m_served = m_prefix.Root() + "/served";
    const std::string program = m_prefix.Root() + "/program", package = m_prefix.Root() + "/apk";
    for (const auto& [path, bytes] : m_program) WriteHostFile(program + "/" + path, bytes);
    for (const auto& [path, bytes] : m_package) WriteHostFile(package + "/" + path, bytes);
    ASSERT_EQ(
        Rpublish("release " + Quote(program) + " " + Quote(m_served) + " --version 2 >/dev/null"),
        0);
    ASSERT_EQ(Rpublish("release " + Quote(package) + " " + Quote(m_served) +
                       " --channel index_apk --version 2 >/dev/null"),
              0);
    WriteHostFile(m_install + "readme.txt", "an older readme\n");
    WriteHostFile(m_install + "phoneupcfg.dat", "[common]\r\ngroup=1\r\n");
  }

  // nginx with the server block of 'rpublish nginx served' plus options; the machine pointed
  // at it.
  void StartNginx(const std::string& options = "") {
    m_nginx = std::make_unique<rctest::NginxServer>([&](int port) {
      std::string block;
      EXPECT_EQ(Rpublish("nginx " + Quote(m_served) +
                             " --listen 127.0.0.1:" + std::to_string(port) + " " + options,
                         &block),
                0);
      return block;
    });
    ASSERT_TRUE(m_nginx->Ok()) << m_nginx->ErrorLog();
    RRegKey key;
    ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kUpdateDevKey), 1);
    const std::u16string url = win::Utf8ToUtf16(m_nginx->Url(""));
    ASSERT_EQ(key.WriteString(kVersionUrl0Value, (url + u"/v/").c_str()), 1);
    ASSERT_EQ(key.WriteString(kVersionUrl1Value, (url + u"/v/").c_str()), 1);
    ASSERT_EQ(key.WriteString(kUpdateHostValue, url.c_str()), 1);
  }

  void LoadLibrary() {
    m_library = dlopen((m_install + "rcomponent.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_library, nullptr) << dlerror();
    m_query = reinterpret_cast<DllQueryInterfaceFn>(dlsym(m_library, "DllQueryInterface"));
    ASSERT_NE(m_query, nullptr);
  }

  template <class Interface>
  std::unique_ptr<Interface, Released<Interface>> Query(const GUID& iid) {
    return std::unique_ptr<Interface, Released<Interface>>(static_cast<Interface*>(m_query(iid)));
  }

  // One run of the update object: CheckUpdate's result and the number of files it listed;
  // when there are any, downloads and replaces them.
  void RunUpdate(int32_t* check, uint32_t* count) {
    auto update = Query<IMobileUpdate>(IID_IMobileUpdate);
    ASSERT_NE(update, nullptr);
    ASSERT_EQ(update->Init(), 0);
    *check = update->CheckUpdate();
    uint32_t size = 0;
    update->GetTotalInfo(&size, count);
    if (*check != 0)
      ADD_FAILURE() << "CheckUpdate gave " << *check << "; the library's log:\n" << Log();
    if (*check != 0 || *count == 0) return;
    EXPECT_EQ(update->DownloadFiles(), 0);
    EXPECT_EQ(update->UpdateFiles(), 0);
  }

  // What the library's log files hold (the update writes them below the installation).
  std::string Log() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_install + "log", ec)) {
      text +=
          "--- " + entry.path().filename().string() + "\n" + ReadHostFile(entry.path().string());
    }
    return text;
  }

  void ExpectInstalled(const std::map<std::string, std::string>& files) {
    for (const auto& [path, bytes] : files)
      EXPECT_TRUE(ReadHostFile(m_install + path) == bytes) << path << " is not as published";
  }

  const std::map<std::string, std::string> m_program = {
      {"readme.txt", "published readme\n"},
      {"bin/tool.dat", std::string(70000, 't')},
  };
  const std::map<std::string, std::string> m_package = {{"dock.apk", "package bytes"}};
  std::string m_install, m_served;
  std::unique_ptr<rctest::NginxServer> m_nginx;
  void* m_library = nullptr;
  DllQueryInterfaceFn m_query = nullptr;
};

TEST_F(DeployTest, FullUpdateOfBothChannelsFromNginxAlone) {
  StartNginx();
  LoadLibrary();
  int32_t check = -1;
  uint32_t count = 0;
  RunUpdate(&check, &count);
  ASSERT_EQ(check, 0);
  EXPECT_EQ(count, m_program.size() + m_package.size());
  ExpectInstalled(m_program);
  ExpectInstalled(m_package);

  RunUpdate(&check, &count);
  EXPECT_EQ(check, 0);
  EXPECT_EQ(count, 0u) << "everything is installed";
  const std::string log = m_nginx->AccessLog();
  EXPECT_NE(log.find("\"POST /v/ HTTP/1.1\" 200"), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /rmobile_apk/bin/1509/index_apk.dat HTTP/1.1\" 200"),
            std::string::npos);
}

TEST_F(DeployTest, ChannelFileObjectPutsAChangedFileBack) {
  StartNginx();
  LoadLibrary();
  for (const auto& [path, bytes] : m_program) WriteHostFile(m_install + path, bytes);
  WriteHostFile(m_install + "bin/tool.dat", "changed locally");
  auto channel = Query<IRChannelFile>(IID_IRChannelFile);
  ASSERT_NE(channel, nullptr);
  ASSERT_EQ(channel->Init(u"rmobile", u""), 0);
  ASSERT_EQ(channel->CheckUpdate(), 0);
  ASSERT_EQ(channel->DownloadFiles(), 0);
  ASSERT_EQ(channel->UpdateFiles(), 0);
  ExpectInstalled(m_program);
}

// The roll-out lives in the answer file: re-publishing it widens the roll-out of a running
// server, and the client's draw follows each answer.
TEST_F(DeployTest, RolloutWidensByRepublishingTheAnswer) {
  StartNginx();
  struct Step {
    std::string options;
    int32_t needUpdate, needUpdateApk;
  };
  const Step steps[] = {
      {"--rollout-program 0 --rollout-package 0", 0, 0},
      {"--rollout-package 1", 0, 1},                     // the program fraction stays 0
      {"--switch-program 0 --rollout-program 0", 1, 1},  // the switch overrides the fraction
      {"--rollout-program 0", 0, 1},  // a fraction alone: its switch is the default again
      {"--rollout-program 1", 1, 1},
  };
  uint32_t crc = 0;
  ASSERT_EQ(
      FileCrc32(win::HostToWindowsPath(m_served + "/rmobile/bin/1509/index.dat").c_str(), &crc), 1);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.options);
    ASSERT_EQ(Rpublish("answer " + Quote(m_served) + " " + step.options + " >/dev/null"), 0);
    RVrsInfo vrs(kDefaultTryNo);
    vrs.SetTimeout(5);
    ASSERT_EQ(vrs.VerRequest(), kVrsOk);
    EXPECT_EQ(vrs.NeedUpdate(), step.needUpdate);
    EXPECT_EQ(vrs.NeedUpdateApk(), step.needUpdateApk);
    std::u16string name, crcText;
    EXPECT_EQ(vrs.GetIndexInfo(u"rmobile", &name, &crcText), 1);
    EXPECT_EQ(name, u"index");
    EXPECT_EQ(crcText, ContainerCrcText(crc));
    EXPECT_EQ(vrs.GetIndexInfo(u"index_apk", &name, &crcText), 1);
    EXPECT_EQ(name, u"index_apk");
  }

  // Nobody takes part, then everybody: the same server, the update object's own decision.
  LoadLibrary();
  int32_t check = -1;
  uint32_t count = 0;
  ASSERT_EQ(
      Rpublish("answer " + Quote(m_served) + " --rollout-program 0 --rollout-package 0 >/dev/null"),
      0);
  RunUpdate(&check, &count);
  EXPECT_EQ(check, 0);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(
      Rpublish("answer " + Quote(m_served) + " --rollout-program 1 --rollout-package 1 >/dev/null"),
      0);
  RunUpdate(&check, &count);
  EXPECT_EQ(check, 0);
  EXPECT_EQ(count, m_program.size() + m_package.size());
  ExpectInstalled(m_program);
}

TEST_F(DeployTest, ServesTheTreeAndTheAnswerAndNothingElse) {
  WriteHostFile(m_prefix.Root() + "/secret.txt", "secret");
  fs::create_symlink(m_prefix.Root() + "/secret.txt", m_served + "/link.txt");
  StartNginx();
  const std::string request = VersionRequest();
  const std::string answer = ReadHostFile(m_served + "/vrsanswer.dat");
  ASSERT_FALSE(answer.empty());
  struct Case {
    std::string method, path;
    long status;
  };
  const Case cases[] = {
      {"GET", "/rmobile/bin/1509/index.dat", 200},
      {"HEAD", "/rmobile_apk/bin/1509/index_apk.dat", 200},
      {"GET", "/vrsinfo.ini", 200},
      {"GET", "/v/", 403},
      {"HEAD", "/v/", 403},
      {"POST", "/rmobile/bin/1509/index.dat", 405},
      {"PUT", "/vrsinfo.ini", 405},
      {"DELETE", "/vrsinfo.ini", 405},
      {"GET", "/../secret.txt", 400},
      {"GET", "/rmobile/%2e%2e/%2e%2e/secret.txt", 400},
      {"GET", "/link.txt", 403},
      {"GET", "/rmobile/", 403},
      {"GET", "/missing.dat", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpAnswer got = Fetch(m_nginx->Url(c.path), c.method);
    EXPECT_EQ(got.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(got.headers["content-type"], "application/octet-stream");
    }
    EXPECT_EQ(got.body.find("secret"), std::string::npos);
  }
  const HttpAnswer posted = Fetch(m_nginx->Url("/v/"), "POST", {}, &request);
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(posted.body, answer);
}

// The answer alone on one server, the files on another (a CDN): the block serves nothing but
// the version check.
TEST_F(DeployTest, AnswerOnlyBlockServesTheVersionCheckAlone) {
  StartNginx("--answer-only");
  const std::string request = VersionRequest();
  const HttpAnswer posted = Fetch(m_nginx->Url("/v/"), "POST", {}, &request);
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, ReadHostFile(m_served + "/vrsanswer.dat"));
  for (const char* path : {"/rmobile/bin/1509/index.dat", "/vrsanswer.dat", "/vrsinfo.ini"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Fetch(m_nginx->Url(path)).status, 404);
  }
}

}  // namespace
