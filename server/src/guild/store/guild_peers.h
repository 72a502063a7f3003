// The guild peer store of main.sqlite: validated guild peers
// in `guild_peers` with their shared keys encrypted under the application
// secret, listings without keys (administration) and with decrypted keys
// (guild service), the abbreviation a peer announced, and the refusal of a
// server that is already a linked server.
// Blocking; each call opens its own connection: run it on the blocking pool.
// Keys: never logged; decrypted keys are `WipedBytes`, overwritten with zeros
// when released, a rejected row's key included.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "links/store/linked_servers.h"
#include "persistence/main_database.h"

namespace brellix::guild {

using links::WipedBytes;

enum class GuildPeerStoreErrorKind : std::uint8_t {
  Storage,
  InvalidInput,
  AlreadyExists,
  RegisteredAsLink,
  NotFound,
  InvalidStored,
};

struct GuildPeerStoreError {
  GuildPeerStoreErrorKind kind = GuildPeerStoreErrorKind::Storage;
  persistence::PersistenceError storage;  // Storage only

  static GuildPeerStoreError of(GuildPeerStoreErrorKind kind) { return GuildPeerStoreError{kind, {}}; }
  static GuildPeerStoreError from(persistence::PersistenceError error) {
    return GuildPeerStoreError{GuildPeerStoreErrorKind::Storage, std::move(error)};
  }
  bool is(GuildPeerStoreErrorKind k) const { return kind == k; }
};

// "guild peer storage failed", "guild peer settings are invalid", "guild
// peer already exists", "the server is registered as a link", "guild peer
// does not exist", "stored guild peer is invalid".
std::string_view describe(const GuildPeerStoreError& error);

template <typename T>
using GuildPeerResult = std::expected<T, GuildPeerStoreError>;

struct GuildPeerInput {
  std::optional<std::string_view> connect_host;
  std::optional<std::span<const std::uint8_t>> key;
  std::string_view hostname;
  std::string_view comment;
  std::uint16_t port = 0;
  bool enabled = true;
  bool auto_reconnect = true;
};

struct GuildPeer {
  std::string hostname;
  std::uint16_t port = 0;
  std::optional<std::string> connect_host;
  bool enabled = true;
  bool auto_reconnect = true;
  std::string remote_abbreviation;
  std::string comment;
  bool operator==(const GuildPeer&) const = default;
};

struct GuildPeerWithKey {
  std::string hostname;
  std::uint16_t port = 0;
  std::optional<std::string> connect_host;
  bool enabled = true;
  bool auto_reconnect = true;
  std::string remote_abbreviation;
  WipedBytes key;
};

// The normalised connect host (trimmed; blank is none), or InvalidInput.
GuildPeerResult<std::optional<std::string>> validate_guild_peer(const GuildPeerInput& input);

GuildPeerResult<void> add_guild_peer(const persistence::MainDatabase& database, const GuildPeerInput& input);
GuildPeerResult<void> update_guild_peer(const persistence::MainDatabase& database, const GuildPeerInput& input);
GuildPeerResult<void> delete_guild_peer(const persistence::MainDatabase& database, std::string_view hostname);
// An abbreviation that fails the rule is stored as the empty text; the row
// is written only when the value differs. Success whether or not it changed.
GuildPeerResult<void> set_guild_peer_abbreviation(const persistence::MainDatabase& database,
                                                  std::string_view hostname, std::string_view abbreviation);
GuildPeerResult<std::vector<GuildPeer>> list_guild_peers(const persistence::MainDatabase& database);
GuildPeerResult<std::vector<GuildPeerWithKey>> list_guild_peers_with_keys(const persistence::MainDatabase& database);
// True when a linked server has the hostname (ASCII case ignored) or the
// lookup fails; Storage only when no connection opens.
GuildPeerResult<bool> is_registered_as_link(const persistence::MainDatabase& database, std::string_view hostname);

}  // namespace brellix::guild
