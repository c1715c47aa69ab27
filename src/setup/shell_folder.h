// RShellFolder: removes the product's phone folder from My Computer.
//
// The phone folder is a per-user shell namespace entry with the class identifier
// {0F59F2BC-4FF0-44ac-8A3E-3E307CCE656C}: an entry under HKCU's My Computer namespace and a class
// registration under HKCU "SOFTWARE\Classes\CLSID". The object holds nothing; its one instance
// is created at first use (a function-local static: concurrent first callers wait for the one
// construction) and lives until the process ends. The setup object calls it on its own thread.
#pragma once

#include <cstdint>

class RShellFolder {
 public:
  // The process's instance.
  static RShellFolder& Instance();

  // Deletes the folder's namespace entry and its class key, each with all its subkeys, in
  // whichever registry view the system keeps them, then tells the shell that My Computer
  // changed. Entries under HKEY_LOCAL_MACHINE are not touched. Always 1.
  int32_t RemoveShellFolder();

 private:
  RShellFolder() = default;
};
