// A minimal host of rcomponent.dll: loads the library from the host path given first, asks
// DllQueryInterface for each identifier named after it and prints, one line each,
//   NAME null                        when no object came back
//   NAME addref=A release=R final=F  the counts AddRef and two Releases returned
// Names: component, setup, update, curl, channel, unknown (IComponent with its last byte
// changed). Exit status 0, or 2 when the library or its export cannot be loaded.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "rcomponent.h"

namespace {

struct Named {
  const char* name;
  GUID iid;
};

GUID Changed(GUID iid) {
  iid.Data4[7] ^= 0x01;
  return iid;
}

const Named kNames[] = {
    {"component", IID_IComponent},  {"setup", IID_ISetup},
    {"update", IID_IMobileUpdate},  {"curl", IID_ICurlWrap},
    {"channel", IID_IRChannelFile}, {"unknown", Changed(IID_IComponent)},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LIBRARY [NAME...]\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  auto query = reinterpret_cast<DllQueryInterfaceFn>(dlsym(library, "DllQueryInterface"));
  if (query == nullptr) {
    std::fprintf(stderr, "no DllQueryInterface in %s\n", argv[1]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const Named* named = nullptr;
    for (const Named& candidate : kNames) {
      if (std::strcmp(candidate.name, argv[i]) == 0) named = &candidate;
    }
    if (named == nullptr) {
      std::fprintf(stderr, "unknown name %s\n", argv[i]);
      return 2;
    }
    auto* object = static_cast<IUnknown*>(query(named->iid));
    if (object == nullptr) {
      std::printf("%s null\n", named->name);
      continue;
    }
    uint32_t added = object->AddRef();
    uint32_t released = object->Release();
    uint32_t last = object->Release();
    std::printf("%s addref=%u release=%u final=%u\n", named->name, added, released, last);
  }
  return 0;
}
