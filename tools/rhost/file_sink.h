// The sink of `rhost download`: the body goes to a file beside the target
// ("<target>.<process id>.part"), which replaces the target only once the whole transfer
// succeeded, so that a failed or cancelled download leaves the target as it was.
#pragma once

#include <atomic>
#include <string>

#include "rcomponent.h"
#include "win/base.h"
#include "win/holder.h"

namespace rhost {

class PartFileSink : public IRWebFileEx {
 public:
  explicit PartFileSink(std::u16string target);
  // Deletes the part file when it is still there.
  ~PartFileSink();
  PartFileSink(const PartFileSink&) = delete;
  PartFileSink& operator=(const PartFileSink&) = delete;

  // Creates the target's folders and the part file.
  int32_t RC_CALL Open() override;
  int32_t RC_CALL Seek(int64_t position) override;
  // -1 (the transfer stops) once cancelled or when the bytes cannot be written.
  int32_t RC_CALL Write(const void* data, uint32_t size) override;
  // Cuts the file at the current position, flushes and closes it.
  int32_t RC_CALL Close() override;
  // 1 (the transfer stops) once cancelled.
  int32_t RC_CALL Progress(double fraction) override;

  // Any thread: the transfer stops at its next block or progress report.
  void Cancel() { m_cancelled = true; }
  bool Cancelled() const { return m_cancelled; }
  // The Windows error of the part file's creation or writing, 0 when there was none.
  win::DWORD FileError() const { return m_error; }
  const std::u16string& PartPath() const { return m_part; }
  // Moves the part file over the target: 0, or the Windows error (the part file is deleted).
  win::DWORD Commit();

 private:
  int32_t Failed();

  const std::u16string m_target, m_part;
  win::ScopedHandle m_file;
  std::atomic<bool> m_cancelled{false};
  win::DWORD m_error = 0;
};

}  // namespace rhost
