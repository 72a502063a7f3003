// A password or credential held in memory: its bytes are overwritten with
// zeros when the last holder lets it go, so a released terminal leaves no
// password behind in freed memory. Immutable once made; share it through
// `SharedSecret` on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/counted_ref.h"

namespace brellix::registry {

class SecretBytes {
 public:
  explicit SecretBytes(std::string_view bytes);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::string_view view() const { return {data(), size_}; }

 private:
  // Every logged-in terminal keeps one: a secret of up to this many bytes
  // is kept in the object itself, a longer one in a block of its own. With
  // its count beside its size (no shared block's header), the secret's
  // block then stays within the allocator's 32-byte size.
  static constexpr std::size_t kInlineBytes = 16;
  const char* data() const { return size_ <= kInlineBytes ? inline_ : heap_; }

  union {
    char inline_[kInlineBytes];
    char* heap_;
  };
  std::uint32_t size_ = 0;

 public:
  // How many SharedSecrets hold the bytes; in the size's word.
  mutable std::atomic<std::uint32_t> references{0};
};

// Copies share the bytes, and the last one to go wipes and frees them.
using SharedSecret = runtime::CountedRef<const SecretBytes>;

inline SharedSecret make_secret(std::string_view bytes) { return SharedSecret::make(bytes); }

}  // namespace brellix::registry
