#include "registry/secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace brellix::registry {

static_assert(sizeof(SecretBytes) <= 3 * sizeof(void*));
static_assert(sizeof(SharedSecret) == sizeof(void*));
static_assert(sizeof(HeldSecret) == 16);

namespace {

std::uint32_t secret_size(std::string_view bytes) {
  // No secret reaches this from a frame or a file; as a string would, a
  // length beyond what the size holds is refused rather than cut.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("secret too long");
  return static_cast<std::uint32_t>(bytes.size());
}

// A block-held secret's pointer and size, as its room keeps them.
struct HeapSecret {
  char* data;
  std::uint32_t size;
};

HeapSecret heap_of(const char* room) {
  HeapSecret heap;
  std::memcpy(&heap.data, room, sizeof heap.data);
  std::memcpy(&heap.size, room + sizeof heap.data, sizeof heap.size);
  return heap;
}

}  // namespace

std::string_view HeldSecret::view() const {
  if (tag_ == kAbsent) return {};
  if (tag_ != kHeap) return {room_, tag_};
  const HeapSecret heap = heap_of(room_);
  return {heap.data, heap.size};
}

void HeldSecret::hold(std::string_view bytes) {
  const std::uint32_t size = secret_size(bytes);
  if (size <= kInlineBytes) {
    if (size != 0) std::memcpy(room_, bytes.data(), size);
    tag_ = static_cast<std::uint8_t>(size);
    return;
  }
  char* data = new char[size];
  std::memcpy(data, bytes.data(), size);
  std::memcpy(room_, &data, sizeof data);
  std::memcpy(room_ + sizeof data, &size, sizeof size);
  tag_ = kHeap;
}

void HeldSecret::release() noexcept {
  if (tag_ == kHeap) {
    const HeapSecret heap = heap_of(room_);
    OPENSSL_cleanse(heap.data, heap.size);
    delete[] heap.data;
  }
  OPENSSL_cleanse(room_, kInlineBytes);
  tag_ = kAbsent;
}

HeldSecret::HeldSecret(HeldSecret&& other) noexcept : tag_(other.tag_) {
  std::memcpy(room_, other.room_, kInlineBytes);
  // The block, if any, is this one's now: the other's room only forgets it.
  OPENSSL_cleanse(other.room_, kInlineBytes);
  other.tag_ = kAbsent;
}

HeldSecret& HeldSecret::operator=(HeldSecret&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(room_, other.room_, kInlineBytes);
    tag_ = other.tag_;
    OPENSSL_cleanse(other.room_, kInlineBytes);
    other.tag_ = kAbsent;
  }
  return *this;
}

}  // namespace brellix::registry
