// CountedRef<T>: a counted reference to an object that carries its own
// count, for objects that many holders share and that every connection
// keeps one of: one word per holder and no block of its own for the count,
// where a shared pointer takes two words per holder and a 16-byte header
// beside the object. T has a member `mutable std::atomic<std::uint32_t>
// references` that starts at 0 and that only CountedRef touches.
// Copies and releases from any thread; the last release deletes the object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace brellix::runtime {

template <typename T>
class CountedRef {
 public:
  CountedRef() = default;
  CountedRef(std::nullptr_t) {}  // NOLINT: implicit, as a pointer's empty value is
  // A new object, held by this reference alone.
  template <typename... Args>
  static CountedRef make(Args&&... args) {
    return CountedRef(new T(std::forward<Args>(args)...));
  }
  // An object just made elsewhere (a block of its own size: `delete` must
  // free it), held by this reference alone.
  static CountedRef adopt(T* fresh) { return CountedRef(fresh); }
  CountedRef(const CountedRef& other) noexcept : CountedRef(other.object_) {}
  CountedRef(CountedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  CountedRef& operator=(CountedRef other) noexcept {
    swap(other);
    return *this;
  }
  ~CountedRef() {
    if (object_ != nullptr && object_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object_;
  }

  explicit operator bool() const { return object_ != nullptr; }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  void reset() { CountedRef().swap(*this); }
  void swap(CountedRef& other) noexcept { std::swap(object_, other.object_); }

  // Equal when they hold the same object (or both none).
  friend bool operator==(const CountedRef& a, const CountedRef& b) { return a.object_ == b.object_; }
  friend bool operator==(const CountedRef& a, std::nullptr_t) { return a.object_ == nullptr; }

 private:
  explicit CountedRef(T* object) : object_(object) {
    if (object_ != nullptr) object_->references.fetch_add(1, std::memory_order_relaxed);
  }

  T* object_ = nullptr;
};

}  // namespace brellix::runtime
