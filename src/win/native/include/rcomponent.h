// The public header as the library's own code and the tools built with the layer see it on
// Windows: on Windows the header brings the SDK (<unknwn.h>, <windows.h>) for GUID and
// IUnknown; the SDK's macros that would rewrite the names the layer declares go again right
// after, so code outside src/win/ keeps seeing the layer's names only. Hosts include the
// header itself.
#pragma once
#include_next <rcomponent.h>
#include "win/native/sdk_undef.inc"
