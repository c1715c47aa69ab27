// The host's part of an update benchmark run, the same for the native host process
// (update_bench --host-run) and the Windows one under Wine (update_bench_host.exe).
#pragma once

#include <chrono>
#include <cstdint>

#include "rcomponent.h"

namespace rcbench {

inline int32_t RC_CALL IgnoreUpdateEvents(const char16_t*, const char16_t*, void*) { return 0; }

// The seconds each step of a run took: Init with its options, CheckUpdate, DownloadFiles and
// UpdateFiles (0 for a step not run).
struct StepSeconds {
  double init = 0, check = 0, download = 0, replace = 0;
};

// Asks query for IMobileUpdate and runs Init, SetOption(SkipVrsForce), CheckUpdate and, unless
// checkOnly or nothing is listed, DownloadFiles and UpdateFiles; releases the object. The first
// failing step's result, else 0; the files CheckUpdate listed in *count, the steps' times in
// *steps when given.
inline int32_t RunUpdateSteps(DllQueryInterfaceFn query, bool checkOnly, uint32_t* count,
                              StepSeconds* steps = nullptr) {
  StepSeconds local;
  if (!steps) steps = &local;
  auto mark = std::chrono::steady_clock::now();
  auto lap = [&mark](double* into) {
    auto now = std::chrono::steady_clock::now();
    *into = std::chrono::duration<double>(now - mark).count();
    mark = now;
  };
  auto* update = static_cast<IMobileUpdate*>(query(IID_IMobileUpdate));
  int32_t rc = update ? update->Init() : -101;
  if (rc == 0) rc = update->SetOption(u"SkipVrsForce", u"1");
  if (rc == 0) rc = update->SetProcessCallback(&IgnoreUpdateEvents, nullptr);
  lap(&steps->init);
  if (rc == 0) rc = update->CheckUpdate();
  uint32_t size = 0;
  if (rc == 0) update->GetTotalInfo(&size, count);
  lap(&steps->check);
  if (rc == 0 && !checkOnly && *count > 0) rc = update->DownloadFiles();
  lap(&steps->download);
  if (rc == 0 && !checkOnly && *count > 0) rc = update->UpdateFiles();
  lap(&steps->replace);
  if (update) update->Release();
  return rc;
}

}  // namespace rcbench
