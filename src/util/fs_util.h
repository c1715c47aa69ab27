// Folder creation and whole-file reading shared by the subsystems.
//
// Paths are Windows paths in UTF-16. Nothing here logs or throws; every function may run on
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "win/base.h"

// Creates every missing folder along path up to its last backslash (the text after it is never
// created: pass the path of a file about to be written, or a folder path ending in '\'). The
// search for backslashes starts at index 3, past a drive root. Each folder it creates is opened
// to the local Users group (GrantUsersReadExecute, whose failure is ignored). Returns 1, or 0 at
// the first folder that cannot be created, leaving the folders made so far.
int CreateDirectoryTree(const char16_t* path);
// Appends an entry allowing the local Users group (S-1-5-32-545) to read and execute
// (0x001200A9, not inherited) to the folder's access list. Returns 1 on success or, on Windows 5
// and earlier, at once without changing anything; 0 when the list cannot be read, there is no
// list, or it cannot be written.
int GrantUsersReadExecute(const char16_t* folder);
// Creates the folder and its missing parents (no access entries added). 1 when the folder
// exists afterwards, else 0.
int CreateDirectoryRecursive(const char16_t* folder);
// Reads a whole file of at most 2 MiB (0x200000 bytes) into a new buffer of size + 2 bytes, the
// last two zero so the buffer ends like narrow and wide text. Returns 1 with buffer and size
// set; 0 with both left alone when the file cannot be opened (it is opened shared for reading
// only), is too big, or cannot be read whole.
int ReadWholeFile(const char16_t* path, std::unique_ptr<char[]>& buffer, uint32_t& size);

// What the file system takes a file or folder to be: its volume and file index, the same for
// every spelling, drive or link that reaches it.
struct FileIdentity {
  win::DWORD volume = 0;
  win::DWORD indexHigh = 0;
  win::DWORD indexLow = 0;
  win::DWORD attributes = 0;  // of what was reached (a link's target)

  bool SameFile(const FileIdentity& other) const {
    return volume == other.volume && indexHigh == other.indexHigh && indexLow == other.indexLow;
  }
  bool IsFolder() const;
};
// Opens path (a folder too, through backup semantics; links are followed) without asking for
// any access and reads its identity. 1 with *identity filled, else 0 (path missing, refused,
// or no path the file system can resolve).
int GetFileIdentity(const std::u16string& path, FileIdentity* identity);
