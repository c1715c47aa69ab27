// The emulated Windows machine: a prefix folder on the host.
//
// A prefix holds the machine's registry store, its C: drive ("drive_c/"), its named kernel
// objects, the shell journal and the machine facts ("machine.conf"). The prefix in use is the one
// SetPrefixRoot named, else the folder in WIN_PREFIX, else "~/.winprefix". Every function here
// is thread-safe.
#pragma once

#include <string>

#include "win/sysinfo.h"

namespace win {

struct MachineFacts {
  DWORD majorVersion = 10;  // 5.1, 6.1, 10.0 ...
  DWORD minorVersion = 0;
  DWORD buildNumber = 19045;
  DWORD nativeBits = 64;  // 32 or 64
  UINT ansiCodePage = 936;
  std::string userName = "user";
  bool elevated = true;
  // The process is a legacy 32-bit one, without a manifest that states its execution level:
  // on 6.0 and later a standard user's writes to protected folders are virtualized (see
  // file_internal.h). Never for an elevated user.
  bool virtualization = false;
};

// Facts of a fresh machine of the given Windows version ("5.1", "6.1", "10.0"); false for a
// version the layer does not know.
bool DefaultFactsFor(const std::string& version, MachineFacts* facts);

// The host folder of the prefix in use (no trailing slash).
std::string PrefixRoot();
// Points the layer at another prefix (tests, tools). Drops every cached fact of the old one.
void SetPrefixRoot(const std::string& hostDir);
// True when the prefix in use has been initialised (its machine.conf exists).
bool PrefixExists();

// Creates a prefix at hostDir (or brings an existing one up to date) with the given facts:
// the folder layout of a fresh installation, the registry store, the machine facts. Returns
// false and fills *error with a reason when anything cannot be made.
bool InitPrefix(const std::string& hostDir, const MachineFacts& facts, std::string* error);

// The facts of the prefix in use, read once from machine.conf (defaults when it is absent).
MachineFacts Facts();
// Replaces the facts of the prefix in use and writes them to its machine.conf.
bool SetFacts(const MachineFacts& facts);

// TrustedRootsFile (win/sysinfo.h) is "trusted_roots.pem" in the prefix, when present; without
// it TLS peers are verified against the host's store.

// Path mapping between Windows paths and host paths.
//
// C: is the prefix's drive_c/, Z: is the host's root. Both separators are accepted and
// doubled separators are harmless. Lookup ignores case (a component that exists under another
// case is found); components that do not exist are kept as given, so a file created through the
// result keeps the case it was created with.
//
// WindowsToHostPath: true with *hostPath set, or false with *error set to the Windows code
// (ERROR_INVALID_PARAMETER for null, ERROR_PATH_NOT_FOUND for an empty path or another drive,
// ERROR_BAD_NETPATH for a UNC path, ERROR_FILENAME_EXCED_RANGE for one of MAX_PATH or more
// characters, ERROR_INVALID_NAME for a name Windows refuses).
bool WindowsToHostPath(LPCWSTR winPath, std::string* hostPath, DWORD* error);
// The Windows path of a host path: under drive_c/ as C:\..., anything else as Z:\....
std::u16string HostToWindowsPath(const std::string& hostPath);

}  // namespace win
