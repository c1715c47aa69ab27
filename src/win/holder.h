// Holders: each owns one thing that must be given back and gives it back, with the call Windows
// pairs with the one that made it, when the holder goes (also when an exception leaves the
// scope). One template serves every kind; the kinds are the traits below.
//
//   ScopedHandle   a kernel handle (file, event, thread, mapping, ...): CloseHandle
//   ScopedFind     a search of FindFirstFileW: FindClose
//   ScopedKey      an open registry key: RegCloseKey
//   ObjectHolder   an object with a reference count (AddRef/Release): one Release
//
// Holders move and never copy. Valid() is false for what the opening call returns on failure
// (null, or INVALID_HANDLE_VALUE where that is the call's failure value).
#pragma once

#include <utility>

#include "win/base.h"
#include "win/file.h"
#include "win/registry.h"

namespace win {

template <class Traits>
class Holder {
 public:
  using Value = typename Traits::Value;

  Holder() = default;
  explicit Holder(Value value) : m_value(value) {}
  ~Holder() { Reset(); }
  Holder(Holder&& other) noexcept : m_value(other.Release()) {}
  Holder& operator=(Holder&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool Valid() const { return Traits::Valid(m_value); }
  Value Get() const { return m_value; }
  // Gives back what is held (when valid) and holds value instead.
  void Reset(Value value = Traits::Empty()) {
    Value old = std::exchange(m_value, value);
    if (Traits::Valid(old)) Traits::Close(old);
  }
  // Hands what is held to the caller, who gives it back from now on.
  Value Release() { return std::exchange(m_value, Traits::Empty()); }
  // Where an opening call writes its result (RegOpenKeyExW's out parameter, say); what was
  // held is given back first.
  Value* Receive() {
    Reset();
    return &m_value;
  }

 private:
  Value m_value = Traits::Empty();
};

struct HandleTraits {
  using Value = HANDLE;
  static Value Empty() { return nullptr; }
  static bool Valid(Value handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Close(Value handle) { win::CloseHandle(handle); }
};

struct FindTraits {
  using Value = HANDLE;
  static Value Empty() { return INVALID_HANDLE_VALUE; }
  static bool Valid(Value find) { return find != nullptr && find != INVALID_HANDLE_VALUE; }
  static void Close(Value find) { win::FindClose(find); }
};

struct KeyTraits {
  using Value = HKEY;
  static Value Empty() { return nullptr; }
  static bool Valid(Value key) { return key != nullptr; }
  static void Close(Value key) { win::RegCloseKey(key); }
};

template <class Interface>
struct ObjectTraits {
  using Value = Interface*;
  static Value Empty() { return nullptr; }
  static bool Valid(Value object) { return object != nullptr; }
  static void Close(Value object) { object->Release(); }
};

using ScopedHandle = Holder<HandleTraits>;
using ScopedFind = Holder<FindTraits>;
using ScopedKey = Holder<KeyTraits>;
// Takes over a reference the caller already has (one Release when it goes); arrow access.
template <class Interface>
class ObjectHolder : public Holder<ObjectTraits<Interface>> {
 public:
  using Holder<ObjectTraits<Interface>>::Holder;
  Interface* operator->() const { return this->Get(); }
  explicit operator bool() const { return this->Valid(); }
};

}  // namespace win
