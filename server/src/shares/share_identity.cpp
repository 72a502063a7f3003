#include "shares/share_identity.h"

#include <cstring>

namespace brellix::shares {

std::size_t ShareSessionIdentityHash::operator()(const ShareSessionIdentity& identity) const noexcept {
  std::size_t hash = ShareInstanceIdHash{}(identity.instance);
  return hash ^ (identity.generation + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
}

std::size_t ShareInstanceIdHash::operator()(const ShareInstanceId& instance) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, instance.data(), 8);
  std::memcpy(&b, instance.data() + 8, 8);
  return static_cast<std::size_t>(a * 0x9e3779b97f4a7c15ULL ^ b);
}

std::array<std::uint8_t, 8> generation_bytes(std::uint64_t generation) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(generation & 0xff);
    generation >>= 8;
  }
  return bytes;
}

std::optional<std::uint64_t> generation_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 8) return std::nullopt;
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

std::optional<ShareInstanceId> instance_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) return std::nullopt;
  ShareInstanceId instance{};
  std::memcpy(instance.data(), bytes.data(), 16);
  return instance;
}

}  // namespace brellix::shares
