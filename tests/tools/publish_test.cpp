// A release that rpublish made, served by rserver, read by the client's own pieces: the
// version-check client, the download helper with its checks, the INI reader.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/tevlive_update.h"
#include "engine/update_channel.h"
#include "engine/update_settings.h"
#include "formats/checksum.h"
#include "formats/ini_file.h"
#include "net/download_helper.h"
#include "support/machine_files.h"
#include "support/temp_prefix.h"
#include "tools/rserver_process.h"
#include "tools/tool_fixture.h"
#include "update/vrs_info.h"
#include "util/reg_key.h"
#include "win/emu/module.h"
#include "win/emu/prefix.h"
#include "win/text.h"

namespace fs = std::filesystem;

namespace {

using rctest::Quote;
using rctest::ReadHostFile;
using rctest::WriteHostFile;

// Runs rpublish release; the exit status, its output and errors in *output.
int Publish(const std::string& src, const std::string& out, const std::string& options = "",
            std::string* output = nullptr) {
  std::string text;
  // The two folders are quoted but options goes in bare, so the shell splits it into separate
  // words. With 2>&1 the error messages land in the same text as the normal output.
  int status = rctest::RunCommand(Quote(rctest::BuildPath("bin/rpublish")) + " release " +
                                      Quote(src) + " " + Quote(out) + " " + options + " 2>&1",
                                  &text);
  // The text is handed over whatever the status, since the refusal tests look for their messages
  // after a failed run.
  if (output) *output = text;
  return status;
}

// rserver as a child process on a free port; stopped with SIGTERM when the object goes, which
// must end it with status 0.
class RServerProcess : public rctest::RServer {
 public:
  explicit RServerProcess(const std::string& root, const std::vector<std::string>& options = {})
      : RServer(rctest::BuildPath("bin/rserver"), root, "/dev/null", options) {}
  // A destructor can't hold an ASSERT_, which returns from the function, so a bad exit status is
  // recorded with EXPECT_EQ and the test goes on.
  ~RServerProcess() {
    const int status = Stop(SIGTERM);  // -1: it never started
    if (status != -1) {
      EXPECT_EQ(status, 0) << "rserver did not stop cleanly";
    }
  }
  // A copy would share the one child process, and both destructors would try to stop it.
  RServerProcess(const RServerProcess&) = delete;
  RServerProcess& operator=(const RServerProcess&) = delete;
};

// The status of a request sent with the path exactly as given.
long Status(const std::string& url, const char* method = "GET", const std::string* body = nullptr) {
  return rctest::Fetch(url, method, {}, body).status;
}

std::u16string Wide(const std::string& utf8) { return win::Utf8ToUtf16(utf8); }

// Every file under root, by relative path, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  // Keys are relative to root, so two trees in different places can compare equal, and the sorted
  // map makes the order of the directory walk irrelevant. Folders themselves are not recorded.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = ReadHostFile(entry.path());
  return files;
}

class PublishTest : public rctest::PrefixTest {
 protected:
  void SetUp() override {
    m_src = m_prefix.Root() + "/release";
    m_out = m_prefix.Root() + "/served";
    std::string program(300000, '\0');
    // A fixed formula gives every run the same 300000 bytes: i = 1 gives 7919 >> 5 = 247, and i =
    // 2 gives 494, which the cast cuts to 238. The bytes repeat every 8192, so the content
    // compresses.
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>((i * 7919) >> 5);
    // The set holds an empty file, a file two folders deep, a name outside ASCII, and an index.txt
    // that shares its name with the text a client unpacks from an index.
    m_files = {
        {"readme.txt", "hello\r\n"},
        {"bin/app.exe", program},
        {"bin/plugins/empty.dat", ""},
        {"\xe8\xaf\xb4\xe6\x98\x8e.txt", "\xe8\xaf\xb4\xe6\x98\x8e"},  // a name in Chinese
        {"data/index.txt", "not an index"},
    };
    for (const auto& [path, bytes] : m_files) WriteHostFile(m_src + "/" + path, bytes);
  }

  // Points the version-check client at a running server.
  void UseVersionService(const RServerProcess& server) {
    RRegKey key;
    ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kUpdateDevKey), 1);
    const std::u16string url = Wide(server.Url("/v/"));
    ASSERT_EQ(key.WriteString(kVersionUrl0Value, url.c_str()), 1);
    ASSERT_EQ(key.WriteString(kVersionUrl1Value, url.c_str()), 1);
  }

  std::string m_src, m_out;
  // Relative path with forward slashes -> bytes. It is not const because a test that changes a
  // release file must change its entry here too.
  std::map<std::string, std::string> m_files;
};

TEST_F(PublishTest, VersionAnswerNamesTheIndexWithTheRolloutGiven) {
  ASSERT_EQ(Publish(m_src, m_out), 0);
  uint32_t crc = 0;
  ASSERT_EQ(FileCrc32(win::HostToWindowsPath(m_out + "/rmobile/bin/1509/index.dat").c_str(), &crc),
            1);

  struct Case {
    std::vector<std::string> options;
    int32_t needUpdate, needUpdateApk;
  };
  const Case cases[] = {
      {{}, 1, 1},
      {{"--rollout-program", "0", "--rollout-package", "1"}, 0, 1},
      {{"--rollout-program", "0", "--switch-program", "0", "--rollout-package", "0.0"}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    RServerProcess server(m_out, c.options);
    ASSERT_TRUE(server.Ok());
    UseVersionService(server);
    RVrsInfo vrs(kDefaultTryNo);
    vrs.SetTimeout(5);
    ASSERT_EQ(vrs.VerRequest(), kVrsOk);
    EXPECT_EQ(vrs.NeedUpdate(), c.needUpdate);
    EXPECT_EQ(vrs.NeedUpdateApk(), c.needUpdateApk);
    std::u16string name, crcText;
    EXPECT_EQ(vrs.GetIndexInfo(u"rmobile", &name, &crcText), 1);
    EXPECT_EQ(name, u"index");
    EXPECT_EQ(crcText, ContainerCrcText(crc));
    EXPECT_EQ(vrs.GetIndexInfo(u"index_apk", &name, &crcText), 0);  // not published
  }

  // A second channel joins the answer without dropping the first.
  ASSERT_EQ(Publish(m_src, m_out, "--channel index_apk --index-name apk_2 --try 7"), 0);
  RServerProcess server(m_out);
  ASSERT_TRUE(server.Ok());
  UseVersionService(server);
  RVrsInfo vrs(7);
  ASSERT_EQ(vrs.VerRequest(), kVrsOk);
  std::u16string name, crcText;
  EXPECT_EQ(vrs.GetIndexInfo(u"index_apk", &name, &crcText), 1);
  EXPECT_EQ(name, u"apk_2");
  EXPECT_TRUE(
      rctest::MachineFileExists(win::HostToWindowsPath(m_out + "/rmobile_apk/bin/7/apk_2.dat")));
  EXPECT_EQ(vrs.GetIndexInfo(u"rmobile", &name, &crcText), 1);
  EXPECT_EQ(crcText, ContainerCrcText(crc));
}

// Fetches the release the way a channel does and finds every release file, verified.
TEST_F(PublishTest, ClientFetchesAndVerifiesEveryIndexAndItem) {
  ASSERT_EQ(Publish(m_src, m_out, "--version 3"), 0);
  RServerProcess server(m_out);
  ASSERT_TRUE(server.Ok());
  UseVersionService(server);
  RVrsInfo vrs(kDefaultTryNo);
  ASSERT_EQ(vrs.VerRequest(), kVrsOk);
  std::u16string indexName, indexCrc;
  ASSERT_EQ(vrs.GetIndexInfo(u"rmobile", &indexName, &indexCrc), 1);

  const std::u16string base = Wide(server.Url("/rmobile/bin/1509/"));
  const std::u16string dl = u"C:\\dl\\";
  RDownloadHelper helper;
  ASSERT_EQ(helper.DownloadFileAndDecompressCrc2(
                (base + indexName + u".dat").c_str(), (dl + u"index.dat").c_str(),
                (dl + u"index.txt").c_str(), indexCrc.c_str(), nullptr),
            kDownloadOk);
  IniFile top;
  ASSERT_EQ(top.Load((dl + u"index.txt").c_str(), IniFile::kAnsi), 1);
  EXPECT_EQ(top.GetInt(u"info", u"v", 0), 3);
  const int32_t count = top.GetInt(u"info", u"c", 0);
  ASSERT_GT(count, 0);

  std::map<std::string, std::string> fetched;  // installed relative path -> bytes
  std::set<std::u16string> seenUrls;
  for (int32_t i = 0; i < count; ++i) {
    const std::u16string n = Wide(std::to_string(i));
    const std::u16string p = top.GetString(u"info", u"p" + n, u"");
    const std::u16string m = top.GetString(u"info", u"m" + n, u"");
    ASSERT_FALSE(p.empty());
    EXPECT_NE(win::FoldCase(p), win::FoldCase(u"oem/"));
    EXPECT_NE(win::FoldCase(p), win::FoldCase(u"lang/"));
    std::u16string local = p;
    for (auto& ch : local)
      if (ch == u'/') ch = u'\\';
    ASSERT_EQ(helper.DownloadFileAndDecompress(
                  (base + p + m).c_str(), (dl + local + u"index.dat").c_str(),
                  (dl + local + u"index.txt").c_str(), m.c_str(), nullptr),
              kDownloadOk)
        << win::Utf16ToUtf8(p);
    IniFile sub;
    ASSERT_EQ(sub.Load((dl + local + u"index.txt").c_str(), IniFile::kAnsi), 1);
    for (const auto& [section, keys] : sub.Sections()) {
      SCOPED_TRACE(win::Utf16ToUtf8(section));
      const std::u16string fn = sub.GetString(section, u"fn", u"");
      const std::u16string lp = sub.GetString(section, u"lp", u"");
      const std::u16string c = sub.GetString(section, u"c", u"");
      const std::u16string sfn = sub.GetString(section, u"sfn", u"");
      const std::u16string rp = sub.GetString(section, u"rp", u"");
      ASSERT_TRUE(!fn.empty() && !c.empty() && !sfn.empty());
      const std::u16string url = base + p + rp + sfn;
      for (char16_t ch : url) ASSERT_LT(ch, 0x80) << "server names must be ASCII";
      EXPECT_TRUE(seenUrls.insert(url).second);
      const std::u16string target = dl + local + lp + fn;
      ASSERT_EQ(helper.DownloadFileAndDecompressCrc(url.c_str(), (target + u".z").c_str(),
                                                    target.c_str(), c.c_str(), nullptr),
                kDownloadOk);
      std::string installed = win::Utf16ToUtf8(lp + fn);
      for (auto& ch : installed)
        if (ch == '\\') ch = '/';
      const std::string bytes = rctest::ReadMachineFile(target);
      EXPECT_EQ(sub.GetInt(section, u"fs", -1), static_cast<int32_t>(bytes.size()));
      EXPECT_EQ(sub.GetInt(section, u"sfs", -1),
                static_cast<int32_t>(rctest::ReadMachineFile(target + u".z").size()));
      fetched[installed] = bytes;
    }
  }
  EXPECT_EQ(fetched, m_files);
}

// The update channel itself, pointed at the reference server, fetches and parses the release
// and lists every file until the release is installed beside the library.
TEST_F(PublishTest, ChannelListsEveryFileUntilTheReleaseIsInstalled) {
  const win::HMODULE standIn = reinterpret_cast<win::HMODULE>(0x10000000);
  const std::string moduleFolder = m_prefix.DriveC() + "Program Files/pocketdock/";
  win::SetThisModuleOverride(standIn);
  win::SetModulePathOverride(standIn, moduleFolder + "rcomponent.dll");
  struct Restore {
    ~Restore() {
      win::ClearModulePathOverrides();
      win::SetThisModuleOverride(nullptr);
    }
  } restore;

  ASSERT_EQ(Publish(m_src, m_out), 0);
  RServerProcess server(m_out);
  ASSERT_TRUE(server.Ok());
  UseVersionService(server);
  RRegKey key;
  ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kUpdateDevKey), 1);
  ASSERT_EQ(key.WriteString(kUpdateHostValue, Wide(server.Url("")).c_str()), 1);
  RVrsInfo vrs(kDefaultTryNo);
  ASSERT_EQ(vrs.VerRequest(), kVrsOk);
  std::u16string indexName, indexCrc;
  ASSERT_EQ(vrs.GetIndexInfo(u"rmobile", &indexName, &indexCrc), 1);

  uint32_t packedTotal = 0;
  for (const auto& entry : fs::recursive_directory_iterator(m_out + "/rmobile/bin/1509"))
    if (entry.path().extension() == ".z") packedTotal += static_cast<uint32_t>(entry.file_size());

  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "not installed");
    if (installed)
      for (const auto& [path, bytes] : m_files) WriteHostFile(moduleFolder + path, bytes);
    RTevliveUpdate channel;
    ASSERT_EQ(channel.Init(u"rmobile", nullptr), kChannelOk);
    channel.SetIndexInfo(indexName, indexCrc);
    ASSERT_EQ(channel.DownloadIndex(), kChannelOk);
    ASSERT_EQ(channel.ParseIndex(), kChannelOk);
    std::set<std::string> listed;
    for (const IndexItem& item : channel.AllItems())
      listed.insert(win::Utf16ToUtf8(channel.InstalledPath(item)));
    EXPECT_EQ(listed.size(), m_files.size());
    for (const auto& [path, bytes] : m_files) {
      std::string windows = "C:\\Program Files\\pocketdock\\" + path;
      for (auto& ch : windows)
        if (ch == '/') ch = '\\';
      EXPECT_EQ(listed.count(windows), 1u) << windows;
    }
    uint32_t total = 0, count = 0;
    channel.GetTotalInfo(&total, &count);
    EXPECT_EQ(count, installed ? 0u : m_files.size());
    EXPECT_EQ(total, installed ? 0u : packedTotal);
  }
}

TEST_F(PublishTest, ServerRefusesPathsOutsideTheTreeAndMalformedRequests) {
  ASSERT_EQ(Publish(m_src, m_out), 0);
  WriteHostFile(m_prefix.Root() + "/secret.txt", "secret");
  RServerProcess server(m_out);
  ASSERT_TRUE(server.Ok());

  struct Case {
    const char* method;
    std::string path;
    long status;
  };
  // secret.txt really exists one level above the served folder, so the 403s are refusals and not
  // failed lookups. Encoded dots and backslashes are refused like plain ones, and so is
  // /./vrsinfo.ini, although it names a served file. A folder gives 404, not a listing.
  const Case paths[] = {
      {"GET", "/rmobile/bin/1509/index.dat", 200},
      {"HEAD", "/vrsinfo.ini", 200},
      {"GET", "/../secret.txt", 403},
      {"GET", "/rmobile/../../secret.txt", 403},
      {"GET", "/rmobile/%2e%2e/%2E%2E/secret.txt", 403},
      {"GET", "/rmobile/..%5c..%5csecret.txt", 403},
      {"GET", "//secret.txt", 403},
      {"GET", "/./vrsinfo.ini", 403},
      {"GET", "/Z:/etc/passwd", 403},
      {"GET", "/rmobile/bin", 404},
      {"GET", "/missing.dat", 404},
      {"PUT", "/vrsinfo.ini", 405},
      {"DELETE", "/vrsinfo.ini", 405},
      {"POST", "/rmobile/bin/1509/index.dat", 405},
  };
  for (const Case& c : paths) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(Status(server.Url(c.path), c.method), c.status);
  }

  const auto good = BuildVrsRequest(kDefaultTryNo);
  const std::string request(good.begin(), good.end());
  std::string badCrc = request;
  // One byte is overwritten and the length kept, so a check of the length alone would let this
  // body through.
  badCrc[20] = 1;
  // In order: no body, a 34-byte prefix, one byte too many, the altered byte, and 35 zeros.
  const std::string bodies[] = {std::string(), request.substr(0, 34), request + '\0', badCrc,
                                std::string(35, '\0')};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.size());
    EXPECT_EQ(Status(server.Url("/v/"), "POST", &body), 400);
  }
  // The unaltered request still succeeds after the bad ones, which shows that the bodies caused
  // the 400s and that the server kept running.
  EXPECT_EQ(Status(server.Url("/v/"), "POST", &request), 200);
}

// The body of a version check's POST.
std::string PostAnswer(const RServerProcess& server) {
  // The status is dropped, so a failed request shows up as a body that differs from the expected
  // answer.
  const auto request = BuildVrsRequest(kDefaultTryNo);
  const std::string body(request.begin(), request.end());
  return rctest::Fetch(server.Url("/v/"), "POST", {}, &body).body;
}

int Answer(const std::string& out, const std::vector<std::string>& options,
           std::string* output = nullptr) {
  std::string line = Quote(rctest::BuildPath("bin/rpublish")) + " answer " + Quote(out);
  // Options are joined unquoted, so none may hold a space or a character special to the shell. The
  // same vector can be handed to RServerProcess, which keeps the two sides on equal options.
  for (const std::string& o : options) line += " " + o;
  std::string text;
  const int status = rctest::RunCommand(line + " 2>&1", &text);
  if (output) *output = text;
  return status;
}

// The answer file a static server hands out is, byte for byte, what rserver answers with the
// same roll-out; a later release keeps the roll-out and names its own index.
TEST_F(PublishTest, AnswerFileIsWhatRserverAnswersForTheSameRollout) {
  const std::vector<std::string> cases[] = {
      {},
      {"--rollout-program", "0.25"},
      {"--rollout-program", "0", "--switch-program", "0", "--rollout-package", "0.5"},
      {"--rollout-package", "1", "--switch-package", "1"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::PrintToString(cases[i]));
    // Each case has its own folder, because a roll-out stored in a tree is kept by later releases
    // and would carry over into the next case.
    const std::string out = m_out + std::to_string(i);
    ASSERT_EQ(Publish(m_src, out), 0);
    ASSERT_EQ(Publish(m_src, out, "--channel index_apk"), 0);
    ASSERT_EQ(Answer(out, cases[i]), 0);
    RServerProcess server(out, cases[i]);
    ASSERT_TRUE(server.Ok());
    const std::string file = ReadHostFile(out + "/vrsanswer.dat");
    // Without this, an empty file and an empty body from a failed request would count as equal.
    EXPECT_FALSE(file.empty());
    EXPECT_TRUE(PostAnswer(server) == file);
  }

  ASSERT_EQ(Publish(m_src, m_out), 0);
  ASSERT_EQ(Answer(m_out, {"--rollout-program", "0.25"}), 0);
  m_files["readme.txt"] = "a newer readme";
  WriteHostFile(m_src + "/readme.txt", m_files["readme.txt"]);
  // No roll-out is given here, yet the file must match a server started with 0.25, so the release
  // has to keep the stored fraction while it names the new index.
  ASSERT_EQ(Publish(m_src, m_out, "--version 3"), 0);
  RServerProcess server(m_out, {"--rollout-program", "0.25"});
  ASSERT_TRUE(server.Ok());
  EXPECT_TRUE(PostAnswer(server) == ReadHostFile(m_out + "/vrsanswer.dat"));

  std::string output;
  // 1e-1 is a valid number but not in plain decimal form, so it is refused. Bad option values end
  // with status 2, and a folder that does not exist with status 1.
  EXPECT_EQ(Answer(m_out, {"--rollout-program", "1e-1"}, &output), 2);
  EXPECT_NE(output.find("decimal number"), std::string::npos) << output;
  EXPECT_EQ(Answer(m_out, {"--switch-package", "2"}, &output), 2);
  EXPECT_EQ(Answer(m_prefix.Root() + "/absent", {}, &output), 1);
  EXPECT_NE(output.find("is not a folder"), std::string::npos) << output;
}

// What release prints names the top index it wrote by the host path a shell reaches it at.
TEST_F(PublishTest, ReleaseNamesItsTopIndexByHostPath) {
  struct Case {
    std::string options, index;
  };
  const Case cases[] = {
      {"", "/rmobile/bin/1509/index.dat"},
      {"--channel index_apk --try 7 --index-name next", "/rmobile_apk/bin/7/next.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string output;
    ASSERT_EQ(Publish(m_src, m_out, c.options, &output), 0) << output;
    // With the five files of SetUp the line starts "published 5 files in 3 sub-indexes: ". The CRC
    // value after it is not checked.
    const std::string line = "published " + std::to_string(m_files.size()) +
                             " files in 3 sub-indexes: " + m_out + c.index + ", container CRC ";
    // rfind with position 0 matches at the very start or not at all, so any message printed ahead
    // of this line fails the test.
    EXPECT_EQ(output.rfind(line, 0), 0u) << output;
    EXPECT_TRUE(fs::is_regular_file(m_out + c.index));
  }
}

TEST_F(PublishTest, SameReleaseGivesIdenticalTrees) {
  ASSERT_EQ(Publish(m_src, m_prefix.Root() + "/one"), 0);
  ASSERT_EQ(Publish(m_src, m_prefix.Root() + "/two"), 0);
  const auto one = Tree(m_prefix.Root() + "/one");
  // The tree holds the indexes as well as the files, so it must have more than 5 entries. This
  // also keeps two empty trees from passing as identical.
  EXPECT_GT(one.size(), m_files.size());
  EXPECT_EQ(one, Tree(m_prefix.Root() + "/two"));
}

TEST_F(PublishTest, RefusesWhatTheIndexesCannotCarry) {
  struct Case {
    std::vector<std::string> files;
    std::string expected;
  };
  const Case cases[] = {
      {{"bin/ lead.txt"}, "white space"},
      {{"trail.txt "}, "white space"},
      {{"a\tb.txt"}, "control character"},
      {{"Setup.exe", "setup.EXE"}, "differ only in case"},
      {{"\xf0\x9f\x98\x80.txt"}, "code page 936"},  // an emoji
      {{}, "holds no files"},
      // Names Windows does not keep as written, named with the rule they break.
      {{"ok.txt", "CON"}, "CON: the name is a device name"},
      {{"nul.txt"}, "nul.txt: the name is a device name"},
      {{"COM1.dat"}, "COM1.dat: the name is a device name"},
      {{"lpt9.tar.gz"}, "lpt9.tar.gz: the name is a device name"},
      {{"aux/in.txt"}, "aux: the name is a device name"},
      {{"a?b.txt"}, "a?b.txt: the name holds a character Windows reserves"},
      {{"a*b.txt"}, "holds a character Windows reserves"},
      {{"a<b>.txt"}, "holds a character Windows reserves"},
      {{"a|b.txt"}, "holds a character Windows reserves"},
      {{"a\"b.txt"}, "holds a character Windows reserves"},
      {{"a\\b.txt"}, "holds a character Windows reserves"},
      {{"s.txt:zone"}, "s.txt:zone: the name names a stream"},
      {{"x.dll."}, "x.dll.: the name ends in a dot"},
      {{"dir./f.txt"}, "dir.: the name ends in a dot"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::string src = m_prefix.Root() + "/bad" + std::to_string(i);
    fs::create_directories(src);
    for (const std::string& f : cases[i].files) WriteHostFile(src + "/" + f, "x");
    std::string output;
    EXPECT_EQ(Publish(src, m_prefix.Root() + "/badout", "", &output), 1);
    EXPECT_NE(output.find(cases[i].expected), std::string::npos) << output;
  }
  std::string output;
  EXPECT_EQ(Publish(m_prefix.Root() + "/absent", m_out, "", &output), 1);
  EXPECT_NE(output.find("is not a folder"), std::string::npos) << output;
  EXPECT_EQ(Publish(m_src, m_out, "--channel other", &output), 2);
  EXPECT_FALSE(fs::exists(m_prefix.Root() + "/badout/vrsinfo.ini"));
}

}  // namespace
