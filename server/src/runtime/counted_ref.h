// CountedRef<T>: a counted reference to an object that carries its own
// count, for objects that many holders share and that every connection
// keeps one of: one word per holder and no block of its own for the count,
// where a shared pointer takes two words per holder and a 16-byte header
// beside the object. T has a member `mutable std::atomic<std::uint32_t>
// references` (or, for an object copied or moved before it is shared, a
// `mutable RefCount references`) that starts at 0 and that only CountedRef
// touches.
// Copies and releases from any thread; the last release deletes the object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace brellix::runtime {

// The count of an object that is built as a value and copied or moved into
// its block before anyone shares it: a copy starts at 0, as a new object's
// count does.
class RefCount {
 public:
  RefCount() = default;
  RefCount(const RefCount&) noexcept {}
  RefCount& operator=(const RefCount&) noexcept { return *this; }

  std::uint32_t fetch_add(std::uint32_t n, std::memory_order order) noexcept { return count_.fetch_add(n, order); }
  std::uint32_t fetch_sub(std::uint32_t n, std::memory_order order) noexcept { return count_.fetch_sub(n, order); }

 private:
  std::atomic<std::uint32_t> count_{0};
};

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
