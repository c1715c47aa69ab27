// Internals shared by the layer's waitable objects and its named-object store.
//
// Waiting: every waitable object of the layer keeps its state in one 32-bit word, bit 0 the
// signalled flag and the bits above a count of SetEvent calls. Waiters sleep on the word with
// a futex (a process-private one for objects of this process, a shared one for words in a
// named object's file mapping, which every process maps), so a wake-up reaches waiters in any
// process at once and a waiter that dies takes nothing with it.
//
// Named objects: one file per object under <prefix>/objects/. Its first page (ObjectHeader)
// holds the object's kind, state, name and security descriptor; a file mapping's bytes follow
// from kObjectHeaderBytes on, and every byte of the file is reserved on disk before it is
// mapped (a full disk fails the creation instead of faulting a later write). Every process with
// a handle holds a shared flock on the file. An object is live while some holder that is not
// dying holds it: a process killed a moment ago may keep its lock until the kernel has taken
// it down, and it counts as gone at once. The file of an object that is not live (its last
// holder closed it or died) is dead: the last holder to close removes it, the next process
// that looks at the name removes or replaces it, and a creation now and then sweeps the folder
// for the dead files of processes that ended without closing. A process that ends normally
// lets go of its objects as it exits. Opening, creating, closing and sweeping are serialised
// by an exclusive flock on <prefix>/objects/.guard and, inside the process, a mutex.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "win/emu/base.h"
#include "win/emu/security.h"

namespace win::detail {

// Test seams of the layer: a counter of calls that are to fail. True (and one fewer to go)
// when the current call is to fail.
inline bool TakeInjectedFailure(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Waits until the word is signalled; autoReset takes the signal (clears bit 0) as it returns.
// A manual-reset waiter is also satisfied by a SetEvent that happened while it waited, even
// when a ResetEvent followed before it woke. shared: the word lies in memory shared between
// processes. Returns WAIT_OBJECT_0 or WAIT_TIMEOUT.
DWORD WaitOnStateWord(uint32_t* word, bool autoReset, bool shared, DWORD timeoutMs);
// Sets bit 0, counts the call and wakes every waiter (auto-reset waiters race for the signal).
void SignalStateWord(uint32_t* word, bool shared);
void ResetStateWord(uint32_t* word);
bool IsStateWordSignalled(const uint32_t* word);

enum class ObjectKind : uint32_t { kEvent = 1, kMapping = 2 };

constexpr size_t kObjectHeaderBytes = 4096;
constexpr uint32_t kObjectMagic = 0x4F424352;  // "RCBO"
constexpr uint32_t kObjectLayout = 1;

struct ObjectHeader {
  uint32_t magic;   // kObjectMagic once the object is complete
  uint32_t layout;  // kObjectLayout
  uint32_t kind;    // ObjectKind
  uint32_t manualReset;
  uint32_t state;    // the event's state word
  uint32_t protect;  // a mapping's page protection
  uint64_t mappingSize;
  uint32_t nameLength;        // UTF-16 units of name
  uint32_t descriptorLength;  // bytes of descriptor; 0 when none was given
  char16_t name[MAX_PATH + 16];
  uint8_t descriptor[1];  // self-relative security descriptor, up to kMaxDescriptorBytes
};
constexpr size_t kMaxDescriptorBytes = kObjectHeaderBytes - offsetof(ObjectHeader, descriptor);

// One named object as this process holds it: the open file with its shared lock and the
// header page mapped. Every handle and view of the object in the process shares one instance;
// the last one to go releases the lock (and removes the file when no other process holds it).
class NamedObject {
 public:
  NamedObject(std::string path, int fd, ObjectHeader* header);
  ~NamedObject();
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  ObjectHeader* Header() const { return m_header; }
  int Fd() const { return m_fd; }
  ObjectKind Kind() const { return static_cast<ObjectKind>(m_header->kind); }
  // The stored security descriptor, or null when none was given at creation.
  const void* Descriptor() const;
  // Stops holding the object (removing its file when no other process holds it) while it
  // stays mapped here, as this process ends. Allocates nothing; later calls do nothing.
  // REQUIRES: the store's mutex is held.
  void LetGo();

 private:
  std::string m_path;
  std::string m_dir;        // the folder of m_path
  std::string m_guardFile;  // the store's guard file in m_dir
  int m_fd;
  ObjectHeader* m_header;
  pid_t m_holder;           // the process that took the lock
  bool m_released = false;  // LetGo has run
};

// The canonical form of an object name: its namespace ("Global" or "Local") and the rest.
// False with *error set: ERROR_INVALID_PARAMETER for null, ERROR_FILENAME_EXCED_RANGE for more
// than MAX_PATH characters, ERROR_PATH_NOT_FOUND for a backslash after the namespace.
bool ParseObjectName(LPCWSTR name, std::u16string* canonical, DWORD* error);

// Reserves length bytes of the file from offset on, so that writes through a shared mapping
// of them cannot fault for want of space. REQUIRES: the range holds nothing yet (it may be
// written over with zeros). ERROR_DISK_FULL when the file system has no room,
// ERROR_GEN_FAILURE for another failure.
DWORD ReserveFileBytes(int fd, off_t offset, off_t length);

// Fills a fresh header (kind, state, sizes, descriptor) and may size the file; the store
// writes the name and magic. Returns ERROR_SUCCESS or the code to fail the creation with.
using ObjectInit = DWORD (*)(ObjectHeader* header, int fd, const void* context);

// Opens the named object of the given kind or, with init, creates it when it does not exist.
// *existed tells which happened. Null with *error set: ERROR_FILE_NOT_FOUND (no object and no
// init), ERROR_INVALID_HANDLE (the name belongs to another kind), the name errors of
// ParseObjectName, the init's code, or ERROR_GEN_FAILURE when the store cannot be used.
std::shared_ptr<NamedObject> OpenNamedObject(LPCWSTR name, ObjectKind kind, ObjectInit init,
                                             const void* initContext, bool* existed, DWORD* error);

// Opens an existing named object for desiredAccess, as OpenEventW and OpenFileMappingW do.
// Null with the last error set: as OpenNamedObject without init (ERROR_INVALID_PARAMETER for
// an empty name), or ERROR_ACCESS_DENIED when the object's descriptor refuses a right.
// *granted receives the rights, generic ones mapped by rights.
std::shared_ptr<NamedObject> OpenNamedForAccess(LPCWSTR name, ObjectKind kind, DWORD desiredAccess,
                                                const GENERIC_MAPPING& rights, DWORD* granted);

// A copy of an object's header page.
struct HeaderPage {
  alignas(8) uint8_t bytes[kObjectHeaderBytes];
  const ObjectHeader* Get() const { return reinterpret_cast<const ObjectHeader*>(bytes); }
};

// Reads the header of a live object without becoming a holder: true with *page filled when an
// object of that name exists; false when none exists (*error ERROR_FILE_NOT_FOUND) or the name
// is invalid (*error as ParseObjectName).
bool PeekNamedObject(LPCWSTR name, HeaderPage* page, DWORD* error);

// Copies a caller's security descriptor (absolute or self-relative) into a header in its
// self-relative form. ERROR_INVALID_SECURITY_DESCR for one that is not valid,
// ERROR_NOT_ENOUGH_MEMORY for one larger than kMaxDescriptorBytes.
DWORD StoreDescriptor(ObjectHeader* header, const void* descriptor);

}  // namespace win::detail
