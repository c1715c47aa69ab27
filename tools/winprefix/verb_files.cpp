#include "verbs.h"

namespace winprefix {

int CmdPath(const Args&) { return UsageError("not built yet"); }
int CmdWinpath(const Args&) { return UsageError("not built yet"); }
int CmdMovefile(const Args&) { return UsageError("not built yet"); }
int CmdPendmoves(const Args&) { return UsageError("not built yet"); }
int CmdReboot(const Args&) { return UsageError("not built yet"); }
int CmdAcl(const Args&) { return UsageError("not built yet"); }

}  // namespace winprefix
