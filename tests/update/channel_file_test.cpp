// The channel-file object: one host-named channel checked against the version-check service
// and the update servers (local servers), then downloaded and put in place.
#include "update/channel_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/channel_fixture.h"
#include "engine/update_settings.h"
#include "support/machine_files.h"
#include "support/test_server.h"
#include "support/text.h"
#include "win/holder.h"
#include "win/text.h"

namespace {

using rctest::MachineFileExists;
using rctest::Narrow;
using rctest::ReadMachineFile;
using rctest::RTestServer;
using rctest::SetVersionUrls;
using rctest::Wide;
using rctest::WriteMachineFile;

using ChannelFilePtr = win::ObjectHolder<RChannelFile>;
ChannelFilePtr NewChannelFile() { return win::ObjectHolder<RChannelFile>::Share(new RChannelFile); }

std::vector<std::u16string> ListedNames(const RChannelFile& object) {
  return rctest::FileNames(object.Channel().ItemsToUpdate());
}

constexpr char16_t kChannel[] = u"rdriver";

// The channel "rdriver" published on m_server below /s/: its top index (as rdriver.dat unless
// published under another name) names the sub-index bin/, which lists a.dll and b.dat
// (installed in the library's folder and below data\). The version-check URLs point at a port
// nobody listens on until UseVersionService.
class ChannelFileTest : public rctest::ChannelSiteTest {
 protected:
  void SetUp() override {
    ChannelSiteTest::SetUp();
    SetVersionUrls(rctest::RefusedUrl() + "/v/");
    WriteServerConfig("[common]\nChannelCount=1\n[Channel0]\nIndexName=rdriver\nServer0=" +
                      m_server.Url("/s/") + "\n");
  }

  void UseVersionService(const std::string& text) { rctest::ServeVersionAnswer(m_server, text); }

  // Publishes the channel with its top index as name + ".dat"; returns the top index's CRC text.
  std::string PublishTop(const std::string& name) {
    return PublishChannel(m_server, "/s/", name, "bin/", m_files);
  }
  std::string TopText() const { return TopIndexText("bin/", m_files); }

  const std::vector<SiteFile> m_files = {{"a.dll", "", std::string(3000, 'a')},
                                         {"b.dat", "data\\", "bravo\r\n"}};
  RTestServer m_server;
};

TEST_F(ChannelFileTest, WithTheVersionServiceUnreachableTheIndexIsFetchedUnderTheChannelsName) {
  PublishTop("rdriver");
  ChannelFilePtr object = NewChannelFile();
  ASSERT_EQ(object->Init(kChannel, nullptr), 0);
  EXPECT_EQ(object->CheckUpdate(), 0);
  EXPECT_EQ(m_server.RequestCount("/s/rdriver.dat"), 1u);
  EXPECT_EQ(ReadMachineFile(DownloadFile(u"rdriver.txt")), TopText());
  EXPECT_EQ(ListedNames(*object.Get()), (std::vector<std::u16string>{u"a.dll", u"b.dat"}));
}

TEST_F(ChannelFileTest, TheVersionAnswerNamesTheIndexAndItsCrc) {
  // "rmobile" is served as its index name "index".
  WriteServerConfig(
      "[common]\nChannelCount=2\n[Channel0]\nIndexName=rdriver\nServer0=" + m_server.Url("/s/") +
      "\n[Channel1]\nIndexName=index\nServer0=" + m_server.Url("/s/") + "\n");
  struct Case {
    const char* label;
    const char16_t* channel;
    std::string section;  // the answer's text after [common]; "{crc}" stands for the right CRC
    const char* fetched;  // the index container the channel asks for
    int32_t want;
  };
  const Case cases[] = {
      {"name and CRC", kChannel, "[rdriver]\nv=rdriver_v7\nc={crc}\n", "/s/rdriver_v7.dat", 0},
      {"a CRC the container does not have", kChannel, "[rdriver]\nv=rdriver_v7\nc=0badc0de\n",
       "/s/rdriver_v7.dat", -1},
      {"a name without CRC: the channel's own index", kChannel, "[rdriver]\nv=rdriver_v7\n",
       "/s/rdriver.dat", 0},
      {"no section for the channel", kChannel, "[other]\nv=rdriver_v7\nc={crc}\n", "/s/rdriver.dat",
       0},
      {"program files: the channel's own section", u"rmobile", "[rmobile]\nv=index_v2\nc={crc}\n",
       "/s/index_v2.dat", 0},
      {"program files: the section older servers wrote", u"rmobile",
       "[index]\nv=index_v2\nc={crc}\n", "/s/index_v2.dat", 0},
      {"program files: the channel's own section first", u"rmobile",
       "[index]\nv=index\nc={crc}\n[rmobile]\nv=index_v2\nc={crc}\n", "/s/index_v2.dat", 0},
      {"program files: a CRC the top index does not have", u"rmobile",
       "[rmobile]\nv=index\nc=0badc0de\n", "/s/index.dat", -1},
  };
  const std::string crc = PublishTop("rdriver_v7");
  PublishTop("rdriver");
  PublishTop("index_v2");
  PublishTop("index");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(rctest::HostPathOf(rctest::kDownloadFolder));
    std::string text = "[common]\ns=1\nr=0\np=1\nfr=0\n" + c.section;
    for (size_t at; (at = text.find("{crc}")) != std::string::npos;) text.replace(at, 5, crc);
    UseVersionService(text);
    const size_t before = m_server.RequestCount(c.fetched);

    ChannelFilePtr object = NewChannelFile();
    ASSERT_EQ(object->Init(c.channel, nullptr), 0);
    // The roll-out switches are set and their draws fail: the index is fetched all the same.
    EXPECT_EQ(object->CheckUpdate(), c.want);
    EXPECT_GT(m_server.RequestCount(c.fetched), before);
    EXPECT_EQ(ListedNames(*object.Get()).size(), c.want == 0 ? 2u : 0u);
    if (c.want != 0) {
      // A refused top index names no sub-index: nothing below it is fetched.
      EXPECT_FALSE(MachineFileExists(DownloadFile(u"bin\\index.txt")));
    }
  }
}

TEST_F(ChannelFileTest, AnIndexNoServerHasFailsTheCheck) {
  ChannelFilePtr object = NewChannelFile();
  ASSERT_EQ(object->Init(kChannel, nullptr), 0);
  EXPECT_EQ(object->CheckUpdate(), -1);
  EXPECT_TRUE(ListedNames(*object.Get()).empty());
}

TEST_F(ChannelFileTest, TheSecondInitArgumentChangesNothing) {
  PublishTop("rdriver");
  ChannelFilePtr reference = NewChannelFile();
  ASSERT_EQ(reference->Init(kChannel, nullptr), 0);
  ASSERT_EQ(reference->CheckUpdate(), 0);
  for (const char16_t* second : {u"", u"rmobile", u"index_apk", u"C:\\elsewhere\\"}) {
    SCOPED_TRACE(Narrow(second));
    ChannelFilePtr object = NewChannelFile();
    ASSERT_EQ(object->Init(kChannel, second), 0);
    EXPECT_EQ(object->Channel().ServerList(), reference->Channel().ServerList());
    EXPECT_EQ(object->Channel().GetIndexName(), u"rdriver");
    ASSERT_EQ(object->CheckUpdate(), 0);
    EXPECT_EQ(ListedNames(*object.Get()), ListedNames(*reference.Get()));
    // A channel that no configuration serves fails whatever the second argument names.
    ChannelFilePtr unserved = NewChannelFile();
    EXPECT_EQ(unserved->Init(u"rnothing", second), -1);
  }
}

TEST_F(ChannelFileTest, DownloadFilesAfterCancelDownloadsNothing) {
  PublishTop("rdriver");
  ChannelFilePtr object = NewChannelFile();
  ASSERT_EQ(object->Init(kChannel, nullptr), 0);
  ASSERT_EQ(object->CheckUpdate(), 0);
  EXPECT_EQ(object->Cancel(), 0);
  EXPECT_EQ(object->DownloadFiles(), -1);
  // The files are served below the sub-index's folder with ".z" added. Zero requests show that the
  // cancelled download stopped before asking for a file, not halfway through.
  EXPECT_EQ(m_server.RequestCount("/s/bin/a.dll.z"), 0u);
  EXPECT_EQ(m_server.RequestCount("/s/bin/b.dat.z"), 0u);
  // A fresh Init clears the cancel state.
  ASSERT_EQ(object->Init(kChannel, nullptr), 0);
  // The list is checked anew after Init, and the download then succeeds on the same object.
  ASSERT_EQ(object->CheckUpdate(), 0);
  EXPECT_EQ(object->DownloadFiles(), 0);
}

TEST_F(ChannelFileTest, DownloadFilesAndUpdateFilesInstallTheListedFiles) {
  PublishTop("rdriver");
  WriteMachineFile(ModuleFile(u"a.dll"), "old");
  ChannelFilePtr object = NewChannelFile();
  ASSERT_EQ(object->Init(kChannel, nullptr), 0);
  ASSERT_EQ(object->CheckUpdate(), 0);
  ASSERT_EQ(object->DownloadFiles(), 0);
  ASSERT_EQ(object->UpdateFiles(), 0);
  for (const SiteFile& file : m_files) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(ReadMachineFile(ModuleFile(Wide(file.localPath + file.name))), file.content);
  }
  // Installed now: a second check lists nothing.
  ChannelFilePtr again = NewChannelFile();
  ASSERT_EQ(again->Init(kChannel, nullptr), 0);
  ASSERT_EQ(again->CheckUpdate(), 0);
  EXPECT_TRUE(ListedNames(*again.Get()).empty());
}

TEST_F(ChannelFileTest, DownloadAndUpdateFilePutsOneItemAtItsDestination) {
  PublishTop("rdriver");
  ChannelFilePtr object = NewChannelFile();
  ASSERT_EQ(object->Init(kChannel, nullptr), 0);
  ASSERT_EQ(object->CheckUpdate(), 0);
  // The destination is the full path of the file, not a folder, and lies outside the library's
  // folder.
  const std::u16string destination = u"C:\\elsewhere\\b.dat";
  EXPECT_EQ(object->DownloadAndUpdateFile(u"b.dat", destination.c_str()), 0);
  EXPECT_EQ(ReadMachineFile(destination), "bravo\r\n");
  // The given destination replaces the folder the index lists for the item; no second copy is put
  // there.
  EXPECT_FALSE(MachineFileExists(ModuleFile(u"data\\b.dat")));
  // c.dat is not in the index, so the call fails. The count below shows that asking for b.dat did
  // not fetch a.dll along with it.
  EXPECT_EQ(object->DownloadAndUpdateFile(u"c.dat", destination.c_str()), -1);
  EXPECT_EQ(m_server.RequestCount("/s/bin/a.dll.z"), 0u);
}

}  // namespace
