// A password or credential held in memory: its bytes are overwritten with
// zeros when they are let go, so a released terminal leaves no password
// behind in freed memory. `HeldSecret` is one owner's; `SharedSecret` shares
// one immutable copy on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/counted_ref.h"

namespace brellix::registry {

class SecretBytes;
// Copies share the bytes, and the last one to go wipes and frees them.
using SharedSecret = runtime::CountedRef<const SecretBytes>;

// A secret with one owner (a terminal's entry keeps its login's password):
// in place up to 15 bytes, a longer one in a block of its own, in 16 bytes
// either way. Absent, or present (perhaps empty). Its bytes are overwritten
// with zeros when it is replaced, moved from or let go. Not synchronised:
// its owner guards it.
class HeldSecret {
 public:
  HeldSecret() noexcept = default;
  explicit HeldSecret(std::string_view bytes) { hold(bytes); }
  // Absent when `secret` is null.
  explicit HeldSecret(const SharedSecret& secret);
  HeldSecret(HeldSecret&& other) noexcept;
  HeldSecret& operator=(HeldSecret&& other) noexcept;
  HeldSecret(const HeldSecret&) = delete;
  HeldSecret& operator=(const HeldSecret&) = delete;
  ~HeldSecret() { release(); }

  explicit operator bool() const { return tag_ != kAbsent; }
  // Empty when absent.
  std::string_view view() const;
  // A shared copy of the bytes, for a holder apart from the owner; null
  // when absent.
  SharedSecret share() const;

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

// The bytes a SharedSecret shares, with their count beside them (no shared
// block's header): the block stays within the allocator's 32-byte size.
class SecretBytes {
 public:
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes) {}

  std::string_view view() const { return bytes_.view(); }

 private:
  HeldSecret bytes_;

 public:
  // How many SharedSecrets hold the bytes.
  mutable std::atomic<std::uint32_t> references{0};
};

inline SharedSecret make_secret(std::string_view bytes) { return SharedSecret::make(bytes); }

inline HeldSecret::HeldSecret(const SharedSecret& secret) {
  if (secret) hold(secret->view());
}

inline SharedSecret HeldSecret::share() const { return *this ? make_secret(view()) : SharedSecret(); }

}  // namespace brellix::registry
