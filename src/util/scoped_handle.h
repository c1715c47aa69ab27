// The old name of win::ScopedHandle (win/holder.h), for the files that still spell it so; new
// code names win::ScopedHandle itself. This header goes once no file includes it.
#pragma once

#include "win/holder.h"

using RScopedHandle = win::ScopedHandle;
