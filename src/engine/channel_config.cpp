// The channel's configuration: construction, Init and the server list, the try number, the
// cancel state, the progress relay, the plain queries and the server-group check.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/tevlive_update.h"
#include "engine/update_settings.h"
#include "formats/ini_file.h"
#include "log/log_writer.h"
#include "net/download_helper.h"
#include "util/ascii_case.h"
#include "util/decimal_text.h"
#include "util/path_util.h"
#include "win/crt.h"
#include "win/module.h"
#include "win/profile.h"
#include "win/sync.h"
#include "win/text.h"

namespace {

// InitUrlList turns the first name into the second before looking up servers, and looks up the
// third as it stands. Only these two channels have a built-in base URL to fall back on.
constexpr const char16_t* kProgramFilesChannel = u"rmobile";
constexpr const char16_t* kProgramFilesIndex = u"index";
constexpr const char16_t* kPackageChannel = u"index_apk";
// Paths of the built-in base URLs on the default update host.
constexpr const char16_t* kProgramFilesPath = u"/rmobile/bin/";
// Both paths end in a slash because WithTryNo adds none before the number: try number 2 gives
// "/rmobile_apk/bin/2/".
constexpr const char16_t* kPackagePath = u"/rmobile_apk/bin/";

// "%d/" appended to base.
std::u16string WithTryNo(std::u16string base, int32_t tryNo) {
  base += DecimalText(tryNo);
  base += u'/';
  return base;
}

std::u16string DefaultBaseUrl(const std::u16string& updateHost, const char16_t* path,
                              int32_t tryNo) {
  return WithTryNo(updateHost + path, tryNo);
}

// The sections "Channel0" .. "Channel<count - 1>" that config holds, by number. Only the sections
// present are visited, so the walk costs what the file holds whatever ChannelCount claims.
std::map<int32_t, std::u16string> ChannelSections(const IniFile& config, int32_t count) {
  constexpr std::u16string_view kPrefix = u"channel";  // section names are kept lower-cased
  std::map<int32_t, std::u16string> sections;
  for (const auto& [section, keys] : config.Sections()) {
    // Requiring more than the prefix drops a bare "channel", so digits is never empty below.
    if (section.size() <= kPrefix.size() || section.compare(0, kPrefix.size(), kPrefix) != 0) {
      continue;
    }
    const std::u16string_view digits = std::u16string_view(section).substr(kPrefix.size());
    // Ten digits are enough for any int32_t, and they keep k below 10,000,000,000, well inside
    // int64_t.
    if (digits.size() > 10) continue;
    int64_t k = 0;
    bool number = true;
    for (const char16_t c : digits) {
      if (c < u'0' || c > u'9') {
        number = false;
        break;
      }
      k = k * 10 + (c - u'0');
    }
    // Only the spelling "Channel%d" names section k ("Channel07" is not section 7).
    if (!number || k >= count || DecimalText(static_cast<int32_t>(k)) != digits) continue;
    sections.emplace(static_cast<int32_t>(k), section);
  }
  return sections;
}

}  // namespace

RTevliveUpdate::RTevliveUpdate()
    : m_cancelEvent(win::CreateEventW(nullptr, 1, 0, nullptr)),
      m_transferEvent(win::CreateEventW(nullptr, 1, 0, nullptr)) {}

RTevliveUpdate::~RTevliveUpdate() = default;

void RTevliveUpdate::Reset() {
  if (m_cancelEvent.Valid()) win::ResetEvent(m_cancelEvent.Get());
  if (m_transferEvent.Valid()) win::ResetEvent(m_transferEvent.Get());
  m_serverList.clear();
  m_allItems.clear();
  m_itemsToUpdate.clear();
  m_fetched = FetchedSubIndexes();
  m_indexVerified = false;
  m_cancelled = 0;
  m_totalSize = 0;
}

int32_t RTevliveUpdate::Init(const char16_t* name, IRUpdateProcess* sink) {
  Reset();
  m_channelName = name ? name : u"";
  m_indexName = m_channelName;
  m_moduleFolder = GetModuleDirectory(win::ThisModule());
  m_downloadFolder = m_moduleFolder + kDownloadSubFolder;
  m_sink = sink;
  // The run's settings when the owner gave them, else the machine's, read now.
  if (!m_configured) m_settings = RUpdateSettings::Load();
  const RUpdateSettings& settings = m_settings;
  m_releaseCheck = RReleaseCheck(settings.ChecksReleases(), settings.ReleaseKeys());
  if (m_releaseCheck.Active()) {
    LogWriter().Write("RTevliveUpdate::Init %ws: releases must be signed, %u keys",
                      m_channelName.c_str(), static_cast<uint32_t>(m_releaseCheck.KeyCount()));
  }
  const int32_t result = InitUrlList(settings.UpdateHost());
  if (result != 0) LogWriter().Write("In RTevliveUpdate::Init:InitUrlList return %d", result);
  return result;
}

int32_t RTevliveUpdate::GetTryNo() const {
  const std::u16string path = GetModuleDirectory(win::ThisModule()) + u"\\" + kServerConfigFile;
  const int32_t tryNo =
      static_cast<int32_t>(win::GetPrivateProfileIntW(u"Common", u"TryNo", 0, path.c_str()));
  return tryNo == 0 ? kDefaultTryNo : tryNo;
}

int32_t RTevliveUpdate::InitUrlList(const std::u16string& updateHost) {
  const int32_t tryNo = GetTryNo();
  if (m_indexName == kProgramFilesChannel) {
    m_indexName = kProgramFilesIndex;
    ReadServerList(m_indexName, tryNo);
    if (m_serverList.empty())
      m_serverList.push_back(DefaultBaseUrl(updateHost, kProgramFilesPath, tryNo));
  } else if (m_indexName == kPackageChannel) {
    ReadServerList(m_indexName, tryNo);
    if (m_serverList.empty())
      m_serverList.push_back(DefaultBaseUrl(updateHost, kPackagePath, tryNo));
  } else {
    ReadServerList(m_indexName, tryNo);
  }
  return m_serverList.empty() ? kChannelFailed : kChannelOk;
}

void RTevliveUpdate::ReadServerList(const std::u16string& name, int32_t tryNo) {
  IniFile config;
  // A missing or unreadable file reads as empty: no section matches.
  config.Load((m_moduleFolder + kServerConfigFile).c_str(), IniFile::kAnsi);
  const int32_t count = config.GetInt(u"common", u"ChannelCount", 0);
  int32_t next = 0;  // the lowest section number not looked at yet
  for (const auto& [k, section] : ChannelSections(config, count)) {
    // The numbers below k have no section, and a missing section serves only the empty name.
    if (k > next && name.empty()) return;
    next = k + 1;
    std::u16string served = config.GetString(section, u"IndexName", u"");
    AsciiLowerInPlace(&served);
    // Only the configured side is lower-cased, so name has to arrive in lower case to match.
    if (served != name) continue;
    const int32_t tryType = config.GetInt(section, u"TryType", 0);
    const int32_t sectionTryNo = config.GetInt(section, u"TryNo", 0);
    for (int32_t j = 0;; ++j) {
      std::u16string server = config.GetString(section, u"Server" + DecimalText(j), u"");
      // Numbering must be unbroken from Server0: with Server0, Server1 and Server3, the last is
      // not read.
      if (server.empty()) break;
      // TryType 1 appends the section's own number and 2 the common one. Other types, or a number
      // of 0, leave the server as written. "base/" with TryType 1 and TryNo 5 becomes "base/5/".
      if (tryType == 1 && sectionTryNo != 0) {
        server = WithTryNo(server, sectionTryNo);
      } else if (tryType == 2 && tryNo != 0) {
        server = WithTryNo(server, tryNo);
      }
      m_serverList.push_back(std::move(server));
    }
    return;  // the first section serving the name decides, servers or not
  }
}

void RTevliveUpdate::Configure(const RUpdateSettings& settings) {
  m_settings = settings;
  m_configured = true;
}

void RTevliveUpdate::PrepareHelper(RDownloadHelper& helper) const {
  helper.SetProxy(&m_settings.Proxy());
  helper.SetAttempts(m_settings.DownloadAttempts());
  helper.SetSlowTransferRule(m_settings.SlowTransfers());
}

void RTevliveUpdate::RearmTransfers() {
  // Cancel signals the cancel event before the transfers' one: a cancel whose second signal
  // this reset took back has its first seen here.
  if (!m_transferEvent.Valid()) return;
  win::ResetEvent(m_transferEvent.Get());
  if (m_cancelEvent.Valid() &&
      win::WaitForSingleObject(m_cancelEvent.Get(), 0) == win::WAIT_OBJECT_0)
    win::SetEvent(m_transferEvent.Get());
}

int32_t RTevliveUpdate::Cancel() {
  if (m_cancelEvent.Valid()) win::SetEvent(m_cancelEvent.Get());
  if (m_transferEvent.Valid()) win::SetEvent(m_transferEvent.Get());
  m_cancelled = 1;
  return kChannelOk;
}

void RTevliveUpdate::SetIndexInfo(std::u16string_view serverIndexName,
                                  std::u16string_view indexChecksum) {
  m_serverIndexName = serverIndexName;
  m_indexChecksum = indexChecksum;
}

int32_t RTevliveUpdate::GetTotalInfo(uint32_t* totalSize, uint32_t* count) const {
  if (totalSize) *totalSize = m_totalSize;
  // Counts the items chosen for update, not everything in m_allItems.
  if (count) *count = static_cast<uint32_t>(m_itemsToUpdate.size());
  return 0;
}

// The first match wins, ignoring case. The pointer refers into m_allItems, so it must not be used
// after Reset clears that list.
const IndexItem* RTevliveUpdate::FindItem(std::u16string_view fileName) const {
  for (const IndexItem& item : m_allItems) {
    if (win::EqualsNoCase(item.fileName, fileName)) return &item;
  }
  return nullptr;
}

std::u16string RTevliveUpdate::DownloadFilePath(const IndexItem& item) const {
  // Plain joining: each part has to bring its own separators. InstalledPath leaves out
  // localSubFolder, which applies only under the download folder.
  return m_downloadFolder + item.localSubFolder + item.localPath + item.fileName;
}

std::u16string RTevliveUpdate::InstalledPath(const IndexItem& item) const {
  return m_moduleFolder + item.localPath + item.fileName;
}

// Compares the downloaded file with the installed one, so it has to run while the old file is
// still in place. It only ever raises the flag and never clears it.
void RTevliveUpdate::CheckGroupChange() {
  const IndexItem* item = FindItem(kGroupConfigFile);
  if (!item) return;
  const std::u16string downloaded = DownloadFilePath(*item);
  if (win::_waccess(downloaded.c_str(), 0) != 0) return;
  const std::u16string installed = m_moduleFolder + kGroupConfigFile;
  const auto group = [](const std::u16string& path) {
    // The -1 stands for a missing file or key: a group found on one side only counts as a change,
    // missing on both sides does not.
    return static_cast<int32_t>(win::GetPrivateProfileIntW(u"common", u"group", -1, path.c_str()));
  };
  if (group(downloaded) != group(installed)) m_groupChanged = 1;
}

int32_t RTevliveUpdate::OverallPercent(int32_t phase, int32_t percent) {
  switch (phase) {
    case kPhaseIndex:
      return percent * 20 / 100;
    case kPhaseDownload:
      return 20 + percent * 70 / 100;
    case kPhaseReplace:
      return 90 + percent * 10 / 100;
    default:
      return 0;
  }
}

// Any nonzero answer from the sink cancels the run, and the caller receives that answer unchanged.
int32_t RTevliveUpdate::Relay(int32_t answer) {
  if (answer != 0) Cancel();
  return answer;
}

int32_t RTevliveUpdate::Progress(int32_t phase, int32_t percent) {
  // Without a sink the answer is 0, so the run simply continues.
  return m_sink ? Relay(m_sink->OnProgress(OverallPercent(phase, percent))) : 0;
}

int32_t RTevliveUpdate::OnDownloadBegin(const char16_t* fileName, int32_t size) {
  return m_sink ? Relay(m_sink->OnDownloadBegin(fileName, size)) : 0;
}

int32_t RTevliveUpdate::OnDownloadEnd(const char16_t* fileName, int32_t result) {
  return m_sink ? Relay(m_sink->OnDownloadEnd(fileName, result)) : 0;
}

int32_t RTevliveUpdate::OnUpdateBegin(const char16_t* fileName) {
  return m_sink ? Relay(m_sink->OnUpdateBegin(fileName)) : 0;
}

// The result is only passed on: a failed file does not cancel by itself, the sink's answer does.
int32_t RTevliveUpdate::OnUpdateEnd(const char16_t* fileName, int32_t result) {
  return m_sink ? Relay(m_sink->OnUpdateEnd(fileName, result)) : 0;
}
