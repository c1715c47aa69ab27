// The update object the host receives for IMobileUpdate: the program-files channel "rmobile"
// and the Android-package channel "index_apk", driven together through the version check,
// index fetch, downloads and replacement, with per-file progress passed to the host's callback.
//
// Only one update runs on the machine at a time: the first object whose Init, CheckUpdate,
// DownloadFiles or UpdateFiles finds the guard event kUpdateGuardEvent missing creates it and
// keeps it until destruction; every other object, in this process or another, is then refused
// (result 1) by those four operations.
//
// Every object holds one counted start of the log writer from construction to destruction.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>

#include "engine/tevlive_update.h"
#include "engine/update_channel.h"
#include "engine/update_settings.h"
#include "rcomponent.h"
#include "update/update_process.h"
#include "util/com_object.h"
#include "win/base.h"
#include "win/holder.h"

inline constexpr const char16_t* kUpdateGuardEvent =
    u"Global\\{4BB950AE-D4C5-4fd4-9294-402266886DBD}";
inline constexpr const char16_t* kProgramChannel = u"rmobile";
inline constexpr const char16_t* kPackageChannel = u"index_apk";

// Option names (compared without regard to case); any non-zero decimal value sets the flag.
inline constexpr const char16_t* kOptionSkipVrs = u"SkipVrs";
inline constexpr const char16_t* kOptionSkipVrsForce = u"SkipVrsForce";
inline constexpr const char16_t* kOptionOnlyApk = u"SkipOtherOnlyApk";
// How many item transfers run at once (a decimal number; 0 or none: the machine's setting).
inline constexpr const char16_t* kOptionParallelDownloads = u"ParallelDownloads";

// Results of CheckUpdate.
constexpr int32_t kCheckOk = 0;
constexpr int32_t kCheckBusy = 1;
constexpr int32_t kCheckIndexDownloadFailed = 2;
constexpr int32_t kCheckIndexParseFailed = 3;
constexpr int32_t kCheckVersionFailed = 4;

// One channel as the update object drives it: any UpdateChannel, reached through its slots and
// its plain queries. Not owned: the channel must outlive the reference. Calls pass straight
// through, on the caller's thread.
class RUpdateChannelRef final : public IUpdateChannel {
 public:
  // Refers to channel; copies of a reference refer to the same channel.
  template <UpdateChannel Channel>
  requires(!std::same_as<Channel, RUpdateChannelRef>) explicit RUpdateChannelRef(Channel& channel)
      : m_slots(&channel), m_channel(&channel), m_queries(&kQueriesOf<Channel>) {}

  int32_t Init(const char16_t* name, IRUpdateProcess* sink) override {
    return m_slots->Init(name, sink);
  }
  int32_t DownloadIndex() override { return m_slots->DownloadIndex(); }
  int32_t ParseIndex() override { return m_slots->ParseIndex(); }
  int32_t DownloadAndUpdateFile(const char16_t* item, const char16_t* destination) override {
    return m_slots->DownloadAndUpdateFile(item, destination);
  }
  bool HasItems() override { return m_slots->HasItems(); }
  int32_t Cancel() override { return m_slots->Cancel(); }
  int32_t DownloadFiles() override { return m_slots->DownloadFiles(); }
  int32_t UpdateFiles() override { return m_slots->UpdateFiles(); }

  int32_t GetTryNo() const { return m_queries->tryNo(m_channel); }
  std::u16string GetChannelName() const { return m_queries->channelName(m_channel); }
  std::u16string GetIndexName() const { return m_queries->indexName(m_channel); }
  void SetIndexInfo(const std::u16string& serverIndexName, const std::u16string& indexChecksum) {
    m_queries->setIndexInfo(m_channel, serverIndexName, indexChecksum);
  }
  int32_t GetTotalInfo(uint32_t* size, uint32_t* count) const {
    return m_queries->totalInfo(m_channel, size, count);
  }
  int32_t IsGroupChanged() const { return m_queries->groupChanged(m_channel); }
  // Hands the run's settings to a channel that takes them (one that does not reads its own).
  void Configure(const RUpdateSettings& settings) { m_queries->configure(m_channel, settings); }

 private:
  struct Queries {
    int32_t (*tryNo)(void*);
    std::u16string (*channelName)(void*);
    std::u16string (*indexName)(void*);
    void (*setIndexInfo)(void*, const std::u16string&, const std::u16string&);
    int32_t (*totalInfo)(void*, uint32_t*, uint32_t*);
    int32_t (*groupChanged)(void*);
    void (*configure)(void*, const RUpdateSettings&);
  };
  template <class Channel>
  static Channel& Of(void* channel) {
    return *static_cast<Channel*>(channel);
  }
  template <class Channel>
  static constexpr Queries kQueriesOf = {
      [](void* c) -> int32_t { return Of<Channel>(c).GetTryNo(); },
      [](void* c) -> std::u16string { return Of<Channel>(c).GetChannelName(); },
      [](void* c) -> std::u16string { return Of<Channel>(c).GetIndexName(); },
      [](void* c, const std::u16string& name, const std::u16string& crc) {
        Of<Channel>(c).SetIndexInfo(name, crc);
      },
      [](void* c, uint32_t* size, uint32_t* count) -> int32_t {
        return Of<Channel>(c).GetTotalInfo(size, count);
      },
      [](void* c) -> int32_t { return Of<Channel>(c).IsGroupChanged(); },
      [](void* c, const RUpdateSettings& settings) {
        if constexpr (requires { Of<Channel>(c).Configure(settings); }) {
          Of<Channel>(c).Configure(settings);
        }
      },
  };

  IUpdateChannel* m_slots;
  void* m_channel;
  const Queries* m_queries;
};
static_assert(UpdateChannel<RUpdateChannelRef>);

// Reference-counted (not atomically): one thread at a time, apart from Cancel, which any thread
// may call while DownloadFiles or UpdateFiles runs. QueryInterface answers IUnknown and
// IMobileUpdate only (the progress sink is never handed out).
//
// No exception leaves an operation. Memory that runs out gives RC_CHANNEL_FAILED from Init,
// RC_CHECK_INDEX_DOWNLOAD_FAILED from CheckUpdate, RC_DOWNLOAD_ITEM_FAILED from DownloadFiles,
// both failure bits from UpdateFiles and 1 from Cancel; SetOption, GetTotalInfo and
// SetProcessCallback still give 0 (SetOption's flag and GetTotalInfo's totals then perhaps not
// set). A progress event that cannot be made for want of memory reaches neither the log nor the
// callback, and the channel goes on.
class RUpdate final : public RComObject<IMobileUpdate, IID_IMobileUpdate>, public IRUpdateProcess {
 public:
  // Starts the log writer for this object (the first start in the process opens the log).
  RUpdate();
  // The same over two channels the caller owns, driven in place of the object's own "rmobile"
  // and "index_apk" channels; both must outlive the object. Tests hand in channels of their own
  // making this way.
  RUpdate(RUpdateChannelRef programChannel, RUpdateChannelRef packageChannel);

  // 1 when another update runs; else the "rmobile" channel's Init result when it failed, else
  // the "index_apk" channel's.
  int32_t RC_CALL Init() noexcept override;
  // Sets or clears a flag of the next CheckUpdate, or the number of item transfers run at once
  // (kOptionParallelDownloads); other names are ignored. Returns 0.
  int32_t RC_CALL SetOption(const char16_t* name, const char16_t* value) noexcept override;
  // Stores the host's callback (null: events are only logged) and its context. Returns 0.
  int32_t RC_CALL SetProcessCallback(RProcessCallback callback, void* ctx) noexcept override;
  // Decides, with the version-check service and the options, which channels fetch and parse
  // their indexes; kCheckOk .. kCheckVersionFailed. The package stage's outcome decides the
  // result when it runs, except that a failed program-files stage is never hidden: it is the
  // result unless the package stage lists work. Then the result is kCheckOk, so that the
  // package update goes on, the failure is logged and UpdateFiles reports the program files as
  // failed (bit 1).
  int32_t RC_CALL CheckUpdate() noexcept override;
  // The totals of both channels; either pointer may be null. Returns 0.
  int32_t RC_CALL GetTotalInfo(uint32_t* size, uint32_t* count) noexcept override;
  // 1 when another update runs; else the last channel's download result with -5 mapped to 6,
  // -4 to 5 and -3 to 7.
  int32_t RC_CALL DownloadFiles() noexcept override;
  // 1 when another update runs; -1 when no channel had items (or only the package channel,
  // and it failed); else bit 1 for a failed program-files update, bit 2 for a failed package
  // update. A program-files index that failed in the last CheckUpdate counts as a failed
  // program-files update.
  int32_t RC_CALL UpdateFiles() noexcept override;
  // Cancels the channels' running and later downloads. 1 when a channel's cancel failed.
  int32_t RC_CALL Cancel() noexcept override;
  int32_t RC_CALL IsGroupChanged() noexcept override;
  int32_t RC_CALL Reserved() noexcept override { return 0; }

  // The progress sink both channels receive: each event is logged and passed to the callback,
  // whose answer goes back to the channel. A null file name gives 0 and no event.
  int32_t OnProgress(int32_t percent) noexcept override;
  int32_t OnDownloadBegin(const char16_t* fileName, int32_t size) noexcept override;
  int32_t OnDownloadEnd(const char16_t* fileName, int32_t result) noexcept override;
  int32_t OnUpdateBegin(const char16_t* fileName) noexcept override;
  int32_t OnUpdateEnd(const char16_t* fileName, int32_t result) noexcept override;

  // The object's own channels (not driven when others were handed in) and flags, for inspection.
  const RTevliveUpdate& ProgramChannel() const { return m_update; }
  const RTevliveUpdate& PackageChannel() const { return m_updateApk; }
  bool OwnsGuard() const { return m_instanceEvent.Valid(); }

 private:
  // Closes the guard event when owned and gives back the log start.
  ~RUpdate() override;

  // True when another update runs (see the header comment).
  bool AnotherUpdateRuns();
  // Applies the options to the settings and hands them to both channels.
  void ConfigureChannels();
  // Fetches and parses one channel's index: kCheckOk, kCheckIndexDownloadFailed or
  // kCheckIndexParseFailed (logged under label).
  int32_t FetchIndex(RUpdateChannelRef& channel, const char* label);
  int32_t SendEvent(const char16_t* event, const std::u16string& args);

  RTevliveUpdate m_update;
  RTevliveUpdate m_updateApk;
  // The channels driven: m_update and m_updateApk unless others were handed in.
  RUpdateChannelRef m_program;
  RUpdateChannelRef m_package;
  RProcessCallback m_callback = nullptr;
  void* m_callbackContext = nullptr;
  win::ScopedHandle m_instanceEvent;
  int32_t m_skipVrs = 0;
  int32_t m_skipVrsForce = 0;
  int32_t m_onlyApk = 0;
  // The run's settings, read once at Init and handed to both channels and the version check;
  // the parallel-downloads option (0: none given) goes over the machine's value.
  RUpdateSettings m_settings;
  uint32_t m_parallelOption = 0;
  bool m_settingsLoaded = false;
  // The program-files stage's failure in the last CheckUpdate when the package stage went on
  // (kCheckIndexDownloadFailed or kCheckIndexParseFailed), else kCheckOk.
  int32_t m_programStageFailure = kCheckOk;
};
