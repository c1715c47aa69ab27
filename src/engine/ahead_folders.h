// The folders that work done ahead of its turn makes for its files, and their removal when that
// work is undone.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "util/lock.h"

// The folders the work ahead of one list made or found there, shared by its threads: once one
// item's folder is there, the next items of that folder need not look it up again. Only for
// work whose folders stay until every thread of it has ended (a folder removed under it by
// someone else makes the work that needed it fail, which then is done again in its turn).
class RKnownFolders {
 public:
  RKnownFolders() = default;
  RKnownFolders(const RKnownFolders&) = delete;
  RKnownFolders& operator=(const RKnownFolders&) = delete;

  // Whether folder (folded, as Fold gives it) was added.
  bool Has(const std::u16string& folded);
  void Add(std::u16string folded);
  static std::u16string Fold(const std::u16string& folder);

 private:
  RLock m_lock;
  std::set<std::u16string> m_folders GUARDED_BY(m_lock);
};

// The folders one item's work ahead made for a file of its own, outermost first.
class RAheadFolders {
 public:
  // Makes the folders path needs (a drive root is never made), each recorded when this call
  // created it; another thread making the same folder at the same time is as good. False when
  // one cannot be made. With known, a folder known there is not looked up, and the folder
  // made or found is added to it.
  bool MakeFor(const std::u16string& path, RKnownFolders* known = nullptr);
  const std::vector<std::u16string>& Made() const { return m_made; }

 private:
  // MakeFor's work for folder (no trailing separator).
  bool MakeMissing(std::u16string folder);

  std::vector<std::u16string> m_made;
};

// Removes the folders of work ahead that was undone, deeper ones first, each only when it is
// empty (the files of items taken keep theirs). Those that hold keep stay: keep is the file of
// the item the owner took last, whose folders its own steps would have made (none when empty).
void RemoveAheadFolders(std::vector<const std::u16string*> folders, const std::u16string& keep);
