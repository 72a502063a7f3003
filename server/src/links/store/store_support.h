// Shared by the linked-server store and the guild peer store (guild/store):
// binding a statement's parameters with one failure check, reading a
// `linked_servers` row into a `LinkTarget` with the read-back checks, and
// decrypting a stored secret into wiped bytes. Not for callers outside the
// two stores.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "links/store/linked_servers.h"
#include "persistence/accounts/application_secret.h"

namespace brellix::links {

inline LinkedServerError storage_error(persistence::SqliteError error) {
  return LinkedServerError::from(persistence::PersistenceError::from(std::move(error)));
}

// Binds parameters one after the other and keeps the first failure.
class BindAll {
 public:
  explicit BindAll(persistence::Statement& statement) : statement_(statement) {}
  void text(int index, std::string_view value) { keep(statement_.bind_text(index, value)); }
  void integer(int index, std::int64_t value) { keep(statement_.bind(index, value)); }
  void blob(int index, std::span<const std::uint8_t> value) { keep(statement_.bind_blob(index, value)); }
  void null(int index) { keep(statement_.bind_null(index)); }
  void optional_text(int index, const std::optional<std::string>& value) {
    if (value) {
      text(index, *value);
    } else {
      null(index);
    }
  }
  void optional_blob(int index, const std::optional<std::vector<std::uint8_t>>& value) {
    if (value) {
      blob(index, *value);
    } else {
      null(index);
    }
  }
  bool failed() const { return error.has_value(); }

  std::optional<persistence::SqliteError> error;

 private:
  void keep(persistence::SqliteResult<void> result) {
    if (!result && !error) error = std::move(result.error());
  }
  persistence::Statement& statement_;
};

// Column positions of a `LinkTarget` in a result row.
struct StoredTargetColumns {
  int hostname, port, lan_override_ip, compression_mode, auto_reconnect, reconnect_seconds, redirect_target,
      auth_mode;
};

// The row as a `LinkTarget`; InvalidStored for a value outside its rules
// (with `exact_hostname`, also a hostname not already in normalised form),
// Storage for a column of the wrong type.
LinkedServerResult<LinkTarget> read_link_target(const persistence::Statement& statement,
                                                const StoredTargetColumns& columns, bool exact_hostname);

// nullopt for a value under 12 bytes (never handed to the decryption) or one
// that does not decrypt (nonce: the first 12 bytes).
std::optional<WipedBytes> decrypt_stored_password(const persistence::ApplicationCipher& cipher,
                                                  std::span<const std::uint8_t> stored);

// "+"? decimal digits that fit a u16 and are not 0.
std::optional<std::uint16_t> parse_link_port(std::string_view text);

}  // namespace brellix::links
