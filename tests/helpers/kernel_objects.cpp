// Holds or uses the layer's named kernel objects from a process of its own, for the tests of
// events and mappings across processes. Prints one line when it has done its part, then (for
// the holding verbs) keeps its handles until its standard input closes or it is killed.
//
//   event NAME manual|auto 0|1 [nullacl|syncacl]   create an event, print "ready <last error>"
//   wait NAME TIMEOUT_MS                           open an event and wait, print the wait result
//   mapping NAME SIZE VALUE                        create a mapping, store VALUE in its first
//                                                  32 bits, print "ready <last error>"
//   bump NAME                                      open a mapping, print its first 32 bits and
//                                                  store that value plus one
//   churn NAME CONTROL SLOT COUNT                  COUNT times: create the mapping NAME, mark
//                                                  it, close it; print "violations <n>" (see
//                                                  Churn)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/holder.h"
#include "win/mapping.h"
#include "win/security.h"
#include "win/sync.h"
#include "win/text.h"

namespace {

void HoldUntilStdinCloses() {
  char buf[64];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
}

// A descriptor whose list is null (anyone may do anything) or grants the machine's user only
// SYNCHRONIZE; the parts live in statics so the descriptor stays valid.
win::SECURITY_DESCRIPTOR* Descriptor(const std::string& kind) {
  static win::SECURITY_DESCRIPTOR sd;
  alignas(4) static win::BYTE aclBytes[128];
  win::InitializeSecurityDescriptor(&sd, win::SECURITY_DESCRIPTOR_REVISION);
  if (kind == "nullacl") {
    win::SetSecurityDescriptorDacl(&sd, win::TRUE, nullptr, win::FALSE);
  } else {
    auto* acl = reinterpret_cast<win::ACL*>(aclBytes);
    win::InitializeAcl(acl, sizeof aclBytes, win::ACL_REVISION);
    win::AddAccessAllowedAce(acl, win::ACL_REVISION, win::SYNCHRONIZE, win::CurrentUserSid());
    win::SetSecurityDescriptorDacl(&sd, win::TRUE, acl, win::FALSE);
  }
  return &sd;
}

// Creates and closes the mapping NAME again and again while another process does the same,
// checking that the two never hold two different objects of that name at once. Each creation
// of a fresh object draws a generation from word 0 of the mapping CONTROL (which the test
// holds) and stores it in the object; while it holds the object, the process publishes that
// generation in word 1 + SLOT of CONTROL. Seeing the other slot hold another generation while
// this one holds its own is a violation. Returns the number of violations, or -1.
int Churn(const std::u16string& name, const std::u16string& control, int slot, int count) {
  win::HANDLE ctl = win::OpenFileMappingW(win::FILE_MAP_ALL_ACCESS, win::FALSE, control.c_str());
  auto* words =
      ctl ? static_cast<uint32_t*>(win::MapViewOfFile(ctl, win::FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
  if (!words) return -1;
  int violations = 0;
  for (int i = 0; i < count; ++i) {
    win::ScopedHandle mapping(win::CreateFileMappingW(win::INVALID_HANDLE_VALUE, nullptr,
                                                      win::PAGE_READWRITE, 0, 4096, name.c_str()));
    bool fresh = mapping.Valid() && win::GetLastError() == win::ERROR_SUCCESS;
    auto* object = mapping.Valid() ? static_cast<uint32_t*>(win::MapViewOfFile(
                                         mapping.Get(), win::FILE_MAP_WRITE, 0, 0, 0))
                                   : nullptr;
    if (!object) return -1;
    std::atomic_ref<uint32_t> generation(object[0]);
    if (fresh) {
      if (generation.load() != 0) ++violations;  // a fresh object starts from zeros
      generation.store(std::atomic_ref<uint32_t>(words[0]).fetch_add(1) + 1);
    }
    uint32_t mine = 0;
    while ((mine = generation.load()) == 0) {  // its creator is about to mark it
    }
    std::atomic_ref<uint32_t>(words[1 + slot]).store(mine);
    uint32_t other = std::atomic_ref<uint32_t>(words[2 - slot]).load();
    if (other != 0 && other != mine) ++violations;
    std::atomic_ref<uint32_t>(words[1 + slot]).store(0);
    win::UnmapViewOfFile(object);
  }
  return violations;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string verb = argv[1];
  std::u16string name = win::Utf8ToUtf16(argv[2]);
  if (verb == "event" && argc >= 5) {
    win::SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, win::FALSE};
    if (argc >= 6) sa.lpSecurityDescriptor = Descriptor(argv[5]);
    win::HANDLE h = win::CreateEventW(&sa, std::strcmp(argv[3], "manual") == 0,
                                      std::atoi(argv[4]) != 0, name.c_str());
    std::printf("ready %u\n", h ? win::GetLastError() : 0xFFFFFFFFu);
    std::fflush(stdout);
    if (!h) return 1;
    HoldUntilStdinCloses();
    return 0;
  }
  if (verb == "wait" && argc >= 4) {
    win::HANDLE h = win::OpenEventW(win::SYNCHRONIZE, win::FALSE, name.c_str());
    if (!h) {
      std::printf("open failed %u\n", win::GetLastError());
      return 2;
    }
    std::printf("waiting\n");
    std::fflush(stdout);
    win::DWORD r =
        win::WaitForSingleObject(h, static_cast<win::DWORD>(std::strtoul(argv[3], nullptr, 10)));
    std::printf("%u\n", r);
    return r == win::WAIT_OBJECT_0 ? 0 : 1;
  }
  if (verb == "mapping" && argc >= 5) {
    win::HANDLE h =
        win::CreateFileMappingW(win::INVALID_HANDLE_VALUE, nullptr, win::PAGE_READWRITE, 0,
                                static_cast<win::DWORD>(std::atoi(argv[3])), name.c_str());
    win::DWORD created = h ? win::GetLastError() : 0xFFFFFFFFu;
    auto* view =
        h ? static_cast<win::DWORD*>(win::MapViewOfFile(h, win::FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
    if (view) *view = static_cast<win::DWORD>(std::strtoul(argv[4], nullptr, 10));
    std::printf("ready %u\n", view ? created : 0xFFFFFFFFu);
    std::fflush(stdout);
    if (!view) return 1;
    HoldUntilStdinCloses();
    return 0;
  }
  if (verb == "bump") {
    win::HANDLE h = win::OpenFileMappingW(win::FILE_MAP_ALL_ACCESS, win::FALSE, name.c_str());
    auto* view =
        h ? static_cast<win::DWORD*>(win::MapViewOfFile(h, win::FILE_MAP_WRITE, 0, 0, 4)) : nullptr;
    if (!view) {
      std::printf("open failed %u\n", win::GetLastError());
      return 2;
    }
    std::printf("%u\n", *view);
    *view += 1;
    return 0;
  }
  if (verb == "churn" && argc >= 6) {
    int violations =
        Churn(name, win::Utf8ToUtf16(argv[3]), std::atoi(argv[4]) != 0 ? 1 : 0, std::atoi(argv[5]));
    std::printf("violations %d\n", violations);
    return violations == 0 ? 0 : 1;
  }
  return 2;
}
