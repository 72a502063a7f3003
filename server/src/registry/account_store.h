// What the registry and the login checks share of the account store: the
// result of a store operation, and how the session cleanup reaches the main
// database (its account store, whose operations are blocking and run on the
// blocking pool or on the cleanup retry thread).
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

class MainLoginStore;

// How the cleanup reaches the main database.
struct DatabaseContext {
  std::filesystem::path path;
  std::uint8_t flag = 0;
  // Null: the cleanup saves no totals and no cloak flag.
  std::shared_ptr<MainLoginStore> store;
};

}  // namespace brellix::registry
