// Shared payload bytes: an immutable, reference-counted byte buffer and views
// into it (`SharedBytes`), and the growable buffer (`ByteBuffer`) that encoders
// fill and then freeze into one.
//
// A decoded frame's payload, every text field a parser returns from it and
// every encoded frame queued to many terminals are `SharedBytes`: taking a
// slice or copying one shares the storage and never copies the bytes.
// Threads: a `SharedBytes` never changes, so copies may be used and dropped
// on any thread at once. A `ByteBuffer` belongs to one thread until frozen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brellix::protocol {

class SharedBytes {
 public:
  // The empty view; owns nothing.
  SharedBytes() = default;

  // A new buffer holding a copy of the bytes (one allocation; none when empty).
  static SharedBytes copy_of(std::string_view bytes);
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes);

  // Adopts storage already filled by the caller; `data` must point into it.
  SharedBytes(std::shared_ptr<const std::uint8_t[]> storage, const std::uint8_t* data,
              std::size_t size)
      : storage_(std::move(storage)), data_(data), size_(size) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  std::string to_string() const { return std::string(view()); }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // The `length` bytes from `offset` on, sharing this storage. The range is
  // clamped to the view, so a slice never reaches outside it.
  SharedBytes slice(std::size_t offset, std::size_t length) const;
  // The bytes from `offset` to the end.
  SharedBytes slice_from(std::size_t offset) const;
  // The slice that `part` covers; `part` must be a view of this buffer's
  // bytes (for example a field of `view()`), otherwise the result is empty.
  SharedBytes slice_of(std::string_view part) const;

  // This view together with the `count` bytes ahead of it, when the view
  // starts exactly `count` bytes into its storage (a payload built behind
  // room for its header); nothing otherwise.
  std::optional<SharedBytes> with_leading(std::size_t count) const;

  // Whether two views share one storage (for tests of the no-copy rule).
  bool shares_storage_with(const SharedBytes& other) const {
    return storage_ != nullptr && storage_ == other.storage_;
  }

  // Byte-wise content comparison; storage identity does not matter.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const SharedBytes& a, std::string_view b) { return a.view() == b; }

 private:
  std::shared_ptr<const std::uint8_t[]> storage_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A growable byte buffer for building one payload or frame. `freeze` hands its
// storage to a `SharedBytes` without copying, so a buffer reserved with its
// final size costs exactly one allocation.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }
  // A copy would share the storage, and two writers would overwrite each
  // other's bytes or bytes already frozen; the buffer moves only.
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return storage_.get(); }
  const std::uint8_t* data() const { return storage_.get(); }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(storage_.get()), size_};
  }

  void reserve(std::size_t capacity);
  void append(std::string_view bytes);
  void append(std::span<const std::uint8_t> bytes);
  void push_back(std::uint8_t byte);
  // Grows the size by `count` uninitialised bytes and returns where they start.
  std::uint8_t* extend(std::size_t count);
  // Drops bytes from the end; `size` must not exceed the current size.
  void truncate(std::size_t size);

  // The bytes written so far as a shared, read-only buffer. The buffer is
  // empty afterwards and may be reused.
  SharedBytes freeze();

 private:
  void grow_for(std::size_t extra);

  std::shared_ptr<std::uint8_t[]> storage_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace brellix::protocol
