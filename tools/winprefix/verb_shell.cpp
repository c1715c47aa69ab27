#include "verbs.h"

namespace winprefix {

int CmdJournal(const Args&) { return UsageError("not built yet"); }
int CmdPs(const Args&) { return UsageError("not built yet"); }

}  // namespace winprefix
