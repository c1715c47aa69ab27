#include "verbs.h"

namespace winprefix {

int CmdReg(const Args&) { return UsageError("not built yet"); }

}  // namespace winprefix
