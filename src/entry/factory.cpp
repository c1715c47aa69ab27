#include "entry/factory.h"

#include <cstring>
#include <new>

#include "component/component_registry.h"
#include "net/core_curl.h"
#include "setup/setup.h"
#include "update/channel_file.h"
#include "update/update.h"

namespace {

struct RFactoryEntry {
  const GUID* iid;
  // A new object with one reference, as its primary interface; null when out of memory.
  void* (*create)();
};

// Constructs a Class, takes the host's reference and hands out its Primary interface.
template <class Class, class Primary>
void* CreateWithReference() {
  Class* object = new (std::nothrow) Class();
  if (object == nullptr) return nullptr;
  object->AddRef();
  // The cast comes before the conversion to void*: the Primary base may lie at another address
  // than the object, and the raw pointer can no longer be adjusted.
  return static_cast<Primary*>(object);
}

// Classes that later builds add go in with their creation function.
constexpr RFactoryEntry kFactoryTable[] = {
    {&IID_IComponent, &CreateWithReference<RComponent, IComponent>},
    {&IID_ISetup, &CreateWithReference<RSetup, ISetup>},
    {&IID_IMobileUpdate, &CreateWithReference<RUpdate, IMobileUpdate>},
    {&IID_ICurlWrap, &CreateWithReference<RCoreCurl, ICurlWrap>},
    {&IID_IRChannelFile, &CreateWithReference<RChannelFile, IRChannelFile>},
};

// The entry whose identifier equals iid byte for byte, or null.
const RFactoryEntry* FindFactoryEntry(const GUID& iid) {
  for (const RFactoryEntry& entry : kFactoryTable) {
    if (std::memcmp(entry.iid, &iid, sizeof(GUID)) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace

void* CreateObjectFor(const GUID& iid) {
  const RFactoryEntry* entry = FindFactoryEntry(iid);
  if (entry == nullptr) return nullptr;
  return entry->create();
}
