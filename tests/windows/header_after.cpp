// The public header first, <windows.h> after it.
#include "rcomponent.h"

#include <windows.h>

// Any of the interfaces is usable as the SDK's IUnknown.
::IUnknown* AsSdkUnknownAfter(IMobileUpdate* update) { return update; }
