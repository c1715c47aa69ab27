// The platform layer with what only the emulated machine has (the prefix, the pending-rename
// tools, the journal, the failure seams), in one include. For tests and the Linux tools; the
// library includes the contract headers of win/ only.
#pragma once

#include "win/emu/base.h"
#include "win/emu/com.h"
#include "win/emu/file.h"
#include "win/emu/module.h"
#include "win/emu/prefix.h"
#include "win/emu/registry.h"
#include "win/emu/security.h"
#include "win/emu/shell.h"
#include "win/emu/sync.h"
#include "win/win.h"
