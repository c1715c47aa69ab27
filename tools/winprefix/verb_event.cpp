#include "verbs.h"

namespace winprefix {

int CmdEvent(const Args&) { return UsageError("not built yet"); }

}  // namespace winprefix
