#include "update/update.h"

#include <string>
#include <utility>

#include "log/log_writer.h"
#include "update/channel_file.h"
#include "update/vrs_info.h"
#include "util/exception_barrier.h"
#include "win/crt.h"
#include "win/security.h"
#include "win/sync.h"
#include "win/text.h"

RUpdate::RUpdate() : m_program(m_update), m_package(m_updateApk) { LogCountedStart(); }

RUpdate::RUpdate(RUpdateChannelRef programChannel, RUpdateChannelRef packageChannel)
    : m_program(programChannel), m_package(packageChannel) {
  LogCountedStart();
}

RUpdate::~RUpdate() {
  m_instanceEvent.Reset();
  LogCountedStop();
}

bool RUpdate::AnotherUpdateRuns() {
  if (m_instanceEvent.Valid()) return false;
  if (win::ScopedHandle(win::OpenEventW(win::EVENT_MODIFY_STATE, win::FALSE, kUpdateGuardEvent))
          .Valid())
    return true;
  // Any process of any user must be able to see the guard, so it carries no access list.
  win::SECURITY_DESCRIPTOR descriptor{};
  win::InitializeSecurityDescriptor(&descriptor, win::SECURITY_DESCRIPTOR_REVISION);
  win::SetSecurityDescriptorDacl(&descriptor, win::TRUE, nullptr, win::FALSE);
  win::SECURITY_ATTRIBUTES attributes{sizeof(win::SECURITY_ATTRIBUTES), &descriptor, win::FALSE};
  win::ScopedHandle created(
      win::CreateEventW(&attributes, win::FALSE, win::FALSE, kUpdateGuardEvent));
  // Another object created the guard between the two calls: it is that object's.
  if (created.Valid() && win::GetLastError() == win::ERROR_ALREADY_EXISTS) return true;
  // A guard that could not be created refuses nothing; the next call tries again.
  m_instanceEvent = std::move(created);
  return false;
}

int32_t RUpdate::Init() noexcept {
  return ExceptionBarrier(RC_CHANNEL_FAILED, [this] {
    if (AnotherUpdateRuns()) return 1;
    LogWriter().Write("RUpdate::Init Begin..");
    m_settings = RUpdateSettings::Load();
    m_settingsLoaded = true;
    ConfigureChannels();
    int32_t result = m_program.Init(kProgramChannel, this);
    if (result != 0) return result;
    LogWriter().Write("RUpdate::Init rmobile: ok");
    result = m_package.Init(kPackageChannel, this);
    LogWriter().Write("RUpdate::Init index_apk: ok");
    return result;
  });
}

int32_t RUpdate::SetOption(const char16_t* name, const char16_t* value) noexcept {
  return ExceptionBarrier(0, [&] {
    LogWriter().Write("RUpdate::SetOption:%ws ret:%ws", name ? name : u"", value ? value : u"");
    if (!name) return 0;
    const int32_t flag = (value && win::_wtoi(value) != 0) ? 1 : 0;
    if (win::EqualsNoCase(name, kOptionSkipVrs)) {
      m_skipVrs = flag;
    } else if (win::EqualsNoCase(name, kOptionSkipVrsForce)) {
      m_skipVrsForce = flag;
    } else if (win::EqualsNoCase(name, kOptionOnlyApk)) {
      m_onlyApk = flag;
    } else if (win::EqualsNoCase(name, kOptionParallelDownloads)) {
      const int32_t number = value ? win::_wtoi(value) : 0;
      m_parallelOption = number > 0 ? static_cast<uint32_t>(number) : 0;
      ConfigureChannels();
    }
    return 0;
  });
}

void RUpdate::ConfigureChannels() {
  if (m_parallelOption != 0) m_settings.SetParallelTransfers(m_parallelOption);
  m_program.Configure(m_settings);
  m_package.Configure(m_settings);
}

int32_t RUpdate::SetProcessCallback(RProcessCallback callback, void* ctx) noexcept {
  m_callback = callback;
  m_callbackContext = ctx;
  return 0;
}

int32_t RUpdate::FetchIndex(RUpdateChannelRef& channel, const char* label) {
  if (channel.DownloadIndex() != 0) {
    LogWriter().Write("In RUpdate::CheckUpdate:%s.DownloadIndex return %d", label,
                      kCheckIndexDownloadFailed);
    return kCheckIndexDownloadFailed;
  }
  if (channel.ParseIndex() != 0) {
    LogWriter().Write("In RUpdate::CheckUpdate:%s.ParseIndex return %d", label,
                      kCheckIndexParseFailed);
    return kCheckIndexParseFailed;
  }
  return kCheckOk;
}

int32_t RUpdate::CheckUpdate() noexcept {
  return ExceptionBarrier(RC_CHECK_INDEX_DOWNLOAD_FAILED, [this] {
    int32_t result = -1;
    // A check without Init reads the machine's settings for itself.
    if (!m_settingsLoaded) {
      m_settings = RUpdateSettings::Load();
      m_settingsLoaded = true;
      ConfigureChannels();
    }
    RVrsInfo vrs(m_program.GetTryNo(), m_settings);
    // Index texts of the lookups of this call; a failed lookup leaves them as they were.
    std::u16string indexName;
    std::u16string crc;
    // Stages: the program-files index (when not skipped) and then the package index. A failed
    // program-files stage decides the result unless the package stage lists work.
    bool programStage = false;
    bool packageStage = true;
    m_programStageFailure = kCheckOk;

    LogWriter().Write("RUpdate::CheckUpdate Begin..");
    if (AnotherUpdateRuns()) {
      LogWriter().Write("In RUpdate::CheckUpdate:CheckEvent return");
      result = kCheckBusy;
      packageStage = false;
    } else if (m_skipVrsForce) {
      LogWriter().Write("In RUpdate::CheckUpdate:SkipVrsForce return");
      if (m_onlyApk) {
        LogWriter().Write("In RUpdate::CheckUpdate:OnlyUpdateApk SkipVrsForce");
      } else {
        programStage = true;
      }
    } else if (const int32_t vrsResult = vrs.VerRequest(); vrsResult != kVrsOk) {
      LogWriter().Write("In RUpdate::CheckUpdate:vrs.VerRequest return %d", vrsResult);
      if (m_skipVrs) {
        programStage = !m_onlyApk;
      } else {
        result = kCheckVersionFailed;
        packageStage = false;
      }
    } else if (m_onlyApk) {
      LogWriter().Write("In RUpdate::CheckUpdate:OnlyUpdateApk after vrs check");
    } else if (!vrs.NeedUpdate() && !m_skipVrs) {
      LogWriter().Write("In RUpdate::CheckUpdate:do not need update.");
      result = kCheckOk;
    } else {
      HandOnIndexInfo(vrs, m_program, &indexName, &crc);
      programStage = true;
    }

    const int32_t programResult = programStage ? FetchIndex(m_program, "m_update") : kCheckOk;
    if (programStage) result = programResult;

    bool packageWork = false;
    if (packageStage) {
      bool fetch = true;
      if (!m_skipVrsForce) {
        if (!vrs.NeedUpdateApk() && !m_skipVrs) {
          LogWriter().Write("In RUpdate::CheckUpdate:do not need update.");
          result = kCheckOk;
          fetch = false;
        } else {
          HandOnIndexInfo(vrs, m_package, &indexName, &crc);
        }
      }
      if (fetch) {
        result = FetchIndex(m_package, "m_updateApk");
        packageWork = result == kCheckOk && m_package.HasItems();
      }
    }

    if (programResult != kCheckOk) {
      if (packageWork) {
        // The package update goes on; UpdateFiles reports the program files as not updated.
        m_programStageFailure = programResult;
        LogWriter().Write("In RUpdate::CheckUpdate:m_update failed %d, m_updateApk goes on",
                          programResult);
      } else {
        result = programResult;
      }
    }

    uint32_t size = 0;
    uint32_t count = 0;
    GetTotalInfo(&size, &count);
    LogWriter().Write("CheckUpdate Exit0:Total Info: FileSize:%d, FileCount:%d nReturn:%d",
                      static_cast<int32_t>(size), static_cast<int32_t>(count), result);
    return result;
  });
}

int32_t RUpdate::GetTotalInfo(uint32_t* size, uint32_t* count) noexcept {
  return ExceptionBarrier(0, [&] {
    uint32_t programSize = 0, programCount = 0, packageSize = 0, packageCount = 0;
    m_program.GetTotalInfo(&programSize, &programCount);
    m_package.GetTotalInfo(&packageSize, &packageCount);
    if (size) *size = programSize + packageSize;
    if (count) *count = programCount + packageCount;
    return 0;
  });
}

// The results the public header names are the channel's and this object's own.
static_assert(RC_CHANNEL_OK == kChannelOk && RC_CHANNEL_FAILED == kChannelFailed &&
              RC_CHANNEL_CRC_MISMATCH == kDownloadCrcMismatch &&
              RC_CHANNEL_CRC_FAILED == kDownloadCrcFailed &&
              RC_CHANNEL_DOWNLOAD_FAILED == kDownloadFailed &&
              RC_CHANNEL_UNPACK_FAILED == kDownloadUnpackFailed &&
              RC_CHANNEL_MD5_MISMATCH == kDownloadMd5Mismatch &&
              RC_CHANNEL_MD5_FAILED == kDownloadMd5Failed);
static_assert(RC_CHECK_OK == kCheckOk && RC_CHECK_BUSY == kCheckBusy &&
              RC_CHECK_INDEX_DOWNLOAD_FAILED == kCheckIndexDownloadFailed &&
              RC_CHECK_INDEX_PARSE_FAILED == kCheckIndexParseFailed &&
              RC_CHECK_VERSION_FAILED == kCheckVersionFailed);

int32_t RUpdate::DownloadFiles() noexcept {
  return ExceptionBarrier(RC_DOWNLOAD_ITEM_FAILED, [this] {
    if (AnotherUpdateRuns()) return RC_DOWNLOAD_BUSY;
    int32_t result = 0;
    if (m_program.HasItems()) {
      LogWriter().Write("RUpdate::DownloadFiles Begin..");
      result = m_program.DownloadFiles();
      LogWriter().Write("RUpdate::DownloadFiles End:%d", result);
    }
    if (m_package.HasItems()) {
      LogWriter().Write("RUpdate::DownloadFiles apk Begin..");
      result = m_package.DownloadFiles();
      LogWriter().Write("RUpdate::DownloadFiles End:%d", result);
    }
    switch (result) {
      case RC_CHANNEL_UNPACK_FAILED:
        return RC_DOWNLOAD_UNPACK_FAILED;
      case RC_CHANNEL_DOWNLOAD_FAILED:
        return RC_DOWNLOAD_ITEM_FAILED;
      case RC_CHANNEL_CRC_FAILED:
        return RC_DOWNLOAD_CRC_FAILED;
      default:
        return result;
    }
  });
}

int32_t RUpdate::UpdateFiles() noexcept {
  return ExceptionBarrier(RC_UPDATE_FILES_PROGRAM_FAILED | RC_UPDATE_FILES_PACKAGE_FAILED, [this] {
    if (AnotherUpdateRuns()) return 1;
    int32_t result = -1;
    if (m_program.HasItems()) {
      LogWriter().Write("RUpdate::UpdateFiles Begin..");
      result = m_program.UpdateFiles() == 0 ? 0 : 1;
      LogWriter().Write("RUpdate::UpdateFiles End:%d", result);
    } else if (m_programStageFailure != kCheckOk) {
      // The program-files index failed in CheckUpdate: those files were not updated.
      result = 1;
      LogWriter().Write("In RUpdate::UpdateFiles:m_update CheckUpdate return %d",
                        m_programStageFailure);
    }
    if (m_package.HasItems()) {
      LogWriter().Write("RUpdate::UpdateFiles Begin..");
      if (m_package.UpdateFiles() != 0) {
        result |= 2;
      } else if (result == -1) {
        result = 0;
      }
      LogWriter().Write("RUpdate::UpdateFiles End:%d", result);
    }
    return result;
  });
}

int32_t RUpdate::Cancel() noexcept {
  return ExceptionBarrier(1, [this] {
    if (m_program.Cancel() != 0) return 1;
    return m_package.Cancel() != 0 ? 1 : 0;
  });
}

int32_t RUpdate::IsGroupChanged() noexcept {
  return ExceptionBarrier(
      0, [this] { return (m_program.IsGroupChanged() || m_package.IsGroupChanged()) ? 1 : 0; });
}

int32_t RUpdate::SendEvent(const char16_t* event, const std::u16string& args) {
  return m_callback(event, args.c_str(), m_callbackContext);
}

int32_t RUpdate::OnProgress(int32_t /*percent*/) noexcept { return 0; }

int32_t RUpdate::OnDownloadBegin(const char16_t* fileName, int32_t size) noexcept {
  return ExceptionBarrier(0, [&] {
    if (!fileName) return 0;
    LogWriter().Write("RUpdate::OnDownloadBegin:%ws size:%d..", fileName, size);
    if (!m_callback) return 0;
    return SendEvent(kDownloadFileBeginEvent, DownloadFileBeginArgument(fileName, size));
  });
}

int32_t RUpdate::OnDownloadEnd(const char16_t* fileName, int32_t result) noexcept {
  return ExceptionBarrier(0, [&] {
    if (!fileName) return 0;
    LogWriter().Write("RUpdate::OnDownloadEnd:%ws ret:%d..", fileName, result);
    if (!m_callback) return 0;
    return SendEvent(kDownloadFileEndEvent, DownloadFileEndArgument(fileName, result));
  });
}

int32_t RUpdate::OnUpdateBegin(const char16_t* fileName) noexcept {
  return ExceptionBarrier(0, [&] {
    if (!fileName) return 0;
    LogWriter().Write("RUpdate::OnUpdateBegin:%ws ..", fileName);
    if (!m_callback) return 0;
    return SendEvent(kUpdateFileBeginEvent, UpdateFileBeginArgument(fileName));
  });
}

int32_t RUpdate::OnUpdateEnd(const char16_t* fileName, int32_t result) noexcept {
  return ExceptionBarrier(0, [&] {
    if (!fileName) return 0;
    LogWriter().Write("RUpdate::OnUpdateEnd:%ws ret:%d..", fileName, result);
    if (!m_callback) return 0;
    return SendEvent(kUpdateFileEndEvent, UpdateFileEndArgument(fileName, result));
  });
}
