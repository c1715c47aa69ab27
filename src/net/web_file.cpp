#include "net/web_file.h"

#include "win/sync.h"

CPlumaWebFile::CPlumaWebFile(const char16_t* path, win::HANDLE cancelEvent)
    : m_cancelEvent(cancelEvent) {
  m_file.SetPath(path);
}

bool CPlumaWebFile::IsCancelled() const {
  return m_cancelEvent && win::WaitForSingleObject(m_cancelEvent, 0) == win::WAIT_OBJECT_0;
}

int32_t CPlumaWebFile::Progress(double total, double downloaded) {
  return m_progress ? m_progress->OnProgress(total, downloaded) : 0;
}
