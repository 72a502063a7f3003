// A value of a terminal that most terminals leave at its default (transfer
// counters, for one): held in a block of its own only once something
// writes it, so a terminal that never does holds one pointer. Copies are
// deep, never sharing the block, so a copy reads the value as it was when
// taken; a read of a value never written sees the default. Not
// synchronised: guarded like the record that holds it.
#pragma once

#include <memory>

namespace brellix::registry {

template <typename T>
class OnFirstUse {
 public:
  OnFirstUse() = default;
  OnFirstUse(const T& value) : value_(std::make_unique<T>(value)) {}
  OnFirstUse(const OnFirstUse& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  OnFirstUse(OnFirstUse&&) noexcept = default;
  OnFirstUse& operator=(const OnFirstUse& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  OnFirstUse& operator=(OnFirstUse&&) noexcept = default;

  const T& operator*() const { return value_ ? *value_ : empty(); }
  const T* operator->() const { return &**this; }
  // The value to change, made now if it was never written.
  T& edit() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }
  // Whether the value has its own block (it was written at some point).
  bool held() const { return value_ != nullptr; }

 private:
  static const T& empty() {
    static const T value{};
    return value;
  }

  std::unique_ptr<T> value_;
};

}  // namespace brellix::registry
