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

// A password that one owner keeps for long (a terminal's entry keeps its
// login's): in place up to 15 bytes, a longer one in a block of its own, in
// 16 bytes either way, where a shared secret takes a word and a block of 32.
// Absent, or present (perhaps empty). Its bytes are overwritten with zeros
// when it is replaced, moved from or let go. Not synchronised: its owner's
// lock guards it.
class HeldSecret {
 public:
  HeldSecret() noexcept = default;
  // Absent when `secret` is null.
  explicit HeldSecret(const SharedSecret& secret) : HeldSecret() {
    if (secret) hold(secret->view());
  }
  HeldSecret(HeldSecret&& other) noexcept;
  HeldSecret& operator=(HeldSecret&& other) noexcept;
  HeldSecret(const HeldSecret&) = delete;
  HeldSecret& operator=(const HeldSecret&) = delete;
  ~HeldSecret() { release(); }

  explicit operator bool() const { return tag_ != kAbsent; }
  // Empty when absent.
  std::string_view view() const;
  // A shared secret of the same bytes, for a holder apart from the owner;
  // null when absent.
  SharedSecret share() const { return *this ? make_secret(view()) : SharedSecret(); }

 private:
  static constexpr std::size_t kInlineBytes = 15;
  // `tag_` is the size of a secret kept in place; a longer one's block
  // pointer and size are kept in the room.
  static constexpr std::uint8_t kHeap = 0xFE;
  static constexpr std::uint8_t kAbsent = 0xFF;

  void hold(std::string_view bytes);
  // Wipes and frees what is held, leaving the secret absent.
  void release() noexcept;

  char room_[kInlineBytes] = {};
  std::uint8_t tag_ = kAbsent;
};

}  // namespace brellix::registry
