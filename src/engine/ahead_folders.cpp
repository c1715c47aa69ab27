#include "engine/ahead_folders.h"

#include <algorithm>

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

}  // namespace

bool RKnownFolders::Has(const std::u16string& folded) {
  RLockGuard held(m_lock);
  return m_folders.count(folded) != 0;
}

void RKnownFolders::Add(std::u16string folded) {
  RLockGuard held(m_lock);
  m_folders.insert(std::move(folded));
}

std::u16string RKnownFolders::Fold(const std::u16string& folder) { return win::FoldCase(folder); }

bool RAheadFolders::MakeFor(const std::u16string& path, RKnownFolders* known) {
  std::u16string folder = GetDirectoryPart(path);
  while (!folder.empty() && IsSeparator(folder.back())) folder.pop_back();
  std::u16string folded;
  if (known) {
    folded = RKnownFolders::Fold(folder);
    if (known->Has(folded)) return true;
  }
  if (!MakeMissing(folder)) return false;
  if (known) known->Add(std::move(folded));
  return true;
}

bool RAheadFolders::MakeMissing(std::u16string folder) {
  // The missing folders, innermost first; a drive root is never made.
  std::vector<std::u16string> missing;
  while (folder.size() > 2 &&
         win::GetFileAttributesW(folder.c_str()) == win::INVALID_FILE_ATTRIBUTES) {
    missing.push_back(folder);
    const size_t separator = folder.find_last_of(u"\\/");
    if (separator == std::u16string::npos) break;
    folder.resize(separator);
    while (!folder.empty() && IsSeparator(folder.back())) folder.pop_back();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (win::CreateDirectoryW(it->c_str(), nullptr)) {
      m_made.push_back(*it);
    } else if (win::GetLastError() != win::ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  return true;
}

void RemoveAheadFolders(std::vector<const std::u16string*> folders, const std::u16string& keep) {
  // Deeper folders first: a folder made ahead empties only once those below it are gone.
  std::sort(folders.begin(), folders.end(),
            [](const std::u16string* a, const std::u16string* b) { return a->size() > b->size(); });
  for (const std::u16string* folder : folders) {
    if (!keep.empty() && HoldsPath(*folder, keep)) continue;
    win::RemoveDirectoryW(folder->c_str());
  }
}
