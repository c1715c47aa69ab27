// A host folder opened for listing, closed when the holder goes (also when listing throws).
#pragma once

#include <dirent.h>

#include <memory>

namespace win::detail {

struct HostDirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using HostDir = std::unique_ptr<DIR, HostDirCloser>;

}  // namespace win::detail
