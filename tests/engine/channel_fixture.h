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
#include "support/machine_files.h"
#include "support/temp_prefix.h"
#include "win/module.h"
#include "win/text.h"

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
  int32_t OnUpdateBegin(const char16_t* name) override { return Record("updateBegin " + Name(name)); }
  int32_t OnUpdateEnd(const char16_t* name, int32_t result) override {
    return Record("updateEnd " + Name(name) + " " + std::to_string(result));
  }

  std::vector<std::string> events;
  int32_t answer = 0;

 private:
  static std::string Name(const char16_t* name) { return name ? win::Utf16ToUtf8(name) : "(null)"; }
  int32_t Record(std::string event) {
    events.push_back(std::move(event));
    return answer;
  }
};

}  // namespace rctest
