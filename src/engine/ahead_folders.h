// The folders that work done ahead of its turn makes for its files, and their removal when that
// work is undone.
#pragma once

#include <string>
#include <vector>

// The folders one item's work ahead made for a file of its own, outermost first.
class RAheadFolders {
 public:
  // Makes the folders path needs (a drive root is never made), each recorded when this call
  // created it; another thread making the same folder at the same time is as good. False when
  // one cannot be made.
  bool MakeFor(const std::u16string& path);
  const std::vector<std::u16string>& Made() const { return m_made; }

 private:
  std::vector<std::u16string> m_made;
};

// Removes the folders of work ahead that was undone, deeper ones first, each only when it is
// empty (the files of items taken keep theirs). Those that hold keep stay: keep is the file of
// the item the owner took last, whose folders its own steps would have made (none when empty).
void RemoveAheadFolders(std::vector<const std::u16string*> folders, const std::u16string& keep);
