// What rhost needs of the system it runs on, one file per target (target_posix.cpp,
// target_win32.cpp, with the stop watch they share in target.cpp): the stop requests a person
// gives (Ctrl-C, and on Linux also SIGTERM), whether standard error is a terminal, the machine
// to use and where the library is when no path names it.
#pragma once

#include <string>

namespace rhost {

// Takes the stop requests for the whole process. Called first in main, before anything can
// start a thread (the library starts some as soon as it is loaded), so that every thread the
// process ever has leaves them to rhost: on Linux SIGINT and SIGTERM are blocked and one thread
// of rhost's own waits for them. A request that comes while no StopWatch lives ends the
// process as the signal or the console would.
void TakeStopRequests();

// While it lives, each stop request calls onStop(ctx) on a thread other than the one that
// made the watch. One watch at a time; the destructor returns once no call is under way.
class StopWatch {
 public:
  StopWatch(void (*onStop)(void* ctx), void* ctx);
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
};

namespace detail {
// Calls the watch's onStop when a watch lives (console.cpp); false when none does. For the
// per-target files' request handlers.
bool CallStopWatch();
}  // namespace detail

// True when standard error is a terminal (a console), where progress is redrawn in place.
bool ErrorIsTerminal();
// The terminal's width in columns; 80 when it cannot be told.
int TerminalColumns();

// --prefix DIR: on Linux the emulated machine in DIR (for rhost and, through WIN_PREFIX, for the
// library); on Windows the machine is the one rhost runs on, and the option is said to be
// ignored.
void UseMachine(const std::string& dir);
// The library to load when none is beside rhost: the build's own on Linux, "rcomponent.dll"
// (the system's search) on Windows.
std::u16string BuiltLibrary();
// The Windows path of a --library PATH: on Linux a host path from "/" is mapped onto the
// machine's Z: drive; anything else is taken as it is.
std::u16string LibraryPath(const std::string& given);

}  // namespace rhost
