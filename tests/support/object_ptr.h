// The host's reference to a reference-counted object of the library, given back when the
// pointer goes.
#pragma once

#include <memory>
#include <utility>

namespace rctest {

struct ReleaseObject {
  template <class T>
  void operator()(T* object) const {
    object->Release();
  }
};

template <class T>
using ObjectPtr = std::unique_ptr<T, ReleaseObject>;

// A new T with the one reference the pointer holds (for classes that start at no reference).
template <class T, class... Args>
ObjectPtr<T> NewObject(Args&&... args) {
  T* object = new T(std::forward<Args>(args)...);
  object->AddRef();
  return ObjectPtr<T>(object);
}

}  // namespace rctest
