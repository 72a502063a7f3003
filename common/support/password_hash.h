// Argon2id password hashing in PHC string form, over libargon2.
// Safe from any thread; hashing is slow by design, so call it on the
// blocking pool. The hashes' work areas are kept between hashes (at most
// four, each at most 64 MiB) until released, and wiped before they are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::support {

enum class PasswordHashError : std::uint8_t {
  RandomUnavailable,
  InvalidParameters,
  MalformedHash,
  UnsupportedAlgorithm,
  Internal,
};

struct Argon2Parameters {
  std::uint32_t memory_kib = 19 * 1024;
  std::uint32_t iterations = 2;
  std::uint32_t parallelism = 1;
  std::uint32_t salt_bytes = 16;
  std::uint32_t hash_bytes = 32;
};

// "$argon2id$v=19$m=...,t=...,p=...$salt$hash" with a fresh random salt.
std::expected<std::string, PasswordHashError> hash_password(std::string_view password,
                                                            const Argon2Parameters& parameters = {});

// true when the password matches. Accepts argon2id, argon2i and argon2d at
// versions 16 and 19; a string of any other form is MalformedHash or
// UnsupportedAlgorithm.
std::expected<bool, PasswordHashError> verify_password(std::string_view password,
                                                       std::string_view phc_string);

// Unmaps the work areas kept for the next hashes (a server that falls quiet
// gives back what it keeps for a busy one); a hash under way keeps its own,
// and the next hash maps afresh. Any thread.
void release_kept_work_areas();

// Unmaps the kept work areas that no hash has taken since the last call.
// Called at a steady pace, it gives back an area a whole period unused, busy
// as the process may be with other work, while hashes that come more often
// than that keep theirs. Any thread.
void release_idle_work_areas();

namespace detail {

// The work areas kept for the next hashes, for tests: where each is, its
// size, and whether every byte of it is zero.
struct KeptWorkArea {
  const void* address = nullptr;
  std::size_t bytes = 0;
  bool all_zero = false;
};
std::vector<KeptWorkArea> kept_work_areas();

}  // namespace detail
}  // namespace brellix::support
