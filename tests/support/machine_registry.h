// Keys and values of the test machine's registry, as tests prepare and inspect them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "util/reg_key.h"
#include "win/holder.h"
#include "win/registry.h"

namespace rctest {

// True when root\key opens for reading in the view given.
inline bool KeyExists(win::HKEY root, const std::u16string& key, win::REGSAM view = 0) {
  win::ScopedKey handle;
  return win::RegOpenKeyExW(root, key.c_str(), 0, win::KEY_READ | view, handle.Receive()) ==
         win::ERROR_SUCCESS;
}

// Creates root\key (with its parents) in the view given.
inline void MakeKey(win::HKEY root, const std::u16string& key, win::REGSAM view = 0) {
  win::ScopedKey handle;
  ASSERT_EQ(win::RegCreateKeyExW(root, key.c_str(), 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                                 win::KEY_ALL_ACCESS | view, nullptr, handle.Receive(), nullptr),
            win::ERROR_SUCCESS);
}

// "<no key>", "<no value>" or the text of HKLM\key's value.
inline std::u16string ReadValue(const std::u16string& key, const char16_t* name) {
  RRegKey holder;
  std::u16string value;
  if (!holder.Open(win::HKEY_LOCAL_MACHINE, key.c_str())) return u"<no key>";
  if (!holder.ReadString(name, value)) return u"<no value>";
  return value;
}

}  // namespace rctest
