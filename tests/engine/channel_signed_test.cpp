// A channel that holds publisher keys against what a malicious server or mirror can send: it
// installs only what a key signed, refuses everything else at the step it arrives in, and
// leaves nothing unverified in the download folder. A channel without keys takes a signed tree
// as any other.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/channel_fixture.h"
#include "engine/release_check.h"
#include "engine/tevlive_update.h"
#include "log/log_writer.h"
#include "support/release_keys.h"
#include "support/test_server.h"

namespace {

using rctest::ChannelSiteTest;
using rctest::MachineFileExists;
using rctest::Pack;
using rctest::ReadMachineFile;
using rctest::Reply;
using rctest::RTestServer;
using rctest::Sha256Of;
using rctest::SignatureOf;
using rctest::WriteMachineFile;

// The files of one signed release of channel "rmobile" as a server serves them below /s/: the
// top index (v, one sub-index "bin/" with m0 and h0, maybe expires), its signature, the
// sub-index (items with H) and the item containers.
struct SignedTree {
  std::string topText;
  std::string top;  // the container
  std::string signature;
  std::string subText;
  std::string subName;                       // the sub-index's MD5 name
  std::map<std::string, std::string> items;  // container by server file name

  // Routes every file on server (a previous route of the same path is replaced).
  void Serve(RTestServer& server) const {
    server.Route("/s/index.dat", Reply::Whole(top));
    server.Route("/s/index.dat.sig", Reply::Whole(signature));
    server.Route("/s/bin/" + subName, Reply::Whole(Pack(subText)));
    for (const auto& [name, container] : items)
      server.Route("/s/bin/" + name, Reply::Whole(container));
  }
};

class SignedChannelTest : public ChannelSiteTest {
 protected:
  void SetUp() override {
    ChannelSiteTest::SetUp();
    ASSERT_TRUE(m_publisher.Generate());
    ASSERT_TRUE(m_stranger.Generate());
    UseServers({&m_server});
  }
  void TearDown() override {
    RReleaseCheck::SetClockForTest(nullptr);
    ChannelSiteTest::TearDown();
  }

  // The sub-index text of files, each item with the SHA-256 of its content.
  static std::string SubText(const std::vector<SiteFile>& files) {
    std::string text = "[info]\nc=0\n";
    for (const SiteFile& f : files) {
      text += "[" + f.name + "]\nLP=" + f.localPath + "\nC=" + rctest::ItemCrcOf(f.content) +
              "\nH=" + Sha256Of(f.content) + "\nSFN=" + f.name +
              ".z\nFS=" + std::to_string(f.content.size()) +
              "\nSFS=" + std::to_string(Pack(f.content).size()) + "\n";
    }
    return text;
  }
  // The top index over subText, signed by signer; extra lines go into its info section.
  static void SignTop(SignedTree* tree, int version, const RReleaseSigner& signer,
                      const std::string& extra = "") {
    tree->subName = rctest::SubIndexMd5(tree->subText);
    tree->topText = "[info]\nv=" + std::to_string(version) + "\nc=1\np0=bin/\nm0=" + tree->subName +
                    "\nh0=" + Sha256Of(tree->subText) + "\n" + extra;
    tree->top = Pack(tree->topText);
    tree->signature = SignatureOf(signer, tree->top);
  }
  // The release as it was before signing: no H, no h0, no signature.
  static void Unsign(SignedTree* tree, const std::vector<SiteFile>& files) {
    tree->subText = IndexText(files);
    tree->subName = rctest::SubIndexMd5(tree->subText);
    tree->topText = "[info]\nv=2\nc=1\np0=bin/\nm0=" + tree->subName + "\n";
    tree->top = Pack(tree->topText);
    tree->signature.clear();
  }
  SignedTree Release(int version, const std::vector<SiteFile>& files,
                     const std::string& extra = "") const {
    SignedTree tree;
    tree.subText = SubText(files);
    for (const SiteFile& f : files) tree.items[f.name + ".z"] = Pack(f.content);
    SignTop(&tree, version, m_publisher, extra);
    return tree;
  }

  // What a run of the channel came to.
  enum class Outcome {
    kInstalled,     // every step 0, the release's files in place
    kIndexRefused,  // DownloadIndex failed
    kItemRefused,   // the index was taken, DownloadFiles failed
    kNothingToDo,   // the index was taken and listed nothing
  };
  struct Run {
    Outcome outcome;
    int32_t code;  // the failing step's code, else 0
  };
  static Run RunChannel() {
    RTevliveUpdate channel;
    EXPECT_EQ(channel.Init(u"rmobile", nullptr), 0);
    if (const int32_t r = channel.DownloadIndex(); r != 0) return {Outcome::kIndexRefused, r};
    if (const int32_t r = channel.ParseIndex(); r != 0) return {Outcome::kIndexRefused, r};
    if (!channel.HasItems()) return {Outcome::kNothingToDo, 0};
    if (const int32_t r = channel.DownloadFiles(); r != 0) return {Outcome::kItemRefused, r};
    EXPECT_EQ(channel.UpdateFiles(), 0);
    return {Outcome::kInstalled, 0};
  }
  // No file of the download folder but the ones that passed: after a refused index no index
  // file, after a refused item neither of its files.
  static void ExpectNothingUnverified(Outcome outcome) {
    std::vector<std::u16string> absent;
    if (outcome == Outcome::kIndexRefused) {
      absent = {u"index.txt", u"index.dat", u"index.dat.sig"};
    } else if (outcome == Outcome::kItemRefused) {
      absent = {u"bin\\a.dll", u"bin\\a.dll.z"};
    }
    for (const std::u16string& name : absent) {
      EXPECT_FALSE(MachineFileExists(DownloadFile(name))) << rctest::Narrow(name);
    }
  }

  // Other bytes than a.dll's, of its size and CRC.
  std::string Forged() const {
    return rctest::ForgeCrc(std::string(m_a.content.size(), 'e'), m_a.content);
  }

  RReleaseSigner m_publisher, m_stranger;
  RTestServer m_server;
  const SiteFile m_a{"a.dll", "", std::string(5000, 'a') + "release 2"};
  const SiteFile m_b{"b.txt", "data\\", "second file, in a folder"};
};

int64_t Year2030() { return 1893456000; }

TEST_F(SignedChannelTest, AChannelWithTheKeyInstallsOnlyWhatTheKeySigned) {
  const std::string oldA = std::string(5000, 'a') + "release 1";
  struct Case {
    const char* label;
    std::function<void(SignedTree*)> tamper;  // on the good release before it is served
    Outcome want;
    int32_t wantCode;
    std::string trusted = "publisher";  // "publisher", "stranger", "both", "none", "garbage"
  };
  const SignedTree good = Release(2, {m_a, m_b});
  const SignedTree older = Release(1, {{"a.dll", "", oldA}, m_b});
  const Case cases[] = {
      {"signed", [](SignedTree*) {}, Outcome::kInstalled, 0},
      {"unsigned tree",
       [&](SignedTree* t) {
         Unsign(t, {m_a, m_b});
       },
       Outcome::kIndexRefused, -1},
      {"signed by another key", [&](SignedTree* t) { SignTop(t, 2, m_stranger); },
       Outcome::kIndexRefused, -1},
      {"one byte of the top container flipped",
       [](SignedTree* t) { t->top[t->top.size() / 2] ^= 0x01; }, Outcome::kIndexRefused, -1},
      {"one byte of the signature flipped", [](SignedTree* t) { t->signature[10] ^= 0x01; },
       Outcome::kIndexRefused, -1},
      {"empty signature", [](SignedTree* t) { t->signature.clear(); }, Outcome::kIndexRefused, -1},
      {"signature twice as long", [](SignedTree* t) { t->signature += t->signature; },
       Outcome::kIndexRefused, -1},
      {"one byte of the sub-index flipped", [](SignedTree* t) { t->subText[20] ^= 0x01; },
       Outcome::kIndexRefused, -1},
      // The MD5 name matches what is served (as an MD5 collision would make it), the signed
      // SHA-256 does not.
      {"sub-index with its MD5 name but another SHA-256",
       [&](SignedTree* t) {
         const std::string h0 = Sha256Of(t->subText);
         t->subText += "[extra.dll]\nC=1\nSFN=extra.dll.z\n";
         t->subName = rctest::SubIndexMd5(t->subText);
         t->topText = "[info]\nv=2\nc=1\np0=bin/\nm0=" + t->subName + "\nh0=" + h0 + "\n";
         t->top = Pack(t->topText);
         t->signature = SignatureOf(m_publisher, t->top);
       },
       Outcome::kIndexRefused, -1},
      {"sub-index of the older release under the new name",
       [&](SignedTree* t) { t->subText = older.subText; }, Outcome::kIndexRefused, -1},
      {"one byte of an item container flipped",
       [](SignedTree* t) {
         std::string& z = t->items["a.dll.z"];
         z[z.size() / 2] ^= 0x01;
       },
       Outcome::kItemRefused, -5},
      {"item replaced by one of the same size and CRC",
       [&](SignedTree* t) {
         const std::string forged = Forged();
         ASSERT_EQ(rctest::Crc(forged), rctest::Crc(m_a.content));
         t->items["a.dll.z"] = Pack(forged);
       },
       Outcome::kItemRefused, -2},
      {"item without H",
       [&](SignedTree* t) {
         const size_t at = t->subText.find("H=");
         t->subText.erase(at, t->subText.find('\n', at) + 1 - at);
         SignTop(t, 2, m_publisher);
       },
       Outcome::kItemRefused, -2},
      {"sub-index without h0",
       [&](SignedTree* t) {
         t->topText = "[info]\nv=2\nc=1\np0=bin/\nm0=" + t->subName + "\n";
         t->top = Pack(t->topText);
         t->signature = SignatureOf(m_publisher, t->top);
       },
       Outcome::kIndexRefused, -1},
      {"expired", [&](SignedTree* t) { SignTop(t, 2, m_publisher, "expires=1893455999\n"); },
       Outcome::kIndexRefused, -1},
      {"expires at this second",
       [&](SignedTree* t) { SignTop(t, 2, m_publisher, "expires=1893456000\n"); },
       Outcome::kInstalled, 0},
      {"expiry that is no number",
       [&](SignedTree* t) { SignTop(t, 2, m_publisher, "expires=soon\n"); }, Outcome::kIndexRefused,
       -1},
      {"rotated: the second key signed", [&](SignedTree* t) { SignTop(t, 2, m_stranger); },
       Outcome::kInstalled, 0, "both"},
      {"a key that cannot be read trusts nothing", [](SignedTree*) {}, Outcome::kIndexRefused, -1,
       "garbage"},
      {"without a key a signed tree works as any", [](SignedTree*) {}, Outcome::kInstalled, 0,
       "none"},
      {"without a key an unsigned tree works as any",
       [&](SignedTree* t) {
         Unsign(t, {m_a, m_b});
       },
       Outcome::kInstalled, 0, "none"},
  };
  RReleaseCheck::SetClockForTest(&Year2030);
  const std::string publisher = rctest::KeyLine(m_publisher);
  const std::string stranger = rctest::KeyLine(m_stranger);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(rctest::HostPathOf(rctest::kModuleFolder));
    const std::map<std::string, std::string> keys = {{"publisher", publisher},
                                                     {"stranger", stranger},
                                                     {"both", publisher + " " + stranger},
                                                     {"none", ""},
                                                     {"garbage", "not-a-key"}};
    rctest::TrustKeys(keys.at(c.trusted));
    UseServers({&m_server});
    SignedTree tree = good;
    c.tamper(&tree);
    tree.Serve(m_server);
    const Run run = RunChannel();
    EXPECT_EQ(run.outcome, c.want);
    EXPECT_EQ(run.code, c.wantCode);
    const bool installed = c.want == Outcome::kInstalled;
    EXPECT_EQ(MachineFileExists(ModuleFile(u"a.dll")), installed);
    EXPECT_EQ(MachineFileExists(ModuleFile(u"data\\b.txt")), installed);
    if (installed) {
      EXPECT_TRUE(ReadMachineFile(ModuleFile(u"a.dll")) == m_a.content);
    }
    ExpectNothingUnverified(run.outcome);
  }
}

// An older signed release, whole (rollback): after the newer one was installed, the older
// index is not used, nothing is listed and nothing changes.
TEST_F(SignedChannelTest, AnOlderSignedReleaseIsNotUsed) {
  rctest::TrustKeys(rctest::KeyLine(m_publisher));
  Release(3, {m_a, m_b}).Serve(m_server);
  ASSERT_EQ(RunChannel().outcome, Outcome::kInstalled);
  Release(2, {{"a.dll", "", "rolled back"}, m_b}).Serve(m_server);
  EXPECT_EQ(RunChannel().outcome, Outcome::kNothingToDo);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"a.dll")), m_a.content);
}

// A signature that never ends is cut off at the container bound and refused; so is one the
// server does not have.
TEST_F(SignedChannelTest, AnEndlessOrMissingSignatureIsRefused) {
  rctest::TrustKeys(rctest::KeyLine(m_publisher));
  const SignedTree tree = Release(2, {m_a});
  for (Reply reply : {Reply::Endless(), Reply::Whole("not found", 404), Reply::Drop()}) {
    tree.Serve(m_server);
    m_server.Route("/s/index.dat.sig", reply);
    EXPECT_EQ(RunChannel().outcome, Outcome::kIndexRefused);
    EXPECT_FALSE(MachineFileExists(DownloadFile(u"index.txt")));
    EXPECT_FALSE(MachineFileExists(DownloadFile(u"index.dat.sig")));
  }
}

// A tampered item is refused by DownloadAndUpdateFile too, before it reaches its destination;
// the signed one is put in place.
TEST_F(SignedChannelTest, DownloadAndUpdateFileTakesOnlyTheSignedItem) {
  rctest::TrustKeys(rctest::KeyLine(m_publisher));
  SignedTree tree = Release(2, {m_a});
  tree.items["a.dll.z"] = Pack(Forged());
  tree.Serve(m_server);
  RTevliveUpdate channel;
  ASSERT_EQ(channel.Init(u"rmobile", nullptr), 0);
  ASSERT_EQ(channel.DownloadIndex(), 0);
  ASSERT_EQ(channel.ParseIndex(), 0);
  const std::u16string target = ModuleFile(u"elsewhere\\a.dll");
  EXPECT_EQ(channel.DownloadAndUpdateFile(u"a.dll", target.c_str()), -1);
  EXPECT_FALSE(MachineFileExists(target));
  EXPECT_FALSE(MachineFileExists(DownloadFile(u"bin\\a.dll")));

  Release(2, {m_a}).Serve(m_server);
  EXPECT_EQ(channel.DownloadAndUpdateFile(u"a.dll", target.c_str()), 0);
  EXPECT_EQ(ReadMachineFile(target), m_a.content);
}

// Each refusal says which check failed and for which file.
TEST_F(SignedChannelTest, EveryRefusalIsLoggedWithItsCheckAndFile) {
  std::filesystem::create_directories(rctest::HostPathOf(u"C:\\log"));
  ASSERT_EQ(LogWriter().Start(u"C:\\log\\signed.log"), 1);
  rctest::TrustKeys(rctest::KeyLine(m_publisher));
  RReleaseCheck::SetClockForTest(&Year2030);
  SignedTree tree = Release(2, {m_a});
  tree.signature = SignatureOf(m_stranger, tree.top);
  tree.Serve(m_server);
  RunChannel();
  SignTop(&tree, 2, m_publisher, "expires=1000\n");
  tree.Serve(m_server);
  RunChannel();
  tree = Release(2, {m_a});
  tree.items["a.dll.z"] = Pack(Forged());
  tree.Serve(m_server);
  RunChannel();
  LogWriter().Stop();
  const std::string log = ReadMachineFile(u"C:\\log\\signed.log");
  for (const std::string& line : std::vector<std::string>{
           "RTevliveUpdate::Init rmobile: releases must be signed, 1 keys",
           "RReleaseCheck signature: '" + m_server.Url("/s/index.dat") +
               "' is not signed by any of the 1 keys, index refused",
           "RReleaseCheck expires: '", "' expired at 1000 (now 1893456000), index refused",
           "RReleaseCheck SHA-256: item 'a.dll' is "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

}  // namespace
