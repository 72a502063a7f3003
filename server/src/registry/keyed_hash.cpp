#include "registry/keyed_hash.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "support/crypto.h"

namespace brellix::registry {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Eight bytes as a little-endian word, in one load where the machine is
// little-endian (the byte loop cost more than the rounds).
std::uint64_t load_word(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t value = 0;
    std::memcpy(&value, p, sizeof value);
    return value;
  } else {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return value;
  }
}

// The last `n` (below eight) bytes, little-endian.
std::uint64_t load_tail(const std::uint8_t* p, std::size_t n) {
  std::uint64_t value = 0;
  switch (n) {
    case 7: value |= static_cast<std::uint64_t>(p[6]) << 48; [[fallthrough]];
    case 6: value |= static_cast<std::uint64_t>(p[5]) << 40; [[fallthrough]];
    case 5: value |= static_cast<std::uint64_t>(p[4]) << 32; [[fallthrough]];
    case 4: value |= static_cast<std::uint64_t>(p[3]) << 24; [[fallthrough]];
    case 3: value |= static_cast<std::uint64_t>(p[2]) << 16; [[fallthrough]];
    case 2: value |= static_cast<std::uint64_t>(p[1]) << 8; [[fallthrough]];
    case 1: value |= static_cast<std::uint64_t>(p[0]); break;
    default: break;
  }
  return value;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t size) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = load_word(bytes + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t last = (static_cast<std::uint64_t>(size) << 56) | load_tail(bytes + whole, size % 8);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

KeyedHash::KeyedHash() {
  // Each thread draws one secret seed from the random source; a map's keys
  // are that seed's SipHash of a per-thread counter. They stay unpredictable
  // and differ from map to map, and a new map (one per login, in places)
  // costs no call into the random source.
  struct Seed {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::uint64_t next = 0;
    bool drawn = false;
  };
  thread_local Seed seed;
  if (!seed.drawn) {
    std::array<std::uint8_t, 16> key{};
    if (!support::fill_random(key)) std::abort();
    std::memcpy(&seed.k0, key.data(), 8);
    std::memcpy(&seed.k1, key.data() + 8, 8);
    seed.drawn = true;
  }
  const std::array<std::uint64_t, 2> first{seed.next, 0};
  const std::array<std::uint64_t, 2> second{seed.next, 1};
  ++seed.next;
  k0_ = siphash13(seed.k0, seed.k1, first.data(), sizeof first);
  k1_ = siphash13(seed.k0, seed.k1, second.data(), sizeof second);
}

}  // namespace brellix::registry
