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
#include "util/com_object.h"
#include "win/registry.h"

// QueryInterface answers E_FAIL to every identifier (out is not written, no reference taken).
// No exception leaves an operation: running out of memory gives -1.
class RComponent final : public RComObject<IComponent, kNoIdentifier> {
 public:
  RComponent() = default;
  ~RComponent() override = default;

  // 0 when registered; -1 for an empty file list, a listed file missing under the folder or a
  // key that cannot be created or opened, and nothing is written then. The file text is
  // stored as given, the folder with its separators normalised. An existing registration of
  // the same id is overwritten value by value.
  int32_t RC_CALL RegisterComponent(int32_t id, const char16_t* name, const char16_t* files,
                                    const char16_t* path) noexcept override;
  // 0 when the component's key tree was deleted; -1 otherwise (also for an unknown id).
  int32_t RC_CALL UnregisterComponent(int32_t id) noexcept override;
  // The number of components present; 0 without any registration. -1 (never 0) when the
  // count cannot be completed for want of memory, so that nobody takes it for "none left".
  int32_t RC_CALL CountComponents() noexcept override;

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
  // opened. Names that cannot be read are skipped. Memory that runs out, also in the registry
  // (ERROR_OUTOFMEMORY), throws std::bad_alloc rather than shortening the list.
  static std::vector<std::u16string> ListSubkeys(win::HKEY root, const std::u16string& path);
  // 1 when the registration at root\keyPath has a non-empty file list and folder and every
  // listed file exists; 0 otherwise.
  static int32_t IsComponentPresent(win::HKEY root, const std::u16string& keyPath);
};
