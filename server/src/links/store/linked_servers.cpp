#include "links/store/linked_servers.h"

#include <algorithm>
#include <charconv>

#include "encoding/cp932.h"
#include "links/store/store_support.h"
#include "observability/event_line.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/passwords.h"
#include "persistence/ip_text.h"
#include "support/unicode.h"

namespace brellix::links {

using persistence::Connection;
using persistence::PersistenceError;
using persistence::Statement;

WipedBytes& WipedBytes::operator=(WipedBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

void WipedBytes::wipe() { persistence::wipe_secret(bytes_); }

std::string_view describe(const LinkedServerError& error) {
  switch (error.kind) {
    case LinkedServerErrorKind::Storage: return "linked-server storage failed";
    case LinkedServerErrorKind::InvalidInput: return "linked-server settings are invalid";
    case LinkedServerErrorKind::InvalidStored: return "stored linked-server settings are invalid";
    case LinkedServerErrorKind::AlreadyExists: return "linked server already exists";
    case LinkedServerErrorKind::NotFound: return "linked server does not exist";
    case LinkedServerErrorKind::RegisteredAsGuild: return "the server is registered as a guild peer";
  }
  return "linked-server storage failed";
}

std::string_view auth_mode_text(AuthMode mode) { return mode == AuthMode::Resolve ? "resolve" : "password"; }

std::string_view compression_mode_text(CompressionMode mode) {
  static constexpr std::string_view kTexts[] = {"none", "max", "auto"};
  return kTexts[static_cast<std::uint8_t>(mode)];
}

std::optional<AuthMode> parse_auth_mode(std::string_view text) {
  if (text == "resolve") return AuthMode::Resolve;
  if (text == "password") return AuthMode::Password;
  return std::nullopt;
}

std::optional<CompressionMode> parse_compression_mode(std::string_view text) {
  if (text == "none") return CompressionMode::None;
  if (text == "max") return CompressionMode::Max;
  if (text == "auto") return CompressionMode::Auto;
  return std::nullopt;
}

LinkSettings default_link_settings() {
  LinkSettings settings;
  settings.meta_ports = {8875};
  settings.max_direct_links = std::nullopt;
  settings.hub_mode = false;
  settings.sync_bans = true;
  settings.sync_registered = true;
  settings.redirect_enabled = false;
  settings.accept_remote_users = true;
  settings.sync_blocks = false;
  return settings;
}

std::shared_ptr<LinkSettingsPublisher> make_link_settings_publisher(LinkSettings initial) {
  auto [sender, receiver] = runtime::make_watch(std::move(initial));
  return std::make_shared<LinkSettingsPublisher>(std::move(sender));
}

std::optional<std::string> normalize_link_hostname(std::string_view text) {
  const std::string_view trimmed = support::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > 253 || !support::is_valid_utf8(trimmed)) return std::nullopt;
  for (std::size_t offset = 0; offset < trimmed.size();) {
    auto code_point = support::next_code_point(trimmed, offset);
    if (!code_point) return std::nullopt;
    const char32_t c = *code_point;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == '"' || support::is_white_space(c)) return std::nullopt;
  }
  std::string normalized(trimmed);
  for (char& c : normalized) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return normalized;
}

LinkedServerResult<std::optional<std::string>> parse_lan_override_ip(std::optional<std::string_view> value) {
  if (!value) return std::optional<std::string>{};
  const std::string_view trimmed = support::trim_white_space(*value);
  if (trimmed.empty()) return std::optional<std::string>{};
  auto canonical = persistence::canonical_address_text(trimmed);
  if (!canonical) return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::InvalidInput));
  return std::optional<std::string>(std::move(*canonical));
}

LinkedServerResult<std::optional<std::string>> check_stored_lan_override_ip(const std::optional<std::string>& value) {
  if (!value) return std::optional<std::string>{};
  auto parsed = parse_lan_override_ip(std::string_view(*value));
  if (!parsed || !*parsed || **parsed != *value) {
    return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::InvalidStored));
  }
  return parsed;
}

std::string link_endpoint_key(std::string_view hostname, std::uint16_t port) {
  std::string key;
  key.reserve(hostname.size() + 8);
  key += '[';
  key += hostname;
  key += "]:";
  key += std::to_string(port);
  return key;
}

std::string linked_server_import_key(std::string_view hostname, std::uint16_t port) {
  std::string key(support::trim_white_space(hostname));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  key += ':';
  key += std::to_string(port);
  return key;
}

LinkNameCheck check_link_name_text(std::string_view text) {
  if (!support::is_valid_utf8(text)) return LinkNameCheck::NotCp932;
  bool quote = false;
  for (std::size_t offset = 0; offset < text.size();) {
    auto code_point = support::next_code_point(text, offset);
    if (!code_point) return LinkNameCheck::NotCp932;
    if (*code_point < 0x20 || (*code_point >= 0x7f && *code_point <= 0x9f)) return LinkNameCheck::ControlCharacter;
    if (*code_point == '"') quote = true;
  }
  if (quote) return LinkNameCheck::DoubleQuote;
  if (!encoding::encode_cp932(text)) return LinkNameCheck::NotCp932;
  return LinkNameCheck::Acceptable;
}

namespace {

constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::size_t kMaxAliasBytes = 253;

bool password_length_ok(std::span<const std::uint8_t> password) {
  return !password.empty() && password.size() <= kMaxPasswordBytes;
}

LinkedServerError invalid_input() { return LinkedServerError::of(LinkedServerErrorKind::InvalidInput); }

// The values of one insert, checked and encrypted (steps 1 to 6).
struct PreparedRow {
  std::string hostname;
  std::vector<std::uint8_t> password;
  std::vector<std::uint8_t> remote_password;
  std::optional<std::string> lan;
};

LinkedServerResult<PreparedRow> prepare_row(const persistence::MainDatabase& database, const NewLinkedServer& server) {
  PreparedRow row;
  auto hostname = normalize_link_hostname(server.hostname);
  if (!hostname) return std::unexpected(invalid_input());
  row.hostname = std::move(*hostname);
  if (server.port == 0) return std::unexpected(invalid_input());
  if (!password_length_ok(server.password) || !password_length_ok(server.remote_password)) {
    return std::unexpected(invalid_input());
  }
  auto cipher = persistence::get_application_cipher(database);
  if (!cipher) return std::unexpected(LinkedServerError::from(std::move(cipher.error())));
  auto password = persistence::encrypt_with_application_secret(*cipher, server.password);
  if (!password) return std::unexpected(LinkedServerError::from(std::move(password.error())));
  auto remote = persistence::encrypt_with_application_secret(*cipher, server.remote_password);
  if (!remote) return std::unexpected(LinkedServerError::from(std::move(remote.error())));
  row.password = std::move(*password);
  row.remote_password = std::move(*remote);
  auto lan = parse_lan_override_ip(server.lan_override_ip);
  if (!lan) return std::unexpected(lan.error());
  row.lan = std::move(*lan);
  if (server.reconnect_seconds < 1) return std::unexpected(invalid_input());
  return row;
}

LinkedServerResult<void> insert_prepared(Connection& connection, const PreparedRow& row, const NewLinkedServer& server,
                                         bool network_build_19) {
  if (auto free = ensure_not_guild_peer(connection, row.hostname); !free) return free;
  auto statement = connection.prepare(
      "INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext, remote_password_ciphertext, "
      "auth_mode, lan_override_ip, compression_mode, auto_reconnect, reconnect_seconds, redirect_target, comment, "
      "network_build) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  BindAll bind(*statement);
  bind.text(1, row.hostname);
  bind.integer(2, server.port);
  bind.integer(3, server.enabled ? 1 : 0);
  bind.blob(4, row.password);
  bind.blob(5, row.remote_password);
  bind.text(6, auth_mode_text(server.auth_mode));
  bind.optional_text(7, row.lan);
  bind.text(8, compression_mode_text(server.compression_mode));
  bind.integer(9, server.auto_reconnect ? 1 : 0);
  bind.integer(10, server.reconnect_seconds);
  bind.integer(11, server.redirect_target ? 1 : 0);
  bind.text(12, server.comment);
  bind.text(13, network_build_19 ? "19" : "18");
  if (bind.failed()) return std::unexpected(storage_error(std::move(*bind.error)));
  auto ran = statement->run();
  if (!ran) {
    if (ran.error().is_constraint()) return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::AlreadyExists));
    return std::unexpected(storage_error(std::move(ran.error())));
  }
  return {};
}

// "+"? digits, a u16 that is not 0.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

}  // namespace

std::optional<std::uint16_t> parse_link_port(std::string_view text) { return parse_port_text(text); }

LinkedServerResult<void> ensure_not_guild_peer(Connection& connection, std::string_view hostname) {
  auto statement = connection.prepare("SELECT 1 FROM guild_peers WHERE hostname = ?1");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  if (auto bound = statement->bind_text(1, hostname); !bound) return std::unexpected(storage_error(bound.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  if (*row) return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::RegisteredAsGuild));
  return {};
}

LinkedServerResult<void> add_linked_server(const LinkedServerRepository& repo, const NewLinkedServer& server,
                                           bool network_build_19) {
  auto row = prepare_row(repo.database, server);
  if (!row) return std::unexpected(row.error());
  auto connection = persistence::open_main_database(repo.database);
  if (!connection) return std::unexpected(LinkedServerError::from(std::move(connection.error())));
  // The guild check and the insert are one write transaction: a guild peer
  // added between them cannot slip in (mended: they were two autocommit
  // statements).
  auto transaction = persistence::Transaction::begin(*connection, persistence::TransactionMode::Immediate);
  if (!transaction) return std::unexpected(LinkedServerError::from(std::move(transaction.error())));
  if (auto inserted = insert_prepared(*connection, *row, server, network_build_19); !inserted) return inserted;
  if (auto committed = persistence::commit_transaction(*transaction); !committed) {
    return std::unexpected(LinkedServerError::from(std::move(committed.error())));
  }
  return {};
}

LinkedServerResult<void> update_linked_server(const LinkedServerRepository& repo, const LinkedServerUpdate& update) {
  auto hostname = normalize_link_hostname(update.hostname);
  if (!hostname || update.port == 0) return std::unexpected(invalid_input());
  auto lan = parse_lan_override_ip(update.lan_override_ip);
  if (!lan) return std::unexpected(lan.error());
  if (update.reconnect_seconds < 1) return std::unexpected(invalid_input());
  auto cipher = persistence::get_application_cipher(repo.database);
  if (!cipher) return std::unexpected(LinkedServerError::from(std::move(cipher.error())));
  std::optional<std::vector<std::uint8_t>> password;
  std::optional<std::vector<std::uint8_t>> remote;
  if (update.password) {
    if (!password_length_ok(*update.password)) return std::unexpected(invalid_input());
    auto stored = persistence::encrypt_with_application_secret(*cipher, *update.password);
    if (!stored) return std::unexpected(LinkedServerError::from(std::move(stored.error())));
    password = std::move(*stored);
  }
  if (update.remote_password) {
    if (!password_length_ok(*update.remote_password)) return std::unexpected(invalid_input());
    auto stored = persistence::encrypt_with_application_secret(*cipher, *update.remote_password);
    if (!stored) return std::unexpected(LinkedServerError::from(std::move(stored.error())));
    remote = std::move(*stored);
  }
  auto connection = persistence::open_main_database(repo.database);
  if (!connection) return std::unexpected(LinkedServerError::from(std::move(connection.error())));
  auto statement = connection->prepare(
      "UPDATE linked_servers SET enabled = ?1, password_ciphertext = COALESCE(?2, password_ciphertext), "
      "remote_password_ciphertext = COALESCE(?3, remote_password_ciphertext), auth_mode = COALESCE(?4, auth_mode), "
      "lan_override_ip = ?5, compression_mode = ?6, auto_reconnect = ?7, reconnect_seconds = ?8, "
      "redirect_target = COALESCE(?9, redirect_target), comment = ?10 WHERE hostname = ?11 AND port = ?12");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  BindAll bind(*statement);
  bind.integer(1, update.enabled ? 1 : 0);
  bind.optional_blob(2, password);
  bind.optional_blob(3, remote);
  if (update.auth_mode) {
    bind.text(4, auth_mode_text(*update.auth_mode));
  } else {
    bind.null(4);
  }
  bind.optional_text(5, *lan);
  bind.text(6, compression_mode_text(update.compression_mode));
  bind.integer(7, update.auto_reconnect ? 1 : 0);
  bind.integer(8, update.reconnect_seconds);
  if (update.redirect_target) {
    bind.integer(9, *update.redirect_target ? 1 : 0);
  } else {
    bind.null(9);
  }
  bind.text(10, update.comment);
  bind.text(11, *hostname);
  bind.integer(12, update.port);
  if (bind.failed()) return std::unexpected(storage_error(std::move(*bind.error)));
  auto changed = statement->run();
  if (!changed) return std::unexpected(storage_error(std::move(changed.error())));
  if (*changed != 1) return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::NotFound));
  return {};
}

LinkedServerResult<void> delete_linked_server(const LinkedServerRepository& repo, std::string_view hostname,
                                              std::uint16_t port) {
  auto normalized = normalize_link_hostname(hostname);
  if (!normalized || port == 0) return std::unexpected(invalid_input());
  auto connection = persistence::open_main_database(repo.database);
  if (!connection) return std::unexpected(LinkedServerError::from(std::move(connection.error())));
  auto statement = connection->prepare("DELETE FROM linked_servers WHERE hostname = ?1 AND port = ?2");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  BindAll bind(*statement);
  bind.text(1, *normalized);
  bind.integer(2, port);
  if (bind.failed()) return std::unexpected(storage_error(std::move(*bind.error)));
  auto changed = statement->run();
  if (!changed) return std::unexpected(storage_error(std::move(changed.error())));
  if (*changed != 1) return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::NotFound));
  return {};
}

LinkedServerResult<std::uint64_t> count_linked_servers(const LinkedServerRepository& repo) {
  auto connection = persistence::open_main_database(repo.database);
  if (!connection) return std::unexpected(LinkedServerError::from(std::move(connection.error())));
  auto count = persistence::query_int64(*connection, "SELECT count(*) FROM linked_servers");
  if (!count) return std::unexpected(storage_error(std::move(count.error())));
  if (*count < 0) return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::InvalidStored));
  return static_cast<std::uint64_t>(*count);
}

LinkedServerResult<std::optional<LinkTarget>> find_linked_server(const LinkedServerRepository& repo,
                                                                 std::string_view spec) {
  const std::string_view trimmed = support::trim_white_space(spec);
  std::string_view host = trimmed;
  std::uint16_t port = 0;
  if (const auto colon = trimmed.rfind(':'); colon != std::string_view::npos) {
    if (auto parsed = parse_port_text(trimmed.substr(colon + 1))) {
      host = trimmed.substr(0, colon);
      port = *parsed;
    }
  }
  auto connection = persistence::open_main_database(repo.database);
  if (!connection) return std::unexpected(LinkedServerError::from(std::move(connection.error())));
  auto statement = connection->prepare(
      "SELECT hostname, port, lan_override_ip, compression_mode, auto_reconnect, reconnect_seconds, "
      "redirect_target, auth_mode FROM linked_servers WHERE hostname = ?1 COLLATE NOCASE AND (?2 = 0 OR port = ?2) "
      "ORDER BY port LIMIT 1");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  BindAll bind(*statement);
  bind.text(1, host);
  bind.integer(2, port);
  if (bind.failed()) return std::unexpected(storage_error(std::move(*bind.error)));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  if (!*row) return std::optional<LinkTarget>{};
  StoredTargetColumns columns{0, 1, 2, 3, 4, 5, 6, 7};
  auto target = read_link_target(*statement, columns, false);
  if (!target) return std::unexpected(target.error());
  return std::optional<LinkTarget>(std::move(*target));
}

std::optional<WipedBytes> load_link_password(const LinkedServerRepository& repo, bool remote,
                                             std::string_view hostname, std::uint16_t port) {
  auto connection = persistence::open_main_database(repo.database);
  if (!connection) return std::nullopt;
  auto statement = connection->prepare(
      remote ? "SELECT remote_password_ciphertext FROM linked_servers WHERE hostname = ?1 COLLATE NOCASE AND port = ?2"
             : "SELECT password_ciphertext FROM linked_servers WHERE hostname = ?1 COLLATE NOCASE AND port = ?2");
  if (!statement) return std::nullopt;
  BindAll bind(*statement);
  bind.text(1, hostname);
  bind.integer(2, port);
  if (bind.failed()) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  auto stored = statement->column_blob(0);
  if (!stored) return std::nullopt;
  auto cipher = persistence::get_application_cipher(repo.database);
  if (!cipher) return std::nullopt;
  return decrypt_stored_password(*cipher, *stored);
}

LinkedServerResult<void> set_all_link_passwords(const LinkedServerRepository& repo,
                                                std::span<const std::uint8_t> password) {
  auto cipher = persistence::get_application_cipher(repo.database);
  if (!cipher) return std::unexpected(LinkedServerError::from(std::move(cipher.error())));
  auto stored = persistence::encrypt_with_application_secret(*cipher, password);
  if (!stored) return std::unexpected(LinkedServerError::from(std::move(stored.error())));
  auto connection = persistence::open_main_database(repo.database);
  if (!connection) return std::unexpected(LinkedServerError::from(std::move(connection.error())));
  auto transaction = persistence::Transaction::begin(*connection, persistence::TransactionMode::Deferred);
  if (!transaction) return std::unexpected(LinkedServerError::from(std::move(transaction.error())));
  auto statement = connection->prepare("UPDATE linked_servers SET password_ciphertext = ?1");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  if (auto bound = statement->bind_blob(1, *stored); !bound) return std::unexpected(storage_error(bound.error()));
  if (auto ran = statement->run(); !ran) return std::unexpected(storage_error(std::move(ran.error())));
  statement->reset();
  if (auto committed = persistence::commit_transaction(*transaction); !committed) {
    return std::unexpected(LinkedServerError::from(std::move(committed.error())));
  }
  return {};
}

void write_link_alias(const LinkedServerRepository& repo, std::string_view hostname, std::string_view alias) {
  auto normalized = normalize_link_hostname(hostname);
  if (!normalized) return;
  if (alias.size() > kMaxAliasBytes || alias.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return;
  }
  auto connection = persistence::open_main_database(repo.database);
  if (!connection) return;
  auto statement = connection->prepare("UPDATE linked_servers SET alias = ?1 WHERE hostname = ?2 COLLATE NOCASE");
  bool ok = statement.has_value();
  if (ok) {
    BindAll bind(*statement);
    bind.text(1, alias);
    bind.text(2, *normalized);
    ok = !bind.failed() && statement->run().has_value();
  }
  if (!ok) observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED error_id=alias-write");
}

}  // namespace brellix::links
