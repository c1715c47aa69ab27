// The item operations of the channel: downloading the listed items and replacing the
// installed files. Not part of this build yet: each answers kChannelFailed and touches nothing.
#include "engine/tevlive_update.h"

int32_t RTevliveUpdate::DownloadAndUpdateFile(const char16_t*, const char16_t*) {
  return kChannelFailed;
}

int32_t RTevliveUpdate::DownloadFiles() { return kChannelFailed; }

int32_t RTevliveUpdate::UpdateFiles() { return kChannelFailed; }
