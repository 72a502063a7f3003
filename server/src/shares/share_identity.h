// The key of one share session: the 16-byte instance identifier (a UUID) and
// the unsigned 64-bit generation, as the share database binds them (a 16-byte
// blob and an 8-byte blob holding the generation most significant byte
// first), and the owner key that groups the sessions of one user.
// Plain values, safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace brellix::shares {

using ShareInstanceId = std::array<std::uint8_t, 16>;
using ShareRoot = std::array<std::uint8_t, 32>;

struct ShareSessionIdentity {
  ShareInstanceId instance{};
  std::uint64_t generation = 0;

  friend bool operator==(const ShareSessionIdentity&, const ShareSessionIdentity&) = default;
};

struct ShareSessionIdentityHash {
  std::size_t operator()(const ShareSessionIdentity& identity) const noexcept;
};
struct ShareInstanceIdHash {
  std::size_t operator()(const ShareInstanceId& instance) const noexcept;
};

// The generation as stored: 8 bytes, most significant first.
std::array<std::uint8_t, 8> generation_bytes(std::uint64_t generation);
// The generation of a stored blob; nothing unless it is exactly 8 bytes.
std::optional<std::uint64_t> generation_from_bytes(std::span<const std::uint8_t> bytes);
// The instance of a stored blob; nothing unless it is exactly 16 bytes.
std::optional<ShareInstanceId> instance_from_bytes(std::span<const std::uint8_t> bytes);

// The owning user's name key as UTF-8 bytes, shared and immutable.
using OwnerKey = std::shared_ptr<const std::string>;
inline OwnerKey make_owner_key(std::string key) { return std::make_shared<const std::string>(std::move(key)); }

}  // namespace brellix::shares
