#include "net/target_file.h"

#include "util/fs_util.h"
#include "win/file.h"

namespace {

int32_t FailureOfLastError() {
  win::DWORD code = win::GetLastError();
  if (code == 0) return win::E_FAIL;
  return static_cast<int32_t>(0x80070000u | (code & 0xFFFFu));
}

}  // namespace

int32_t RTargetFile::Open() {
  m_file.Reset();
  m_moved = false;
  // The folders are made only when the file cannot be created without them: the result is the
  // same as making them first, and a download into an existing folder costs one look-up.
  m_file.Reset(Create());
  if (!m_file.Valid() && win::GetLastError() == win::ERROR_PATH_NOT_FOUND) {
    if (!CreateDirectoryTree(m_path.c_str())) return win::E_FAIL;
    m_file.Reset(Create());
  }
  if (!m_file.Valid()) return FailureOfLastError();
  return win::S_OK;
}

int32_t RTargetFile::OpenToExtend(uint64_t size) {
  m_file.Reset();
  m_moved = false;
  m_file.Reset(win::CreateFileW(m_path.c_str(), win::GENERIC_ALL, win::FILE_SHARE_READ, nullptr,
                                win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!m_file.Valid()) return FailureOfLastError();
  win::LARGE_INTEGER held;
  win::LARGE_INTEGER end;
  end.QuadPart = 0;
  if (!win::GetFileSizeEx(m_file.Get(), &held) || static_cast<uint64_t>(held.QuadPart) != size ||
      !win::SetFilePointerEx(m_file.Get(), end, nullptr, win::FILE_END)) {
    int32_t failure = FailureOfLastError();
    m_file.Reset();
    return failure;
  }
  return win::S_OK;
}

win::HANDLE RTargetFile::Create() const {
  return win::CreateFileW(m_path.c_str(), win::GENERIC_ALL, win::FILE_SHARE_READ, nullptr,
                          win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr);
}

int32_t RTargetFile::Seek(int64_t position) {
  win::LARGE_INTEGER distance;
  distance.QuadPart = position;
  if (!win::SetFilePointerEx(m_file.Get(), distance, nullptr, win::FILE_BEGIN))
    return FailureOfLastError();
  m_moved = true;
  return win::S_OK;
}

int32_t RTargetFile::Write(const void* data, uint32_t size) {
  win::DWORD written = 0;
  if (!win::WriteFile(m_file.Get(), data, size, &written, nullptr)) return FailureOfLastError();
  return win::S_OK;
}

int32_t RTargetFile::Close() {
  // A file made anew and only written in order, with no one else allowed to write it, ends
  // where its pointer stands: there is nothing to cut.
  if (m_file.Valid() && m_moved) win::SetEndOfFile(m_file.Get());
  m_file.Reset();
  return win::S_OK;
}
