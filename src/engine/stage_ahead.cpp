#include "engine/stage_ahead.h"

#include <utility>

#include "util/exception_barrier.h"
#include "win/file.h"

namespace {

// Deletes a staged copy, which keeps the attributes of its source, read-only among them.
void DeleteStaged(const std::u16string& path) noexcept {
  ExceptionBarrier(0, [&] {
    win::SetFileAttributesW(path.c_str(), 0);
    win::DeleteFileW(path.c_str());
    return 0;
  });
}

}  // namespace

void RStagedFile::Hold(std::u16string&& path) noexcept {
  Discard();
  m_path = std::move(path);
}

void RStagedFile::Discard() noexcept {
  if (m_path.empty()) return;
  DeleteStaged(m_path);
  m_path.clear();
}

RStageAhead::~RStageAhead() { Stop(); }

bool RStageAhead::Start(std::vector<Item> items, StageRoutine stage) {
  if (items.size() < kMinItems || !stage) return false;
  const bool started = ExceptionBarrier(false, [&] {
    m_stage = stage;
    m_jobs.reserve(items.size());
    std::vector<uint64_t> sizes;
    sizes.reserve(items.size());
    for (Item& item : items) {
      m_jobs.emplace_back();
      Job& job = m_jobs.back();
      job.ahead = !item.source.empty();
      sizes.push_back(job.ahead ? item.bytes : 0);
      job.item = std::move(item);
    }
    RAheadRule rule;
    rule.window = kWindowItems;
    rule.bytes = kWindowBytes;
    rule.workers = kWorkers;
    rule.perProcessor = false;
    rule.callerWorks = false;
    m_ahead =
        std::make_unique<RWorkAhead>(m_jobs.size(), rule, &RStageAhead::Stage, this, sizes.data());
    return m_ahead->Workers() > 0;
  });
  if (started) return true;
  // Whatever began is undone; the owner replaces every item itself.
  Stop();
  return false;
}

void RStageAhead::Stage(void* self, size_t index) noexcept {
  auto* owner = static_cast<RStageAhead*>(self);
  Job& job = owner->m_jobs[index];
  if (!job.ahead) return;
  // Only this thread touches the job until the work ahead says it is done.
  job.staged = ExceptionBarrier(false, [&] {
    return job.folders.MakeFor(job.item.target, &owner->m_known) && owner->m_stage(job.item) == 0;
  });
  // A staging that failed leaves nothing, even one cut short by an exception.
  if (!job.staged) DeleteStaged(job.item.staging);
}

bool RStageAhead::Take(size_t index, RStagedFile* staged) {
  if (!m_ahead || index >= m_jobs.size()) return false;
  m_ahead->Take(index);
  m_lastTaken = index;
  m_anyTaken = true;
  Job& job = m_jobs[index];
  job.taken = true;
  if (!job.staged) return false;
  staged->Hold(std::move(job.item.staging));
  return true;
}

void RStageAhead::Stop() noexcept {
  if (!m_ahead) {
    m_jobs.clear();
    return;
  }
  m_ahead->Stop();
  ExceptionBarrier(0, [this] {
    DeleteLeftovers();
    return 0;
  });
  m_ahead.reset();
  m_anyTaken = false;
  m_jobs.clear();
}

void RStageAhead::DeleteLeftovers() {
  // The staged copies first: each deletion stops its own exception, so none keeps the others.
  for (size_t i = 0; i < m_jobs.size(); ++i) {
    if (!m_jobs[i].taken && m_jobs[i].staged && m_ahead->Done(i))
      DeleteStaged(m_jobs[i].item.staging);
  }
  std::vector<const std::u16string*> folders;
  for (size_t i = 0; i < m_jobs.size(); ++i) {
    if (m_jobs[i].taken || !m_ahead->Done(i)) continue;
    for (const std::u16string& folder : m_jobs[i].folders.Made()) folders.push_back(&folder);
  }
  if (folders.empty()) return;
  // The folders of the item taken last are the owner's: its own steps made them or found them.
  static const std::u16string kNone;
  RemoveAheadFolders(std::move(folders), m_anyTaken ? m_jobs[m_lastTaken].item.target : kNone);
}
