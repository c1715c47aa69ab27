// A file handle closed when it goes out of scope.
#pragma once

#include "win/base.h"

class RScopedHandle {
 public:
  explicit RScopedHandle(win::HANDLE handle) : m_handle(handle) {}
  ~RScopedHandle() {
    if (Valid()) win::CloseHandle(m_handle);
  }
  RScopedHandle(const RScopedHandle&) = delete;
  RScopedHandle& operator=(const RScopedHandle&) = delete;

  bool Valid() const { return m_handle != nullptr && m_handle != win::INVALID_HANDLE_VALUE; }
  win::HANDLE Get() const { return m_handle; }

 private:
  win::HANDLE m_handle;
};
