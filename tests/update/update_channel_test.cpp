// Compile-time checks of the channel contract; the program has no run-time cases.
#include "engine/update_channel.h"

#include <string>
#include <string_view>

#include "engine/update_settings.h"

namespace {

// The channel contract holds for a class that offers the slots and the plain queries, and
// refuses one that lacks a query.
class RSketchChannel : public IUpdateChannel {
 public:
  int32_t Init(const char16_t*, IRUpdateProcess*) override { return kChannelOk; }
  int32_t DownloadIndex() override { return kChannelOk; }
  int32_t ParseIndex() override { return kChannelOk; }
  int32_t DownloadAndUpdateFile(const char16_t*, const char16_t*) override { return kChannelOk; }
  bool HasItems() override { return false; }
  int32_t Cancel() override { return kChannelOk; }
  int32_t DownloadFiles() override { return kChannelOk; }
  int32_t UpdateFiles() override { return kChannelOk; }
  int32_t GetTryNo() const { return kDefaultTryNo; }
  std::u16string GetChannelName() const { return u"rmobile"; }
  std::u16string GetIndexName() const { return u"index"; }
  void SetIndexInfo(std::u16string_view, std::u16string_view) {}
  int32_t GetTotalInfo(uint32_t*, uint32_t*) const { return 0; }
  int32_t IsGroupChanged() const { return 0; }
};
class RNoTryNoChannel : public RSketchChannel {
 public:
  void GetTryNo() = delete;
};
class RNoChannelNameChannel : public RSketchChannel {
 public:
  void GetChannelName() = delete;
};
static_assert(UpdateChannel<RSketchChannel>);
static_assert(!UpdateChannel<RNoTryNoChannel>);
static_assert(!UpdateChannel<RNoChannelNameChannel>);
static_assert(!UpdateChannel<RUpdateSettings>);

}  // namespace
