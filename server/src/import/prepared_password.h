// A Tolvane user's credential made ready for the import ahead of the
// transaction: what the apply writes and what a staged import keeps in its
// restart request.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace brellix::import {

// The credential that is hashed and stored (sealed) and its Argon2id hash.
// The credential is wiped when the value goes.
struct PreparedPassword {
  std::string stored;
  std::string hash;
  PreparedPassword() = default;
  PreparedPassword(std::string stored_text, std::string hash_text)
      : stored(std::move(stored_text)), hash(std::move(hash_text)) {}
  PreparedPassword(PreparedPassword&&) noexcept = default;
  PreparedPassword& operator=(PreparedPassword&&) noexcept = default;
  PreparedPassword(const PreparedPassword&) = default;
  PreparedPassword& operator=(const PreparedPassword&) = default;
  ~PreparedPassword();
};
using PreparedPasswords = std::map<std::uint64_t, PreparedPassword>;  // by users-file line

}  // namespace brellix::import
