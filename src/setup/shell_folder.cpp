#include "setup/shell_folder.h"

#include <string>

#include "util/sys_util.h"
#include "win/holder.h"
#include "win/registry.h"
#include "win/shell.h"

namespace {

constexpr char16_t kFolderId[] = u"{0F59F2BC-4FF0-44ac-8A3E-3E307CCE656C}";
constexpr char16_t kMyComputerId[] = u"{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
constexpr char16_t kNamespaceKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\Namespace";
constexpr char16_t kClassesKey[] = u"SOFTWARE\\Classes\\CLSID";

// Read and write access to a key.
constexpr win::REGSAM kReadWrite = 0x2001F;

// "%s\%s" of the parent key and the folder's identifier.
std::u16string ChildKey(const char16_t* parent) {
  return std::u16string(parent) + u"\\" + kFolderId;
}

// Deletes HKCU\parent\<folder id> with its subkeys when HKCU\parent opens with access.
void DeleteBeneath(const char16_t* parent, win::REGSAM access) {
  win::ScopedKey key;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, parent, 0, access, key.Receive()) !=
      win::ERROR_SUCCESS) {
    return;
  }
  win::SHDeleteKeyW(win::HKEY_CURRENT_USER, ChildKey(parent).c_str());
}

// Deletes parent\name with all its subkeys, every key opened and deleted in the registry view
// `view`: a deletion by path from the root would take the calling code's own view instead.
void DeleteTreeInView(win::HKEY parent, const char16_t* name, win::REGSAM view) {
  win::ScopedKey key;
  if (win::RegOpenKeyExW(parent, name, 0, win::KEY_ALL_ACCESS | view, key.Receive()) !=
      win::ERROR_SUCCESS) {
    return;
  }
  // Each deleted child shifts the ones after it down; a child that stays is stepped over.
  for (win::DWORD index = 0;;) {
    char16_t child[256];
    win::DWORD size = 256;
    if (win::RegEnumKeyExW(key.Get(), index, child, &size, nullptr, nullptr, nullptr, nullptr) !=
        win::ERROR_SUCCESS) {
      break;
    }
    DeleteTreeInView(key.Get(), child, view);
    win::ScopedKey left;
    if (win::RegOpenKeyExW(key.Get(), child, 0, win::KEY_READ | view, left.Receive()) ==
        win::ERROR_SUCCESS) {
      ++index;
    }
  }
  key.Reset();
  win::RegDeleteKeyExW(parent, name, view, 0);
}

}  // namespace

RShellFolder& RShellFolder::Instance() {
  static RShellFolder instance;
  return instance;
}

int32_t RShellFolder::RemoveShellFolder() {
  DeleteBeneath(kNamespaceKey, kReadWrite);
  const win::REGSAM view = GetNativeBits() == 64 ? win::KEY_WOW64_64KEY : win::KEY_WOW64_32KEY;
  // The class key of the view the machine's own shell reads (64-bit on a 64-bit machine), which
  // from Windows 7 on is not the one a 32-bit library's paths reach: deleted through that view.
  {
    win::ScopedKey classes;
    if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, kClassesKey, 0, win::KEY_ALL_ACCESS | view,
                           classes.Receive()) == win::ERROR_SUCCESS) {
      DeleteTreeInView(classes.Get(), kFolderId, view);
    }
  }
  DeleteBeneath(kClassesKey, kReadWrite);

  const std::u16string parsingName = std::u16string(u"::") + kMyComputerId + u"::" + kFolderId;
  win::SHChangeNotify(win::SHCNE_UPDATEDIR, win::SHCNF_PATHW | win::SHCNF_FLUSHNOWAIT,
                      parsingName.c_str(), nullptr);
  return 1;
}
