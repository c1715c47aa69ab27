// The host's part of an update benchmark run, the same for the native host process
// (update_bench --host-run) and the Windows one under Wine (update_bench_host.exe).
#pragma once

#include <cstdint>

#include "rcomponent.h"

namespace rcbench {

inline int32_t RC_CALL IgnoreUpdateEvents(const char16_t*, const char16_t*, void*) { return 0; }

// Asks query for IMobileUpdate and runs Init, SetOption(SkipVrsForce), CheckUpdate and, unless
// checkOnly or nothing is listed, DownloadFiles and UpdateFiles; releases the object. The first
// failing step's result, else 0; the files CheckUpdate listed in *count.
inline int32_t RunUpdateSteps(DllQueryInterfaceFn query, bool checkOnly, uint32_t* count) {
  auto* update = static_cast<IMobileUpdate*>(query(IID_IMobileUpdate));
  int32_t rc = update ? update->Init() : -101;
  if (rc == 0) rc = update->SetOption(u"SkipVrsForce", u"1");
  if (rc == 0) rc = update->SetProcessCallback(&IgnoreUpdateEvents, nullptr);
  if (rc == 0) rc = update->CheckUpdate();
  uint32_t size = 0;
  if (rc == 0) update->GetTotalInfo(&size, count);
  if (rc == 0 && !checkOnly && *count > 0) rc = update->DownloadFiles();
  if (rc == 0 && !checkOnly && *count > 0) rc = update->UpdateFiles();
  if (update) update->Release();
  return rc;
}

}  // namespace rcbench
