// The identifier table of DllQueryInterface and the creation of the objects it hands out.
//
// The table is checked in its order and the first identifier that matches (16 raw bytes)
// decides. An entry without a creation function names a class this build does not contain;
// it answers null like an unknown identifier.
#pragma once

#include <span>

#include "rcomponent.h"

struct RFactoryEntry {
  const GUID* iid;
  // A new object with one reference, as its primary interface; null when out of memory.
  void* (*create)();
};

// The table in the order the factory checks it: IComponent, ISetup, IMobileUpdate, ICurlWrap,
// IRChannelFile.
std::span<const RFactoryEntry> FactoryTable();

// The entry whose identifier equals iid byte for byte, or null.
const RFactoryEntry* FindFactoryEntry(const GUID& iid);

// A new object for iid with one reference, as its primary interface; null for an unknown
// identifier, a class this build lacks, or no memory. Creates nothing when it returns null.
void* CreateObjectFor(const GUID& iid);
