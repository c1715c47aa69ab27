// The verbs of winprefix. Each takes the arguments after its name, prints its own --help, and
// returns the process exit status (0 success, 1 a key, value or object that is not there,
// 2 a usage error or a missing prefix).
#pragma once

#include "common/tool.h"

namespace winprefix {

using rtool::Args;
using rtool::Fail;
using rtool::FailWithCode;
using rtool::UsageError;
using rtool::WantsHelp;

int CmdInit(const Args& args);
int CmdReg(const Args& args);
int CmdPath(const Args& args);
int CmdWinpath(const Args& args);
int CmdMovefile(const Args& args);
int CmdPendmoves(const Args& args);
int CmdReboot(const Args& args);
int CmdAcl(const Args& args);
int CmdEvent(const Args& args);
int CmdJournal(const Args& args);
int CmdPs(const Args& args);

}  // namespace winprefix
