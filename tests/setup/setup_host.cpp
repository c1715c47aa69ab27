// A host of the product for the setup tests, meant to be copied into the test machine as
// "pocketdock.exe". It prints "ready", then, when a library is named, loads it (a host path),
// asks DllQueryInterface for the setup object and runs each command after it, printing one
// line per command:
//   install        -> "install=R"       (R: what Install returned)
//   uninstall:ID   -> "uninstall=R"
//   reserved       -> "reserved=R"
// and finally releases the object ("release=COUNT"). With "wait" as its only argument it loads
// nothing and runs until its standard input ends, as a second running copy of the host.
// Exit status 0, or 2 when the library, its export or the object is missing.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rcomponent.h"

int main(int argc, char** argv) {
  std::printf("ready\n");
  std::fflush(stdout);
  if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
  }
  if (argc < 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::printf("cannot load: %s\n", dlerror());
    return 2;
  }
  auto query = reinterpret_cast<DllQueryInterfaceFn>(dlsym(library, "DllQueryInterface"));
  auto* setup = query != nullptr ? static_cast<ISetup*>(query(IID_ISetup)) : nullptr;
  if (setup == nullptr) {
    std::printf("no setup object\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string command = argv[i];
    if (command == "install") {
      std::printf("install=%d\n", setup->Install(0));
    } else if (command.rfind("uninstall:", 0) == 0) {
      std::printf("uninstall=%d\n", setup->Uninstall(std::atoi(command.c_str() + 10)));
    } else if (command == "reserved") {
      std::printf("reserved=%d\n", setup->Reserved(0));
    } else {
      std::printf("unknown command %s\n", command.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  std::printf("release=%u\n", setup->Release());
  return 0;
}
