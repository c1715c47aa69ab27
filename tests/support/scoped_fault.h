// File operations made to fail for the length of a scope, through the layer's fault hook.
//
//   rctest::ScopedFault full(win::FileOp::kWrite, win::ERROR_DISK_FULL);      // every write
//   rctest::ScopedFault denied(win::FileOp::kRename, u"C:\\a.txt", win::ERROR_ACCESS_DENIED);
//   int n = 0;
//   rctest::ScopedFault third(win::FileOp::kRead, [&](const std::u16string&) { return ++n == 3; },
//                             win::ERROR_READ_FAULT);
//
// The path and the predicate see the full Windows path as the layer spells it (the source of a
// rename or copy). A scope passes what it does not fail on to the hook that was set before it,
// so scopes nest, and it sets that hook again when it ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "win/emu/file.h"

namespace rctest {

class ScopedFault {
 public:
  using PathTest = std::function<bool(const std::u16string& path)>;

  // Fails every `op` with error.
  ScopedFault(win::FileOp op, win::DWORD error)
      : ScopedFault(op, PathTest([](const std::u16string&) { return true; }), error) {}
  // Fails `op` on exactly that path with error.
  ScopedFault(win::FileOp op, std::u16string path, win::DWORD error)
      : ScopedFault(
            op, PathTest([path = std::move(path)](const std::u16string& p) { return p == path; }),
            error) {}
  // Fails `op` with error where test says so (it is asked about `op` only).
  ScopedFault(win::FileOp op, PathTest test, win::DWORD error)
      : ScopedFault(
            [op, test = std::move(test), error](win::FileOp asked, const std::u16string& path) {
              return asked == op && test(path) ? error : win::ERROR_SUCCESS;
            }) {}
  // Any hook: ERROR_SUCCESS passes the operation on to the hook set before.
  explicit ScopedFault(win::FileFaultHook hook) : m_chain(std::make_shared<Chain>()) {
    std::lock_guard<std::mutex> guard(m_chain->lock);
    m_chain->previous = win::SetFileFaultHook(
        [hook = std::move(hook), chain = m_chain](win::FileOp op, const std::u16string& path) {
          if (win::DWORD error = hook(op, path)) return error;
          win::FileFaultHook previous;
          {
            std::lock_guard<std::mutex> guard(chain->lock);
            previous = chain->previous;
          }
          return previous ? previous(op, path) : win::ERROR_SUCCESS;
        });
  }
  ~ScopedFault() {
    std::lock_guard<std::mutex> guard(m_chain->lock);
    win::SetFileFaultHook(m_chain->previous);
  }

  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

 private:
  struct Chain {
    std::mutex lock;
    win::FileFaultHook previous;  // the hook set before this scope
  };
  std::shared_ptr<Chain> m_chain;
};

}  // namespace rctest
