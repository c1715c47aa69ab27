#include "engine/transfers_ahead.h"

#include <unordered_set>
#include <utility>

#include "net/download_helper.h"
#include "util/exception_barrier.h"
#include "win/file.h"
#include "win/text.h"

namespace {

using FileStamp = RTransfersAhead::Stamp;

FileStamp StampOf(const std::u16string& path) {
  FileStamp stamp;
  win::WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path.empty() || !win::GetFileAttributesExW(path.c_str(), win::GetFileExInfoStandard, &data))
    return stamp;
  stamp.exists = true;
  stamp.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  stamp.writeTime = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime;
  return stamp;
}

// Deletes the file at path unless it is still what it was before (a file the transfer reused).
void DeleteIfWritten(const std::u16string& path, const FileStamp& before) {
  if (path.empty()) return;
  const FileStamp now = StampOf(path);
  if (!now.exists) return;
  if (before.exists && now.size == before.size && now.writeTime == before.writeTime) return;
  win::SetFileAttributesW(path.c_str(), 0);
  win::DeleteFileW(path.c_str());
}

// The folders of a path, folded, outermost last.
std::vector<std::u16string> FoldersOf(const std::u16string& folded) {
  std::vector<std::u16string> folders;
  for (size_t at = folded.find_last_of(u"\\/"); at != std::u16string::npos && at > 0;
       at = folded.find_last_of(u"\\/", at - 1)) {
    folders.push_back(folded.substr(0, at));
  }
  return folders;
}

}  // namespace

RTransfersAhead::~RTransfersAhead() { Stop(); }

bool RTransfersAhead::Start(std::vector<Files> files, uint32_t parallel) {
  if (parallel < 2 || files.size() < 2) return false;
  const bool started = ExceptionBarrier(false, [&] {
    m_entries.resize(files.size());
    for (size_t i = 0; i < files.size(); ++i) m_entries[i].files = std::move(files[i]);
    MarkShared();
    RAheadRule rule;
    rule.window = parallel;
    rule.workers = parallel;
    rule.perProcessor = false;
    rule.callerWorks = false;
    m_ahead = std::make_unique<RWorkAhead>(m_entries.size(), rule, &RTransfersAhead::Fetch, this);
    return m_ahead->Workers() > 0;
  });
  if (started) return true;
  Stop();
  return false;
}

void RTransfersAhead::MarkShared() {
  std::unordered_set<std::u16string> files, folders;
  for (Entry& entry : m_entries) {
    entry.ahead = true;
    std::vector<std::u16string> own;
    for (const std::u16string* path : {&entry.files.first, &entry.files.second}) {
      if (path->empty()) continue;
      std::u16string folded = win::FoldCase(*path);
      if (files.count(folded) || folders.count(folded)) entry.ahead = false;
      for (std::u16string& folder : FoldersOf(folded)) {
        if (files.count(folder)) entry.ahead = false;
        folders.insert(std::move(folder));
      }
      own.push_back(std::move(folded));
    }
    for (std::u16string& path : own) files.insert(std::move(path));
  }
}

void RTransfersAhead::Fetch(void* self, size_t index) noexcept {
  auto* owner = static_cast<RTransfersAhead*>(self);
  Entry& entry = owner->m_entries[index];
  if (!entry.ahead) return;
  ExceptionBarrier(0, [&] {
    // A file kept from an earlier run may be reused: one the transfer leaves as it was is kept
    // when the entry is undone.
    entry.before[0] = StampOf(entry.files.first);
    entry.before[1] = StampOf(entry.files.second);
    // The folders are made here, so that those made for an entry not taken can go again.
    entry.folders.MakeFor(entry.files.first.empty() ? entry.files.second : entry.files.first);
    RLogHold hold(&entry.lines);
    RDownloadHelper helper;
    entry.result = owner->m_transfer(owner->m_context, index, helper);
    entry.fetched = true;
    return 0;
  });
  // Memory that ran out mid-way leaves the entry to the owner, with nothing of it behind.
  if (!entry.fetched) Undo(entry, u"");
}

int32_t RTransfersAhead::Take(size_t index, RDownloadHelper& helper, bool anew) {
  if (m_ahead && index < m_entries.size()) {
    m_ahead->Take(index);
    m_lastTaken = index;
    m_anyTaken = true;
    Entry& entry = m_entries[index];
    entry.taken = true;
    if (entry.fetched && anew) {
      // Its folders stay: the transfer had begun, as the entry's own turn would have begun it.
      Undo(entry, entry.files.first.empty() ? entry.files.second : entry.files.first);
      entry.fetched = false;
    }
    if (entry.fetched) {
      LogWriter().WriteHeld(&entry.lines);
      return entry.result;
    }
  }
  return m_transfer(m_context, index, helper);
}

void RTransfersAhead::DeleteWritten(const Entry& entry) {
  DeleteIfWritten(entry.files.first, entry.before[0]);
  DeleteIfWritten(entry.files.second, entry.before[1]);
}

void RTransfersAhead::Undo(Entry& entry, const std::u16string& keep) noexcept {
  ExceptionBarrier(0, [&] {
    DeleteWritten(entry);
    std::vector<const std::u16string*> folders;
    for (const std::u16string& folder : entry.folders.Made()) folders.push_back(&folder);
    RemoveAheadFolders(std::move(folders), keep);
    return 0;
  });
  std::string().swap(entry.lines.lines);
  std::vector<uint32_t>().swap(entry.lines.sizes);
}

void RTransfersAhead::Stop() noexcept {
  if (m_ahead) {
    m_ahead->Stop();
    ExceptionBarrier(0, [&] {
      std::vector<const std::u16string*> folders;
      for (Entry& entry : m_entries) {
        if (entry.taken || !entry.fetched) continue;
        DeleteWritten(entry);
        for (const std::u16string& folder : entry.folders.Made()) folders.push_back(&folder);
      }
      // The folders of the entry taken last are the owner's: its own steps made or found them.
      static const std::u16string kNone;
      if (!folders.empty()) {
        const Files& last = m_entries[m_lastTaken].files;
        RemoveAheadFolders(std::move(folders), !m_anyTaken          ? kNone
                                               : last.first.empty() ? last.second
                                                                    : last.first);
      }
      return 0;
    });
  }
  m_ahead.reset();
  m_entries.clear();
  m_anyTaken = false;
}
