// Both channels of the update object and the channel-file object against releases that
// rpublish made and rserver serves: the version answer that server writes names each channel's
// index and CRC in the channel's own section, and the channels fetch and verify what it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/channel_fixture.h"
#include "log/log_writer.h"
#include "support/machine_files.h"
#include "update/channel_file.h"
#include "update/served_release.h"
#include "update/update.h"
#include "win/holder.h"

namespace {

using rctest::ReadMachineFile;
using rctest::WriteMachineFile;

std::vector<std::u16string> ListedNames(const RTevliveUpdate& channel) {
  return rctest::FileNames(channel.ItemsToUpdate());
}

// The library installed in C:\Program Files\pocketdock with an older readme.txt, and no
// "uplive.svr": both channels reach the served tree through the machine's update host.
class ServedAnswerTest : public rctest::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    ResetLogWriterForTest();
    rctest::ServedRelease::WriteFolder(m_prefix.Root() + "/release",
                                       {{"readme.txt", "published\n"}});
    rctest::ServedRelease::WriteFolder(m_prefix.Root() + "/apk", {{"dock.apk", "package\n"}});
    WriteMachineFile(ModuleFile(u"readme.txt"), "old\n");
  }

  // Publishes both channels, with the program files' options, and starts the server.
  void Serve(const std::string& programOptions, const std::string& packageOptions) {
    ASSERT_TRUE(m_served.Publish(m_prefix.Root() + "/release", programOptions));
    ASSERT_TRUE(
        m_served.Publish(m_prefix.Root() + "/apk", "--channel index_apk " + packageOptions));
    ASSERT_TRUE(m_served.Start());
  }

  rctest::ServedRelease m_served{m_prefix.Root() + "/served"};
};

TEST_F(ServedAnswerTest, EveryChannelFetchesTheIndexItsSectionNames) {
  Serve("--index-name release_7", "--index-name apk_7");
  {
    auto update = win::ObjectHolder<RUpdate>::Share(new RUpdate);
    ASSERT_EQ(update->Init(), 0);
    EXPECT_EQ(update->CheckUpdate(), 0);
    EXPECT_EQ(ListedNames(update->ProgramChannel()), std::vector<std::u16string>{u"readme.txt"});
    EXPECT_EQ(ListedNames(update->PackageChannel()), std::vector<std::u16string>{u"dock.apk"});
    EXPECT_EQ(update->DownloadFiles(), 0);
    EXPECT_EQ(update->UpdateFiles(), 0);
  }
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"readme.txt")), "published\n");
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"dock.apk")), "package\n");

  WriteMachineFile(ModuleFile(u"readme.txt"), "changed\n");
  WriteMachineFile(ModuleFile(u"dock.apk"), "changed\n");
  for (const char16_t* channel : {u"rmobile", u"index_apk"}) {
    SCOPED_TRACE(win::Utf16ToUtf8(channel));
    auto file = win::ObjectHolder<RChannelFile>::Share(new RChannelFile);
    ASSERT_EQ(file->Init(channel, nullptr), 0);
    EXPECT_EQ(file->CheckUpdate(), 0);
    EXPECT_EQ(ListedNames(file->Channel()).size(), 1u);
    EXPECT_EQ(file->DownloadFiles(), 0);
    EXPECT_EQ(file->UpdateFiles(), 0);
  }
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"readme.txt")), "published\n");
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"dock.apk")), "package\n");
}

TEST_F(ServedAnswerTest, ATopIndexOtherThanTheAnswerNamesIsRefused) {
  Serve("--version 2", "--version 2");
  // Another release's program-files tree served in place of the one the answer names.
  const std::string forged = m_prefix.Root() + "/forged";
  rctest::ServedRelease::WriteFolder(forged + "-src", {{"readme.txt", "forged\n"}});
  rctest::ServedRelease other(forged);
  ASSERT_TRUE(other.Publish(forged + "-src", "--version 2"));
  std::filesystem::copy(
      other.Path("rmobile"), m_served.Path("rmobile"),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  {
    auto update = win::ObjectHolder<RUpdate>::Share(new RUpdate);
    ASSERT_EQ(update->Init(), 0);
    // The package set goes on; the run's result names the program files as not updated.
    EXPECT_EQ(update->CheckUpdate(), 0);
    EXPECT_TRUE(update->ProgramChannel().ItemsToUpdate().empty());
    EXPECT_EQ(update->DownloadFiles(), 0);
    EXPECT_EQ(update->UpdateFiles(), 1);
  }
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"dock.apk")), "package\n");
  {
    // The package set is installed now: the refused index is the check's result.
    auto update = win::ObjectHolder<RUpdate>::Share(new RUpdate);
    ASSERT_EQ(update->Init(), 0);
    EXPECT_EQ(update->CheckUpdate(), kCheckIndexDownloadFailed);
  }
  auto file = win::ObjectHolder<RChannelFile>::Share(new RChannelFile);
  ASSERT_EQ(file->Init(u"rmobile", nullptr), 0);
  EXPECT_EQ(file->CheckUpdate(), -1);
  EXPECT_TRUE(file->Channel().AllItems().empty());
  EXPECT_EQ(file->DownloadAndUpdateFile(u"readme.txt", ModuleFile(u"readme.txt").c_str()), -1);
  EXPECT_EQ(ReadMachineFile(ModuleFile(u"readme.txt")), "old\n");
}

}  // namespace
