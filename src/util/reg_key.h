// The system's registry helpers: a holder of one open key that reads and writes string values,
// and the deletion of a whole key tree.
//
// Keys are opened without a view flag, so they live in the process's default view (for this
// 32-bit library on a 64-bit machine: the 32-bit view of HKEY_LOCAL_MACHINE\SOFTWARE).
#pragma once

#include <string>

#include "win/holder.h"
#include "win/registry.h"

// Holds one open registry key, or none. Not copied; destruction closes the key. Opening or
// creating again first closes what it held. Not shared between threads.
class RRegKey {
 public:
  RRegKey() = default;
  RRegKey(const RRegKey&) = delete;
  RRegKey& operator=(const RRegKey&) = delete;

  // Opens the existing key root\subKey (RegOpenKeyW: the most access the user has); fails when
  // the key is absent. Returns 1 when a key is held afterwards, else 0.
  int Open(win::HKEY root, const char16_t* subKey);
  // Creates root\subKey, or opens it when present, non-volatile with KEY_ALL_ACCESS. Returns 1
  // when a key is held afterwards, else 0.
  int Create(win::HKEY root, const char16_t* subKey);
  // Closes the held key, if any.
  void Close();
  // Reads a REG_SZ or REG_EXPAND_SZ value (returned as stored, not expanded) up to its first
  // terminator. 1 on success. 0 when no key is held, the value is missing or of another type
  // (value left as it was), or the data cannot be read (value emptied).
  int ReadString(const char16_t* valueName, std::u16string& value) const;
  // Stores text as REG_SZ, its terminator included. 1 on success, else 0 (also with no key held).
  int WriteString(const char16_t* valueName, const char16_t* text);

  win::HKEY Handle() const { return m_key.Get(); }

 private:
  win::ScopedKey m_key;
};

// Deletes root\subKey with all its subkeys, deepest first. Returns 0, or the Win32 error of the
// first step that failed: opening root\subKey (ERROR_FILE_NOT_FOUND when it is absent: nothing is
// touched), deleting a subtree (the key and its remaining subkeys stay), or deleting the key.
win::LONG DeleteKeyTree(win::HKEY root, const char16_t* subKey);
