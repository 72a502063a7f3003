// A password or credential held in memory: its bytes are overwritten with
// zeros when the last holder lets it go, so a released terminal leaves no
// password behind in freed memory. Immutable once made; share it through
// `SharedSecret` on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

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
  // the shared count beside it, the secret's block then stays within the
  // allocator's 48-byte size (a string's 32 bytes would not).
  static constexpr std::size_t kInlineBytes = 16;
  const char* data() const { return size_ <= kInlineBytes ? inline_ : heap_; }

  union {
    char inline_[kInlineBytes];
    char* heap_;
  };
  std::size_t size_ = 0;
};

using SharedSecret = std::shared_ptr<const SecretBytes>;

inline SharedSecret make_secret(std::string_view bytes) { return std::make_shared<const SecretBytes>(bytes); }

}  // namespace brellix::registry
