#include "file_sink.h"

#include "win/file.h"
#include "win/sync.h"
#include "win/text.h"

namespace rhost {

PartFileSink::PartFileSink(std::u16string target)
    : m_target(std::move(target)),
      m_part(m_target + u"." + win::Utf8ToUtf16(std::to_string(win::GetCurrentProcessId())) +
             u".part") {}

PartFileSink::~PartFileSink() {
  m_file.Reset();
  win::DeleteFileW(m_part.c_str());
}

int32_t PartFileSink::Failed() {
  if (m_error == 0) m_error = win::GetLastError();
  return -1;
}

int32_t PartFileSink::Open() {
  // The folders of the target, each level in turn ("C:\a\b\file": C:\a, then C:\a\b).
  for (size_t at = m_target.find(u'\\', 3); at != std::u16string::npos;
       at = m_target.find(u'\\', at + 1)) {
    win::CreateDirectoryW(m_target.substr(0, at).c_str(), nullptr);
  }
  m_file.Reset(win::CreateFileW(m_part.c_str(), win::GENERIC_READ | win::GENERIC_WRITE,
                                win::FILE_SHARE_READ, nullptr, win::CREATE_ALWAYS,
                                win::FILE_ATTRIBUTE_NORMAL, nullptr));
  return m_file.Valid() ? 0 : Failed();
}

int32_t PartFileSink::Seek(int64_t position) {
  win::LARGE_INTEGER to{};
  to.QuadPart = position;
  return m_file.Valid() && win::SetFilePointerEx(m_file.Get(), to, nullptr, win::FILE_BEGIN) ? 0
                                                                                             : -1;
}

int32_t PartFileSink::Write(const void* data, uint32_t size) {
  if (m_cancelled) return -1;
  if (!m_file.Valid()) return m_error ? -1 : Failed();
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    win::DWORD written = 0;
    if (!win::WriteFile(m_file.Get(), bytes, size, &written, nullptr) || written == 0)
      return Failed();
    bytes += written;
    size -= written;
  }
  return 0;
}

int32_t PartFileSink::Close() {
  if (m_file.Valid()) {
    if (!win::SetEndOfFile(m_file.Get()) || !win::FlushFileBuffers(m_file.Get())) Failed();
    m_file.Reset();
  }
  return 0;
}

int32_t PartFileSink::Progress(double) { return m_cancelled ? 1 : 0; }

win::DWORD PartFileSink::Commit() {
  m_file.Reset();
  if (win::MoveFileExW(m_part.c_str(), m_target.c_str(),
                       win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH))
    return 0;
  const win::DWORD error = win::GetLastError();
  win::DeleteFileW(m_part.c_str());
  return error;
}

}  // namespace rhost
