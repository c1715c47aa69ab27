// Holders of the emulation's host resources (descriptors, streams, folder listings), released
// when the holder goes (also when an allocation throws on the way). The layer's own handles sit
// in the holders of win/holder.h.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace win::detail {

// A host file descriptor (or -1), closed when the holder goes.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : m_fd(fd) {}
  ~ScopedFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return m_fd; }
  // Gives the descriptor up to the caller.
  int release() { return std::exchange(m_fd, -1); }
  // Closes the descriptor now; false when the close failed (errno tells why).
  bool Close() {
    int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int m_fd;
};

// A host stdio stream, closed when the holder goes.
struct HostFileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using HostFile = std::unique_ptr<std::FILE, HostFileCloser>;

// A host folder opened for listing, closed when the holder goes.
struct HostDirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using HostDir = std::unique_ptr<DIR, HostDirCloser>;

}  // namespace win::detail
