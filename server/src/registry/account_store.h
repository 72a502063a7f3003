// What the registry and the login checks ask of the account store: the
// narrow set of account operations of the session side. The runtime builds
// one over the main database; tests give their own. Every operation is
// blocking (database work) and runs on the blocking pool or on the cleanup
// retry thread; implementations are safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "registry/terminal.h"

namespace brellix::registry {

// A failed store operation: its display text, which callers put into their
// event lines and never on the wire.
struct StoreFailure {
  std::string text;
};

template <typename T>
using StoreResult = std::expected<T, StoreFailure>;

class TransferStore {
 public:
  virtual ~TransferStore() = default;
  // Writes the user's transfer totals; exactly one row must change.
  virtual StoreResult<void> store_user_transfer_counts(const AccountId& account, std::uint64_t downloads,
                                                       std::uint64_t uploads) = 0;
  // Sets state bit 3 (value 8) to the cloak flag, keeping every other bit,
  // while the account's registration is present; under the authentication
  // revision guard.
  virtual StoreResult<void> update_user_state_bits(const AccountId& account, bool cloaked) = 0;
};

// How the cleanup reaches the main database.
struct DatabaseContext {
  std::filesystem::path path;
  std::uint8_t flag = 0;
  std::shared_ptr<TransferStore> store;
};

}  // namespace brellix::registry
