// A layer handle closed when its holder goes.
#pragma once

#include "win/base.h"

namespace rhost {

class Handle {
 public:
  explicit Handle(win::HANDLE handle = nullptr) : m_handle(handle) {}
  ~Handle() { Reset(nullptr); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool Valid() const { return m_handle != nullptr && m_handle != win::INVALID_HANDLE_VALUE; }
  win::HANDLE Get() const { return m_handle; }
  void Reset(win::HANDLE handle) {
    if (Valid()) win::CloseHandle(m_handle);
    m_handle = handle;
  }

 private:
  win::HANDLE m_handle;
};

}  // namespace rhost
