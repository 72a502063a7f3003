#include "protocol/shared_bytes.h"

#include <algorithm>
#include <cstring>

namespace brellix::protocol {

SharedBytes SharedBytes::copy_of(std::string_view bytes) {
  if (bytes.empty()) return {};
  // One allocation holding both the control block and the bytes.
  std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(storage.get(), bytes.data(), bytes.size());
  const std::uint8_t* data = storage.get();
  return SharedBytes(std::move(storage), data, bytes.size());
}

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  return copy_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t length) const {
  offset = std::min(offset, size_);
  length = std::min(length, size_ - offset);
  return SharedBytes(storage_, data_ + offset, length);
}

SharedBytes SharedBytes::slice_from(std::size_t offset) const {
  return slice(offset, size_);
}

SharedBytes SharedBytes::slice_of(std::string_view part) const {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(part.data());
  // Compare addresses as integers: the part may come from another buffer.
  const auto base = reinterpret_cast<std::uintptr_t>(data_);
  const auto at = reinterpret_cast<std::uintptr_t>(begin);
  if (part.empty() || at < base || at - base > size_ || part.size() > size_ - (at - base)) {
    return {};
  }
  return SharedBytes(storage_, begin, part.size());
}

std::optional<SharedBytes> SharedBytes::with_leading(std::size_t count) const {
  if (storage_ == nullptr) return std::nullopt;
  const std::uint8_t* start = storage_.get();
  if (data_ < start || static_cast<std::size_t>(data_ - start) != count) return std::nullopt;
  return SharedBytes(storage_, start, count + size_);
}

void ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::shared_ptr<std::uint8_t[]> grown = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
  if (size_ != 0) std::memcpy(grown.get(), storage_.get(), size_);
  storage_ = std::move(grown);
  capacity_ = capacity;
}

void ByteBuffer::grow_for(std::size_t extra) {
  const std::size_t needed = size_ + extra;
  if (needed <= capacity_) return;
  reserve(std::max({needed, capacity_ * 2, std::size_t{64}}));
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  grow_for(bytes.size());
  std::memcpy(storage_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
  append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void ByteBuffer::push_back(std::uint8_t byte) {
  grow_for(1);
  storage_[size_++] = byte;
}

std::uint8_t* ByteBuffer::extend(std::size_t count) {
  grow_for(count);
  std::uint8_t* at = storage_.get() + size_;
  size_ += count;
  return at;
}

void ByteBuffer::truncate(std::size_t size) { size_ = std::min(size, size_); }

SharedBytes ByteBuffer::freeze() {
  if (size_ == 0) {
    storage_.reset();
    capacity_ = 0;
    return {};
  }
  const std::uint8_t* data = storage_.get();
  SharedBytes frozen(std::shared_ptr<const std::uint8_t[]>(std::move(storage_)), data, size_);
  storage_.reset();
  size_ = 0;
  capacity_ = 0;
  return frozen;
}

}  // namespace brellix::protocol
