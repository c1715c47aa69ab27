// The IUnknown part shared by the objects the library hands across the ABI: one reference
// count and the two QueryInterface rules of the public header.
#pragma once

#include <cstdint>
#include <cstring>

#include "rcomponent.h"

// The nil identifier: as RComObject's kIid, an object that answers E_FAIL to every identifier.
inline constexpr GUID kNoIdentifier{};

constexpr bool IsNoIdentifier(const GUID& iid) {
  for (uint8_t byte : iid.Data4) {
    if (byte != 0) return false;
  }
  return iid.Data1 == 0 && iid.Data2 == 0 && iid.Data3 == 0;
}

// Interface's QueryInterface, AddRef and Release. The count is a plain signed 32-bit integer,
// 0 after construction and changed without atomic operations (one thread at a time); AddRef
// and Release return it after the change, and the Release that brings it to 0 deletes the
// object and returns 0. QueryInterface hands out the object as Interface for IID_IUnknown and
// kIid, one reference added; with kNoIdentifier it answers E_FAIL to every identifier and
// leaves *out untouched.
template <class Interface, const GUID& kIid>
class RComObject : public Interface {
 public:
  RcResult RC_CALL QueryInterface([[maybe_unused]] const GUID& iid,
                                  [[maybe_unused]] void** out) noexcept override {
    if constexpr (IsNoIdentifier(kIid)) {
      return RC_E_FAIL;
    } else {
      if (!out) return RC_E_INVALIDARG;
      *out = nullptr;
      if (std::memcmp(&iid, &IID_IUnknown, sizeof(GUID)) != 0 &&
          std::memcmp(&iid, &kIid, sizeof(GUID)) != 0) {
        return RC_E_NOINTERFACE;
      }
      *out = static_cast<Interface*>(this);
      AddRef();
      return RC_S_OK;
    }
  }
  RcCount RC_CALL AddRef() noexcept override { return static_cast<RcCount>(++m_refCount); }
  RcCount RC_CALL Release() noexcept override {
    if (--m_refCount == 0) {
      delete this;
      return 0;
    }
    return static_cast<RcCount>(m_refCount);
  }

 protected:
  RComObject() = default;
  virtual ~RComObject() = default;
  RComObject(const RComObject&) = delete;
  RComObject& operator=(const RComObject&) = delete;

 private:
  int32_t m_refCount = 0;
};
