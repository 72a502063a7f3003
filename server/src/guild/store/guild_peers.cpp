#include "guild/store/guild_peers.h"

#include "guild/store/guild_names.h"
#include "links/store/store_support.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/maintenance.h"
#include "support/unicode.h"

namespace brellix::guild {

using persistence::Connection;
using persistence::PersistenceError;

std::string_view describe(const GuildPeerStoreError& error) {
  switch (error.kind) {
    case GuildPeerStoreErrorKind::Storage: return "guild peer storage failed";
    case GuildPeerStoreErrorKind::InvalidInput: return "guild peer settings are invalid";
    case GuildPeerStoreErrorKind::AlreadyExists: return "guild peer already exists";
    case GuildPeerStoreErrorKind::RegisteredAsLink: return "the server is registered as a link";
    case GuildPeerStoreErrorKind::NotFound: return "guild peer does not exist";
    case GuildPeerStoreErrorKind::InvalidStored: return "stored guild peer is invalid";
  }
  return "guild peer storage failed";
}

namespace {

GuildPeerStoreError storage(persistence::SqliteError error) {
  return GuildPeerStoreError::from(PersistenceError::from(std::move(error)));
}
GuildPeerStoreError invalid_input() { return GuildPeerStoreError::of(GuildPeerStoreErrorKind::InvalidInput); }
GuildPeerStoreError invalid_stored() { return GuildPeerStoreError::of(GuildPeerStoreErrorKind::InvalidStored); }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The mirror check of the linked-server store, on this connection.
GuildPeerResult<void> ensure_not_link(Connection& connection, std::string_view hostname) {
  auto check = persistence::ensure_not_linked_server(connection, hostname);
  if (!check) return std::unexpected(GuildPeerStoreError::from(std::move(check.error())));
  if (*check == persistence::LinkedServerHostCheck::Taken) {
    return std::unexpected(GuildPeerStoreError::of(GuildPeerStoreErrorKind::RegisteredAsLink));
  }
  return {};
}

// The seven values of a row, numbered alike by the insert and the update:
// hostname, port, connect host, enabled, key (NULL keeps the stored one),
// auto_reconnect, comment.
GuildPeerResult<void> bind_peer_values(persistence::Statement& statement, const GuildPeerInput& input,
                                       const std::optional<std::string>& connect_host,
                                       std::optional<std::vector<std::uint8_t>> key) {
  links::BindAll bind(statement);
  bind.text(1, input.hostname);
  bind.integer(2, input.port);
  bind.optional_text(3, connect_host);
  bind.integer(4, input.enabled ? 1 : 0);
  bind.optional_blob(5, key);
  bind.integer(6, input.auto_reconnect ? 1 : 0);
  bind.text(7, input.comment);
  if (bind.failed()) return std::unexpected(storage(std::move(*bind.error)));
  return {};
}

// The six columns both listings start with, as stored.
struct PeerColumns {
  std::string hostname;
  std::int64_t port = 0;
  std::optional<std::string> connect_host;
  std::int64_t enabled = 0;
  std::int64_t auto_reconnect = 0;
  std::string abbreviation;

  bool valid() const {
    const auto flag = [](std::int64_t v) { return v == 0 || v == 1; };
    return port >= 1 && port <= 65535 && flag(enabled) && flag(auto_reconnect);
  }
};

GuildPeerResult<PeerColumns> read_peer_columns(const persistence::Statement& statement) {
  auto hostname = statement.column_text(0);
  auto port = statement.column_int64(1);
  auto connect_host = statement.column_optional_text(2);
  auto enabled = statement.column_int64(3);
  auto auto_reconnect = statement.column_int64(4);
  auto abbreviation = statement.column_text(5);
  if (!hostname) return std::unexpected(storage(std::move(hostname.error())));
  if (!port) return std::unexpected(storage(std::move(port.error())));
  if (!connect_host) return std::unexpected(storage(std::move(connect_host.error())));
  if (!enabled) return std::unexpected(storage(std::move(enabled.error())));
  if (!auto_reconnect) return std::unexpected(storage(std::move(auto_reconnect.error())));
  if (!abbreviation) return std::unexpected(storage(std::move(abbreviation.error())));
  return PeerColumns{std::move(*hostname), *port, std::move(*connect_host), *enabled, *auto_reconnect,
                     std::move(*abbreviation)};
}

// Runs a listing query on a connection of its own and hands each row, with
// its first six columns read, to `take`; the first error of the connection,
// a read or `take` ends the listing.
template <typename Take>
GuildPeerResult<void> for_each_peer_row(const persistence::MainDatabase& database, std::string_view sql, Take take) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(GuildPeerStoreError::from(std::move(connection.error())));
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(storage(std::move(statement.error())));
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage(std::move(row.error())));
    if (!*row) return {};
    auto columns = read_peer_columns(*statement);
    if (!columns) return std::unexpected(std::move(columns.error()));
    if (auto taken = take(*statement, std::move(*columns)); !taken) return taken;
  }
}

}  // namespace

GuildPeerResult<std::optional<std::string>> validate_guild_peer(const GuildPeerInput& input) {
  if (!is_valid_server_name(input.hostname) || input.port == 0) return std::unexpected(invalid_input());
  if (input.key && (input.key->size() < 16 || input.key->size() > 1024)) return std::unexpected(invalid_input());
  if (!support::is_valid_utf8(input.comment)) return std::unexpected(invalid_input());
  std::size_t characters = 0;
  for (std::size_t offset = 0; offset < input.comment.size();) {
    if (!support::next_code_point(input.comment, offset)) return std::unexpected(invalid_input());
    if (++characters > 1000) return std::unexpected(invalid_input());
  }
  if (!input.connect_host) return std::optional<std::string>{};
  const std::string_view host = support::trim_white_space(*input.connect_host);
  if (host.empty()) return std::optional<std::string>{};
  if (host.size() > 253 || !support::is_valid_utf8(host)) return std::unexpected(invalid_input());
  for (std::size_t offset = 0; offset < host.size();) {
    auto c = support::next_code_point(host, offset);
    if (!c || is_control(*c) || support::is_white_space(*c)) return std::unexpected(invalid_input());
  }
  return std::optional<std::string>(std::string(host));
}

GuildPeerResult<void> add_guild_peer(const persistence::MainDatabase& database, const GuildPeerInput& input) {
  auto connect_host = validate_guild_peer(input);
  if (!connect_host) return std::unexpected(connect_host.error());
  if (!input.key) return std::unexpected(invalid_input());
  auto cipher = persistence::get_application_cipher(database);
  if (!cipher) return std::unexpected(GuildPeerStoreError::from(std::move(cipher.error())));
  auto key = persistence::encrypt_with_application_secret(*cipher, *input.key);
  if (!key) return std::unexpected(GuildPeerStoreError::from(std::move(key.error())));
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(GuildPeerStoreError::from(std::move(connection.error())));
  // The link check and the insert are one write transaction taken at once
  // (mended: a deferred read-then-write could fail busy and let a linked
  // server of the same host in between).
  auto transaction = persistence::Transaction::begin(*connection, persistence::TransactionMode::Immediate);
  if (!transaction) return std::unexpected(GuildPeerStoreError::from(std::move(transaction.error())));
  if (auto free = ensure_not_link(*connection, input.hostname); !free) return free;
  auto statement = connection->prepare(
      "INSERT INTO guild_peers (hostname, port, connect_host, enabled, key_ciphertext, auto_reconnect, comment) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!statement) return std::unexpected(storage(std::move(statement.error())));
  if (auto bound = bind_peer_values(*statement, input, *connect_host, std::move(*key)); !bound) return bound;
  if (auto ran = statement->run(); !ran) {
    if (ran.error().is_constraint()) return std::unexpected(GuildPeerStoreError::of(GuildPeerStoreErrorKind::AlreadyExists));
    return std::unexpected(storage(std::move(ran.error())));
  }
  statement->reset();
  if (auto committed = persistence::commit_transaction(*transaction); !committed) {
    return std::unexpected(GuildPeerStoreError::from(std::move(committed.error())));
  }
  return {};
}

GuildPeerResult<void> update_guild_peer(const persistence::MainDatabase& database, const GuildPeerInput& input) {
  auto connect_host = validate_guild_peer(input);
  if (!connect_host) return std::unexpected(connect_host.error());
  std::optional<std::vector<std::uint8_t>> key;
  if (input.key) {
    auto cipher = persistence::get_application_cipher(database);
    if (!cipher) return std::unexpected(GuildPeerStoreError::from(std::move(cipher.error())));
    auto stored = persistence::encrypt_with_application_secret(*cipher, *input.key);
    if (!stored) return std::unexpected(GuildPeerStoreError::from(std::move(stored.error())));
    key = std::move(*stored);
  }
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(GuildPeerStoreError::from(std::move(connection.error())));
  auto statement = connection->prepare(
      "UPDATE guild_peers SET port = ?2, connect_host = ?3, enabled = ?4, key_ciphertext = COALESCE(?5, "
      "key_ciphertext), auto_reconnect = ?6, comment = ?7 WHERE hostname = ?1");
  if (!statement) return std::unexpected(storage(std::move(statement.error())));
  if (auto bound = bind_peer_values(*statement, input, *connect_host, std::move(key)); !bound) return bound;
  auto changed = statement->run();
  if (!changed) return std::unexpected(storage(std::move(changed.error())));
  if (*changed != 1) return std::unexpected(GuildPeerStoreError::of(GuildPeerStoreErrorKind::NotFound));
  return {};
}

GuildPeerResult<void> delete_guild_peer(const persistence::MainDatabase& database, std::string_view hostname) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(GuildPeerStoreError::from(std::move(connection.error())));
  auto statement = connection->prepare("DELETE FROM guild_peers WHERE hostname = ?1");
  if (!statement) return std::unexpected(storage(std::move(statement.error())));
  if (auto bound = statement->bind_text(1, hostname); !bound) return std::unexpected(storage(bound.error()));
  auto changed = statement->run();
  if (!changed) return std::unexpected(storage(std::move(changed.error())));
  if (*changed != 1) return std::unexpected(GuildPeerStoreError::of(GuildPeerStoreErrorKind::NotFound));
  return {};
}

GuildPeerResult<void> set_guild_peer_abbreviation(const persistence::MainDatabase& database,
                                                  std::string_view hostname, std::string_view abbreviation) {
  const std::string_view value = is_valid_abbreviation(abbreviation) ? abbreviation : std::string_view();
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(GuildPeerStoreError::from(std::move(connection.error())));
  auto statement = connection->prepare(
      "UPDATE guild_peers SET remote_abbreviation = ?2 WHERE hostname = ?1 AND remote_abbreviation <> ?2");
  if (!statement) return std::unexpected(storage(std::move(statement.error())));
  links::BindAll bind(*statement);
  bind.text(1, hostname);
  bind.text(2, value);
  if (bind.failed()) return std::unexpected(storage(std::move(*bind.error)));
  if (auto ran = statement->run(); !ran) return std::unexpected(storage(std::move(ran.error())));
  return {};
}

GuildPeerResult<std::vector<GuildPeer>> list_guild_peers(const persistence::MainDatabase& database) {
  std::vector<GuildPeer> peers;
  auto listed = for_each_peer_row(
      database,
      "SELECT hostname, port, connect_host, enabled, auto_reconnect, remote_abbreviation, comment FROM guild_peers "
      "ORDER BY hostname",
      [&](const persistence::Statement& statement, PeerColumns columns) -> GuildPeerResult<void> {
        auto comment = statement.column_text(6);
        if (!comment) return std::unexpected(storage(std::move(comment.error())));
        if (!columns.valid()) return std::unexpected(invalid_stored());
        peers.push_back(GuildPeer{std::move(columns.hostname), static_cast<std::uint16_t>(columns.port),
                                  std::move(columns.connect_host), columns.enabled == 1, columns.auto_reconnect == 1,
                                  std::move(columns.abbreviation), std::move(*comment)});
        return {};
      });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return peers;
}

GuildPeerResult<std::vector<GuildPeerWithKey>> list_guild_peers_with_keys(const persistence::MainDatabase& database) {
  auto cipher = persistence::get_application_cipher(database);
  if (!cipher) return std::unexpected(GuildPeerStoreError::from(std::move(cipher.error())));
  std::vector<GuildPeerWithKey> peers;
  auto listed = for_each_peer_row(
      database,
      "SELECT hostname, port, connect_host, enabled, auto_reconnect, remote_abbreviation, key_ciphertext FROM "
      "guild_peers ORDER BY hostname",
      [&](const persistence::Statement& statement, PeerColumns columns) -> GuildPeerResult<void> {
        auto stored = statement.column_blob(6);
        if (!stored) return std::unexpected(storage(std::move(stored.error())));
        auto key = links::decrypt_stored_password(*cipher, *stored);
        if (!key) {
          return std::unexpected(
              GuildPeerStoreError::from(PersistenceError::of(persistence::PersistenceErrorKind::InvalidCiphertext)));
        }
        // A rejected row's key is wiped by WipedBytes when it goes out of scope.
        if (key->size() < 16 || !columns.valid()) return std::unexpected(invalid_stored());
        peers.push_back(GuildPeerWithKey{std::move(columns.hostname), static_cast<std::uint16_t>(columns.port),
                                         std::move(columns.connect_host), columns.enabled == 1,
                                         columns.auto_reconnect == 1, std::move(columns.abbreviation),
                                         std::move(*key)});
        return {};
      });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return peers;
}

GuildPeerResult<bool> is_registered_as_link(const persistence::MainDatabase& database, std::string_view hostname) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(GuildPeerStoreError::from(std::move(connection.error())));
  auto check = ensure_not_link(*connection, hostname);
  return !check.has_value();
}

}  // namespace brellix::guild
