// The test machine of the channel tests: the library "installed" as
// C:\Program Files\pocketdock\rcomponent.dll of a fresh prefix, and a sink that records every
// event a channel sends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/tevlive_update.h"
#include "engine/update_settings.h"
#include "formats/checksum.h"
#include "support/machine_files.h"
#include "support/temp_prefix.h"
#include "support/test_server.h"
#include "support/text.h"
#include "support/update_dev.h"
#include "support/version_answer.h"
#include "support/zlib_bytes.h"
#include "win/emu/module.h"

namespace rctest {

inline constexpr char16_t kModuleFolder[] = u"C:\\Program Files\\pocketdock\\";
inline constexpr char16_t kDownloadFolder[] =
    u"C:\\Program Files\\pocketdock\\rtool_update\\rdownload\\";

class ChannelTest : public PrefixTest {
 protected:
  void SetUp() override {
    const win::HMODULE standIn = reinterpret_cast<win::HMODULE>(0x10000000);
    win::SetThisModuleOverride(standIn);
    win::SetModulePathOverride(standIn,
                               m_prefix.DriveC() + "Program Files/pocketdock/rcomponent.dll");
  }
  void TearDown() override {
    win::ClearModulePathOverrides();
    win::SetThisModuleOverride(nullptr);
  }

  static std::u16string ModuleFile(std::u16string_view relative) {
    return std::u16string(kModuleFolder) + std::u16string(relative);
  }
  static std::u16string DownloadFile(std::u16string_view relative) {
    return std::u16string(kDownloadFolder) + std::u16string(relative);
  }
  static void RemoveMachineFile(const std::u16string& path) {
    std::filesystem::remove(HostPathOf(path));
  }
  static void WriteServerConfig(const std::string& text) {
    WriteMachineFile(ModuleFile(u"uplive.svr"), text);
  }
};

// The file names of items, in list order.
inline std::vector<std::u16string> FileNames(const std::vector<IndexItem>& items) {
  std::vector<std::u16string> names;
  for (const IndexItem& item : items) names.push_back(item.fileName);
  return names;
}

// The CRC-32 of bytes as an index gives it: unsigned decimal.
inline std::string ItemCrcOf(const std::string& bytes) { return std::to_string(Crc(bytes)); }

// The MD5 name of a sub-index text: the named-file MD5 of its unpacked "index.txt" (written to a
// scratch file of the test machine to be measured).
inline std::string SubIndexMd5(const std::string& text) {
  const std::u16string scratch = u"C:\\scratch\\index.txt";
  WriteMachineFile(scratch, text);
  std::u16string md5;
  EXPECT_EQ(FileMd5Text(scratch.c_str(), u"index.txt", &md5), 1);
  return Narrow(md5);
}

// Serves the version answer around text at server's /v/ and points both version-check URLs
// there.
inline void ServeVersionAnswer(RTestServer& server, const std::string& text) {
  server.Route("/v/", Reply::Whole(VersionAnswer(text)));
  SetVersionUrls(server.Url("/v/"));
}

// A channel "rmobile" with the items of one index text and the servers it fetches them from:
// Site() writes the index into the download folder as a fetched index would be, names the
// servers in "uplive.svr" and lists the items with ParseIndex. The items live in the
// sub-index "bin/": published as /s/bin/<name>.z, downloaded below <download folder>bin\.
class ChannelSiteTest : public ChannelTest {
 protected:
  // One file of the index: installed at localPath + name.
  struct SiteFile {
    std::string name;
    std::string localPath;  // "" or ending in '\'
    std::string content;
  };

  static std::string IndexText(const std::vector<SiteFile>& files) {
    std::string text = "[info]\nc=0\n";
    for (const SiteFile& f : files) {
      text += "[" + f.name + "]\nLP=" + f.localPath + "\nC=" + ItemCrcOf(f.content) +
              "\nSFN=" + f.name + ".z\nFS=" + std::to_string(f.content.size()) +
              "\nSFS=" + std::to_string(Pack(f.content).size()) + "\n";
    }
    return text;
  }
  static void Publish(RTestServer& server, const SiteFile& file) {
    server.Route("/s/bin/" + file.name + ".z", Reply::Whole(Pack(file.content)));
  }
  // The top index of a channel whose one sub-index folder sub ("bin/") lists files.
  static std::string TopIndexText(const std::string& sub, const std::vector<SiteFile>& files) {
    return "[info]\nv=1\nc=1\np0=" + sub + "\nm0=" + SubIndexMd5(IndexText(files)) + "\n";
  }
  // Publishes a whole channel on server below base ("/s/"): the top index as index + ".dat",
  // naming the sub-index folder sub; the sub-index listing files, under its MD5 name; the files'
  // items. Returns the CRC text of the top index's container, as a version answer names it.
  static std::string PublishChannel(RTestServer& server, const std::string& base,
                                    const std::string& index, const std::string& sub,
                                    const std::vector<SiteFile>& files) {
    const std::string subText = IndexText(files);
    server.Route(base + sub + SubIndexMd5(subText), Reply::Whole(Pack(subText)));
    for (const SiteFile& file : files) {
      server.Route(base + sub + file.name + ".z", Reply::Whole(Pack(file.content)));
    }
    const std::string top = Pack(TopIndexText(sub, files));
    server.Route(base + index + ".dat", Reply::Whole(top));
    return Narrow(ContainerCrcText(Crc(top)));
  }
  static void UseServers(const std::vector<const RTestServer*>& servers) {
    std::string config = "[common]\nChannelCount=1\n[Channel0]\nIndexName=index\n";
    for (size_t j = 0; j < servers.size(); ++j) {
      config += "Server" + std::to_string(j) + "=" + servers[j]->Url("/s/") + "\n";
    }
    WriteServerConfig(config);
  }
  // Init (with sink) and ParseIndex over files, fetched from servers.
  static void Site(RTevliveUpdate& channel, const std::vector<SiteFile>& files,
                   const std::vector<const RTestServer*>& servers,
                   IRUpdateProcess* sink = nullptr) {
    UseServers(servers);
    WriteMachineFile(DownloadFile(u"index.txt"), "[info]\nv=1\nc=1\np0=bin/\n");
    WriteMachineFile(DownloadFile(u"bin\\index.txt"), IndexText(files));
    ASSERT_EQ(channel.Init(u"rmobile", sink), 0);
    ASSERT_EQ(channel.ParseIndex(), 0);
  }
};

// Records the sink calls as "progress 27", "downloadBegin a.dll 10", "downloadEnd a.dll -1",
// "updateBegin a.dll", "updateEnd a.dll 0"; answers `answer` to every call.
class RRecordingSink : public IRUpdateProcess {
 public:
  int32_t OnProgress(int32_t percent) override {
    return Record("progress " + std::to_string(percent));
  }
  int32_t OnDownloadBegin(const char16_t* name, int32_t size) override {
    return Record("downloadBegin " + Name(name) + " " + std::to_string(size));
  }
  int32_t OnDownloadEnd(const char16_t* name, int32_t result) override {
    return Record("downloadEnd " + Name(name) + " " + std::to_string(result));
  }
  int32_t OnUpdateBegin(const char16_t* name) override {
    return Record("updateBegin " + Name(name));
  }
  int32_t OnUpdateEnd(const char16_t* name, int32_t result) override {
    return Record("updateEnd " + Name(name) + " " + std::to_string(result));
  }

  std::vector<std::string> events;
  int32_t answer = 0;

 private:
  static std::string Name(const char16_t* name) { return name ? Narrow(name) : "(null)"; }
  int32_t Record(std::string event) {
    events.push_back(std::move(event));
    return answer;
  }
};

}  // namespace rctest
