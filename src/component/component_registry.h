// RComponent: the registry of the product's installed components (the object behind
// IComponent).
//
// Each component is one key under HKEY_LOCAL_MACHINE "SOFTWARE\Velbrook\pocketdock\componnent"
// (default registry view), named by its identifier in signed decimal, with the REG_SZ values
// "ProductName", "ProductFiles" and "ProductPath". A component counts as present while its key
// can be read and every file it lists exists under its folder. The object keeps nothing but its
// reference count: every operation reads or writes the registry afresh. One thread at a time
// uses an object; nothing is logged.
//
// The factory hands the object out with one reference and Release deletes it at 0; the setup
// object also uses one as a plain local object and never releases it.
#pragma once

#include <string>
#include <vector>

#include "rcomponent.h"
#include "win/registry.h"

class RComponent final : public IComponent {
 public:
  RComponent() = default;
  ~RComponent() = default;
  RComponent(const RComponent&) = delete;
  RComponent& operator=(const RComponent&) = delete;

  // Always E_FAIL; out is not written and no reference is taken.
  RcResult RC_CALL QueryInterface(const GUID& iid, void** out) override;
  RcCount RC_CALL AddRef() override;
  RcCount RC_CALL Release() override;

  // 0 when registered; -1 for an empty file list, a listed file missing under the folder or a
  // key that cannot be created or opened, and nothing is written then. The file text is
  // stored as given, the folder with its separators normalised. An existing registration of
  // the same id is overwritten value by value.
  int32_t RC_CALL RegisterComponent(int32_t id, const char16_t* name, const char16_t* files,
                            const char16_t* path) override;
  // 0 when the component's key tree was deleted; -1 otherwise (also for an unknown id).
  int32_t RC_CALL UnregisterComponent(int32_t id) override;
  // The number of components present; 0 without any registration. -1 (never 0) when the
  // count cannot be completed for want of memory, so that nobody takes it for "none left".
  int32_t RC_CALL CountComponents() override;

  // The container key and the key of one component ("...\componnent\<id>").
  static std::u16string ContainerKey();
  static std::u16string ComponentKey(int32_t id);

  // The file names of a list: the first 99 characters cut at spaces and commas, empty tokens
  // dropped, in their order.
  static std::vector<std::u16string> SplitFileList(const std::u16string& text);
  // 0 when every entry exists under folder (files and folders alike), -1 at the first that
  // does not. An empty folder leaves the entries relative to the current folder.
  static int32_t CheckFiles(const std::u16string& folder, const std::vector<std::u16string>& list);
  // The names of root\path's subkeys in enumeration order; empty when the key cannot be
  // opened. Names that cannot be read are skipped.
  static std::vector<std::u16string> ListSubkeys(win::HKEY root, const std::u16string& path);
  // 1 when the registration at root\keyPath has a non-empty file list and folder and every
  // listed file exists; 0 otherwise.
  static int32_t IsComponentPresent(win::HKEY root, const std::u16string& keyPath);

 private:
  int32_t m_refCount = 0;
};
