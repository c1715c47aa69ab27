#include "engine/stage_ahead.h"

#include <algorithm>
#include <utility>

#include "util/exception_barrier.h"
#include "util/path_util.h"
#include "win/file.h"
#include "win/text.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Whether folder (no trailing separator) is path's folder or one of its parents.
bool HoldsPath(const std::u16string& folder, const std::u16string& path) {
  return path.size() > folder.size() && IsSeparator(path[folder.size()]) &&
         win::EqualsNoCase(std::u16string_view(path).substr(0, folder.size()), folder);
}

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
    for (Item& item : items) {
      m_jobs.emplace_back();
      Job& job = m_jobs.back();
      job.ahead = !item.source.empty();
      job.item = std::move(item);
    }
    m_threads.reserve(kWorkers);
    win::InitializeCriticalSection(&m_lock);
    m_lockMade = true;
    m_workReady = win::CreateEventW(nullptr, win::FALSE, win::FALSE, nullptr);
    m_jobEnded = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
    if (!m_workReady || !m_jobEnded) return false;
    for (size_t i = 0; i < kWorkers; ++i) {
      const win::HANDLE thread =
          win::CreateThread(nullptr, 0, &RStageAhead::WorkerMain, this, 0, nullptr);
      if (!thread) break;
      m_threads.push_back(thread);
    }
    return !m_threads.empty();
  });
  if (started) {
    m_started = true;
    return true;
  }
  // Whatever began is undone; the owner replaces every item itself.
  Stop();
  return false;
}

bool RStageAhead::Take(size_t index, RStagedFile* staged) {
  if (!m_started || index >= m_jobs.size()) return false;
  win::EnterCriticalSection(&m_lock);
  m_cursor = index;
  m_anyTaken = true;
  // The window moved on by one item: one waiting worker is enough for it.
  if (m_idleWorkers > 0 && m_next < m_jobs.size() && m_next < m_cursor + kWindowItems) {
    win::SetEvent(m_workReady);
  }
  Job& job = m_jobs[index];
  bool made = false;
  if (job.ahead) {
    while (job.state == State::kPending || job.state == State::kStaging) {
      m_ownerWaits = true;
      win::ResetEvent(m_jobEnded);
      win::LeaveCriticalSection(&m_lock);
      win::WaitForSingleObject(m_jobEnded, win::INFINITE);
      win::EnterCriticalSection(&m_lock);
      m_ownerWaits = false;
    }
    m_bytesAhead -= job.item.bytes;
    made = job.state == State::kStaged;
    if (made) staged->Hold(std::move(job.item.staging));
  }
  job.state = State::kTaken;
  win::LeaveCriticalSection(&m_lock);
  return made;
}

win::DWORD RStageAhead::WorkerMain(win::LPVOID self) noexcept {
  static_cast<RStageAhead*>(self)->Work();
  return 0;
}

void RStageAhead::Work() {
  const size_t count = m_jobs.size();
  win::EnterCriticalSection(&m_lock);
  for (;;) {
    while (m_next < count && !m_jobs[m_next].ahead) ++m_next;
    if (m_stop || m_next >= count) break;
    Job& job = m_jobs[m_next];
    const bool inWindow =
        m_next < m_cursor + kWindowItems &&
        (m_bytesAhead == 0 || m_bytesAhead + job.item.bytes <= kWindowBytes);
    if (!inWindow) {
      ++m_idleWorkers;
      win::LeaveCriticalSection(&m_lock);
      win::WaitForSingleObject(m_workReady, win::INFINITE);
      win::EnterCriticalSection(&m_lock);
      --m_idleWorkers;
      continue;
    }
    ++m_next;
    m_bytesAhead += job.item.bytes;
    job.state = State::kStaging;
    win::LeaveCriticalSection(&m_lock);
    // Only this thread touches the job until its state says it ended.
    const bool staged = ExceptionBarrier(false, [&] {
      return MakeFoldersFor(job.item.target, &job.foldersMade) && m_stage(job.item) == 0;
    });
    // A staging that failed leaves nothing, even one cut short by an exception.
    if (!staged) DeleteStaged(job.item.staging);
    win::EnterCriticalSection(&m_lock);
    job.state = staged ? State::kStaged : State::kFailed;
    if (m_ownerWaits) win::SetEvent(m_jobEnded);
  }
  // A worker that ends passes the wake-up on: a stop, or the end of the list, ends them all.
  if (m_idleWorkers > 0) win::SetEvent(m_workReady);
  win::LeaveCriticalSection(&m_lock);
}

bool RStageAhead::MakeFoldersFor(const std::u16string& target, std::vector<std::u16string>* made) {
  std::u16string folder = GetDirectoryPart(target);
  while (!folder.empty() && IsSeparator(folder.back())) folder.pop_back();
  // The missing folders, innermost first; a drive root is never made.
  std::vector<std::u16string> missing;
  while (folder.size() > 2 && win::GetFileAttributesW(folder.c_str()) == win::INVALID_FILE_ATTRIBUTES) {
    missing.push_back(folder);
    const size_t separator = folder.find_last_of(u"\\/");
    if (separator == std::u16string::npos) break;
    folder.resize(separator);
    while (!folder.empty() && IsSeparator(folder.back())) folder.pop_back();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another thread making the same folder at the same time is as good as this one.
    if (win::CreateDirectoryW(it->c_str(), nullptr)) {
      made->push_back(*it);
    } else if (win::GetLastError() != win::ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  return true;
}

void RStageAhead::Stop() noexcept {
  if (m_lockMade) {
    win::EnterCriticalSection(&m_lock);
    m_stop = true;
    if (m_workReady) win::SetEvent(m_workReady);
    win::LeaveCriticalSection(&m_lock);
  }
  for (win::HANDLE thread : m_threads) {
    win::WaitForSingleObject(thread, win::INFINITE);
    win::CloseHandle(thread);
  }
  m_threads.clear();
  ExceptionBarrier(0, [this] {
    DeleteLeftovers();
    return 0;
  });
  for (win::HANDLE* event : {&m_workReady, &m_jobEnded}) {
    if (*event) win::CloseHandle(*event);
    *event = nullptr;
  }
  if (m_lockMade) win::DeleteCriticalSection(&m_lock);
  m_lockMade = false;
  m_started = false;
  m_jobs.clear();
}

void RStageAhead::DeleteLeftovers() {
  // The staged copies first: each deletion stops its own exception, so none keeps the others.
  for (const Job& job : m_jobs) {
    if (job.state == State::kStaged) DeleteStaged(job.item.staging);
  }
  std::vector<const std::u16string*> folders;
  for (Job& job : m_jobs) {
    if (job.state != State::kStaged && job.state != State::kFailed) continue;
    for (const std::u16string& folder : job.foldersMade) folders.push_back(&folder);
  }
  if (folders.empty()) return;
  // The folders of the item taken last are the owner's: its own steps made them or found them.
  const Job* last = nullptr;
  if (m_anyTaken) last = &m_jobs[m_cursor];
  // Deeper folders first: a folder made ahead empties only once those below it are gone.
  std::sort(folders.begin(), folders.end(),
            [](const std::u16string* a, const std::u16string* b) { return a->size() > b->size(); });
  for (const std::u16string* folder : folders) {
    if (last && HoldsPath(*folder, last->item.target)) continue;
    win::RemoveDirectoryW(folder->c_str());
  }
}
