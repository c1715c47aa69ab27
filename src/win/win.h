// Every contract header of the platform layer in one include (the emulated machine's own
// calls are in win/emu/emu.h).
#pragma once

#include "win/base.h"
#include "win/codepage.h"
#include "win/com.h"
#include "win/crt.h"
#include "win/crt_runtime.h"
#include "win/file.h"
#include "win/mapping.h"
#include "win/message.h"
#include "win/module.h"
#include "win/pathapi.h"
#include "win/process.h"
#include "win/profile.h"
#include "win/registry.h"
#include "win/security.h"
#include "win/shell.h"
#include "win/sync.h"
#include "win/sysinfo.h"
#include "win/version.h"
