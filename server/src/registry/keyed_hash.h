// Keyed hashing for the name-keyed and id-keyed maps of the registry and the
// remote-user table: SipHash-1-3 under 128-bit keys of each map's own, derived
// from a seed that each thread draws from the system random source, so that the order and the collisions of a
// map cannot be chosen by whoever picks the names. Session ids and keys,
// which the server draws itself, take the cheap fold of session_key.h.
// A hasher is a small value; copies hash alike. Safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "registry/session_key.h"

namespace brellix::registry {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t size);

class KeyedHash {
 public:
  using is_transparent = void;
  // Fresh keys, unpredictable and unlike any other map's.
  KeyedHash();
  KeyedHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}

  std::size_t operator()(std::string_view text) const { return siphash13(k0_, k1_, text.data(), text.size()); }
  std::size_t operator()(const std::string& text) const { return (*this)(std::string_view(text)); }
  std::size_t operator()(const char* text) const { return (*this)(std::string_view(text)); }
  // Server-made ids: the cheap fold of session_key.h, under this map's key
  // so that maps still order their ids apart.
  std::size_t operator()(const SessionId& id) const { return session_id_hash(id) ^ k0_; }
  std::size_t operator()(const SessionKey& key) const { return session_key_hash(key) ^ k0_; }
  std::size_t operator()(std::uint64_t value) const { return siphash13(k0_, k1_, &value, sizeof value); }
  std::size_t operator()(std::uint32_t value) const { return siphash13(k0_, k1_, &value, sizeof value); }

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

// A text-keyed map that finds std::string_view keys without a copy.
template <typename V>
using NameMap = std::unordered_map<std::string, V, KeyedHash, std::equal_to<>>;

}  // namespace brellix::registry
