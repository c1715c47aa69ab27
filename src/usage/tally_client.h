// Clients of the usage-statistics library "rtally.dll" and the module-load record.
//
// The statistics library is optional. Each client finds it afresh when constructed (a module
// already loaded under that name; else the one in the product's install folder; else the one
// in the system folder, both by full path, never through the search order and its current
// folder), asks its export for an interface and initialises that interface with
// the three data files beside this library. Whatever goes wrong on the way (no library, no
// export, no interface, a refused initialisation) leaves the client unbound: every operation
// then does nothing and returns 0, and nothing is reported to the caller. The library, once
// loaded, stays loaded for the life of the process.
//
// A client object is used by one thread at a time; separate clients may run on separate
// threads.
#pragma once

#include <cstdint>
#include <string>

#include "usage/tally_interfaces.h"
#include "win/base.h"
#include "win/holder.h"

// The statistics library's module and its record interface, as a client finds them.
class RTallyClientBase {
 public:
  RTallyClientBase(const RTallyClientBase&) = delete;
  RTallyClientBase& operator=(const RTallyClientBase&) = delete;

  // True while the record interface is bound and initialised.
  bool IsBound() const { return m_record.Valid(); }

 protected:
  RTallyClientBase() = default;
  ~RTallyClientBase() = default;

  win::HMODULE m_module = nullptr;           // the statistics library, or null
  win::ObjectHolder<ITallyRecord> m_record;  // its first interface, or null
};

// The statistics library: an already loaded "rtally.dll", else the one in the install folder
// (when "Install Path" is a full path), else the one in this 32-bit library's system folder
// (SysWOW64 on a 64-bit machine); null when there is none. Nothing is loaded by bare name.
win::HMODULE FindTallyLibrary();
// The library's interface for iid through its export; null without library, export or answer.
void* GetTallyInterface(win::HMODULE module, const char16_t* iid);
// The three data-file paths in this library's folder, in the order Init takes them; false when
// this library's folder cannot be told.
bool TallyDataFiles(std::u16string* fmt, std::u16string* ctrl, std::u16string* comm);
// The identifier of the product that started the host, from the file mapping
// "SMParentProductID_" + this process's identifier; 0 when there is no such mapping.
int32_t ReadParentProductId();

// Builds and submits records through the first interface.
class RTallyClientWrap : public RTallyClientBase {
 public:
  // Binds and initialises the first interface; a failed initialisation releases it again.
  // The interface is released when the object goes.
  RTallyClientWrap();

  // Each returns the statistics library's answer, or 0 when unbound.
  int32_t AddString(const char* name, const char16_t* value);
  int32_t AddInt(const char* name, int32_t value);
  // Names the record, then adds "trigger" with ReadParentProductId().
  int32_t SetRecordName(const char* name);
  int32_t Submit();
};

// Passes single event names through the second interface.
class RTallyNotifier {
 public:
  RTallyNotifier();
  RTallyNotifier(const RTallyNotifier&) = delete;
  RTallyNotifier& operator=(const RTallyNotifier&) = delete;

  bool IsBound() const { return m_notify.Valid(); }
  // The statistics library's answer, or 0 when unbound.
  int32_t Report(const char* name);

 private:
  win::HMODULE m_module = nullptr;
  win::ObjectHolder<ITallyNotify> m_notify;
};

// Sends the "mobile_module_load" record for module (this library) and the host executable:
// its name and version, the host's name and version, the product version and "trigger".
// Sends nothing when either module's path has no file name part.
void SendModuleLoadRecord(win::HMODULE module);

// Sends the module-load record once: the first Report sends it, later ones (from any thread)
// do nothing.
class RModuleLoadReporter {
 public:
  void Report(win::HMODULE module);

 private:
  win::LONG volatile m_count = 0;
};

// The reporter of this process, created at its first use and destroyed at exit.
RModuleLoadReporter& ProcessModuleLoadReporter();
