// What only the emulated machine's modules have: path overrides that let a test place "this
// library" or "the host program" inside its prefix.
//
// A module handle is the load address of an ELF object mapped into this process, the host
// executable's the address of the main program. Module file names are C:\... for a file under
// the prefix's drive_c, Z:\... for any other host file. ELF objects have no ordinals:
// GetProcAddress answers ERROR_PROC_NOT_FOUND for one.
#pragma once

#include <string>

#include "win/module.h"

namespace win {

// Makes GetModuleFileNameW (and the name lookups of GetModuleHandleW and LoadLibraryW) report
// module as the host file hostPath, as though it had been loaded from there. A null module
// stands for the host executable. An empty hostPath removes the override. Meant for tests that
// place "this library" or "the host program" inside their prefix; the module's code is not
// moved.
void SetModulePathOverride(HMODULE module, const std::string& hostPath);
// Removes every path override (not the ThisModule one).
void ClearModulePathOverrides();

// Makes ThisModule() answer module (null: the truth again) for the callers in the same module
// as this call. Together with SetModulePathOverride it lets a test program stand for a library
// whose handle and file differ from the host executable's: pick a handle no module has (e.g.
// reinterpret_cast<HMODULE>(0x10000000)) and give it a path; GetModuleFileNameW and
// GetModuleHandleW then treat it as a loaded module of that file.
void SetThisModuleOverride(HMODULE module);

}  // namespace win
