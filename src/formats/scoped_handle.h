// RScopedHandle lives in util/scoped_handle.h; this name stays for the tools that still include it.
#pragma once

#include "util/scoped_handle.h"
