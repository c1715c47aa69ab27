// rhost on Linux: SIGINT and SIGTERM blocked in every thread and taken by sigwait on a thread
// of rhost's own; the emulated machine of --prefix.
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "target.h"
#include "win/emu/prefix.h"
#include "win/text.h"

namespace rhost {

namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Waits for the stop signals as long as the process runs. With no watch the signal gets its
// default action: the process ends as it would have without rhost taking the signal.
void TakeSignals() {
  const sigset_t signals = StopSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (detail::CallStopWatch()) continue;
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
  }
}

}  // namespace

void TakeStopRequests() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(TakeSignals).detach();
}

bool ErrorIsTerminal() { return ::isatty(2) == 1; }

int TerminalColumns() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void UseMachine(const std::string& dir) {
  // The library keeps its own view of the machine: it finds the prefix through WIN_PREFIX.
  ::setenv("WIN_PREFIX", dir.c_str(), 1);
  win::SetPrefixRoot(dir);
}

std::u16string BuiltLibrary() { return win::HostToWindowsPath(RHOST_BUILD_LIBRARY); }

std::u16string LibraryPath(const std::string& given) {
  return !given.empty() && given[0] == '/' ? win::HostToWindowsPath(given)
                                           : win::Utf8ToUtf16(given);
}

}  // namespace rhost
