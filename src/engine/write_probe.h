// Whether this process can change an installation for real before the update touches it.
//
// A standard user cannot change a folder only administrators may (Program Files, say), and on
// 6.0 and later a legacy 32-bit host without a manifest does not even learn it: the system
// puts what it writes there into the user's %LOCALAPPDATA%\VirtualStore and shows it back to
// this process alone, so every copy and rename "succeeds" while the installation stays as it
// was. A probe file made in each folder and then looked for at its VirtualStore path tells the
// two apart at the cost of a few calls per folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 0 when this process writes folder (an existing folder, with or without a trailing separator)
// for real; otherwise the Windows code of the refusal, or ERROR_ACCESS_DENIED when the write
// went to the user's VirtualStore. *virtualized tells which.
int32_t ProbeFolderWrite(const std::u16string& folder, bool* virtualized);

// Probes the folders of every target (each target's folder, or its nearest existing folder
// above when it is to be made) once, and logs the first that fails as context: "%s cannot
// write '%ws' ..." (with virtualizedOnly, only a virtualized write fails). Returns 0 or the
// failing probe's code.
int32_t ProbeTargetFolders(const char* context, const std::vector<std::u16string>& targets,
                           bool virtualizedOnly = false);
