// The identifier table of DllQueryInterface and the creation of the objects it hands out.
//
// The table is checked in its order (IComponent, ISetup, IMobileUpdate, ICurlWrap,
// IRChannelFile) and the first identifier that matches (16 raw bytes) decides.
#pragma once

#include "rcomponent.h"

// A new object for iid with one reference, as its primary interface; null for an unknown
// identifier or no memory. Creates nothing when it returns null.
void* CreateObjectFor(const GUID& iid);
