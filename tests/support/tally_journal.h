// Fixtures for tests of the usage records: the statistics stand-in's journal, copies of built
// files into a prefix, and the product's install folder in the prefix's registry.
#pragma once

#include <string>
#include <vector>

#include "win/base.h"

namespace rctest {

// The lines of "rtally.journal" in the host folder hostFolder; none when there is no journal.
std::vector<std::string> ReadTallyJournal(const std::string& hostFolder);

// Copies the build's file bin/<name> (or standin/<name>, where the stand-in libraries are) to the
// host path target, making its folder and replacing the file; false on failure.
bool CopyBuiltFile(const std::string& name, const std::string& target);

// Writes the product's "Install Path" under HKLM "SOFTWARE\Velbrook\pocketdock" in the prefix in
// use, as a value of the given type; false when it cannot be written.
bool SetInstallPath(const std::u16string& folder, win::DWORD type = 1 /* REG_SZ */);

// Installs the built library and the statistics stand-in in the folder of the prefix in use
// (hostFolder on the host, winFolder on the machine) and writes winFolder as the product's
// "Install Path"; false on the first step that failed.
bool InstallLibrary(const std::string& hostFolder, const std::u16string& winFolder);

}  // namespace rctest
