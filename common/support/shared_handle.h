// A shared handle that is never empty: what a bundle of services holds for
// each service its users call, so that a bundle built without one does not
// compile (the handle has no default constructor) and no user needs a
// "not available" branch for a service the start-up forgot. A service an
// operator can switch off is held as `std::optional<SharedHandle<T>>`
// instead, which says so in its type.
// Header only; copies share the object as `std::shared_ptr` does, and the
// handle itself is as thread-safe as a `std::shared_ptr` copy.
#pragma once

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace brellix::support {

template <typename T>
class SharedHandle {
 public:
  SharedHandle() = delete;
  // `object` must hold an object: an empty one is a wiring fault of the
  // start-up, which stops here rather than serve with a hole in a bundle.
  template <typename U>
    requires std::convertible_to<U*, T*>
  SharedHandle(std::shared_ptr<U> object) : object_(std::move(object)) {  // NOLINT(google-explicit-constructor)
    if (!object_) {
      std::fputs("BRELLIX_WIRING_FAULT empty service handle\n", stderr);
      std::abort();
    }
  }
  template <typename U>
    requires std::convertible_to<U*, T*>
  SharedHandle(const SharedHandle<U>& other) : object_(other.shared()) {}  // NOLINT(google-explicit-constructor)

  T& operator*() const { return *object_; }
  T* operator->() const { return object_.get(); }
  T* get() const { return object_.get(); }
  const std::shared_ptr<T>& shared() const { return object_; }
  operator std::shared_ptr<T>() const { return object_; }  // NOLINT(google-explicit-constructor)
  template <typename U>
  operator std::weak_ptr<U>() const {  // NOLINT(google-explicit-constructor)
    return std::weak_ptr<U>(object_);
  }

 private:
  std::shared_ptr<T> object_;
};

}  // namespace brellix::support
