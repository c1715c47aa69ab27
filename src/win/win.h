// Everything of the platform layer in one include.
#pragma once

#include "win/base.h"
#include "win/prefix.h"
#include "win/registry.h"
#include "win/shell.h"
#include "win/sysinfo.h"
