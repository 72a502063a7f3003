#include "links/store/link_settings.h"

#include <algorithm>
#include <mutex>

#include "links/store/store_support.h"
#include "support/unicode.h"

namespace brellix::links {

std::vector<std::uint16_t> parse_meta_ports(std::string_view text) {
  std::vector<std::uint16_t> ports;
  for (std::string_view piece : support::split_white_space(text)) {
    if (piece.empty()) continue;
    auto port = parse_link_port(piece);
    if (!port) continue;
    if (std::find(ports.begin(), ports.end(), *port) == ports.end()) ports.push_back(*port);
  }
  return ports;
}

std::string format_meta_ports(const std::vector<std::uint16_t>& ports) {
  std::string text;
  for (std::uint16_t port : ports) {
    if (!text.empty()) text += ' ';
    text += std::to_string(port);
  }
  return text;
}

LinkedServerResult<LinkSettings> load_link_settings(persistence::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT hub_mode, sync_bans, sync_registered, redirect_enabled, accept_remote_users, sync_blocks, "
      "max_direct_links, meta_ports FROM server_link_settings WHERE id = 1");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  if (!*row) return std::unexpected(storage_error(persistence::SqliteError{persistence::SqliteErrorKind::NoRow, 0, {}}));
  std::int64_t flags[6] = {};
  for (int i = 0; i < 6; ++i) {
    auto value = statement->column_int64(i);
    if (!value) return std::unexpected(storage_error(std::move(value.error())));
    flags[i] = *value;
  }
  auto max_direct = statement->column_int64(6);
  if (!max_direct) return std::unexpected(storage_error(std::move(max_direct.error())));
  auto meta = statement->column_text(7);
  if (!meta) return std::unexpected(storage_error(std::move(meta.error())));
  for (std::int64_t flag : flags) {
    if (flag != 0 && flag != 1) return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::InvalidStored));
  }
  if (*max_direct < 0 || *max_direct > 4294967295LL) {
    return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::InvalidStored));
  }
  LinkSettings settings;
  settings.hub_mode = flags[0] == 1;
  settings.sync_bans = flags[1] == 1;
  settings.sync_registered = flags[2] == 1;
  settings.redirect_enabled = flags[3] == 1;
  settings.accept_remote_users = flags[4] == 1;
  settings.sync_blocks = flags[5] == 1;
  if (*max_direct != 0) settings.max_direct_links = static_cast<std::uint32_t>(*max_direct);
  settings.meta_ports = parse_meta_ports(*meta);
  return settings;
}

LinkedServerResult<LinkSettings> load_link_settings(const LinkedServerRepository& repo) {
  auto connection = persistence::open_main_database(repo.database);
  if (!connection) return std::unexpected(LinkedServerError::from(std::move(connection.error())));
  return load_link_settings(*connection);
}

LinkedServerResult<void> save_link_settings(persistence::Connection& connection, const LinkSettings& settings) {
  auto statement = connection.prepare(
      "UPDATE server_link_settings SET hub_mode = ?1, sync_bans = ?2, sync_registered = ?3, redirect_enabled = ?4, "
      "accept_remote_users = ?5, sync_blocks = ?6, max_direct_links = ?7, meta_ports = ?8 WHERE id = 1");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  BindAll bind(*statement);
  bind.integer(1, settings.hub_mode ? 1 : 0);
  bind.integer(2, settings.sync_bans ? 1 : 0);
  bind.integer(3, settings.sync_registered ? 1 : 0);
  bind.integer(4, settings.redirect_enabled ? 1 : 0);
  bind.integer(5, settings.accept_remote_users ? 1 : 0);
  bind.integer(6, settings.sync_blocks ? 1 : 0);
  bind.integer(7, settings.max_direct_links.value_or(0));
  bind.text(8, format_meta_ports(settings.meta_ports));
  if (bind.failed()) return std::unexpected(storage_error(std::move(*bind.error)));
  auto changed = statement->run();
  if (!changed) return std::unexpected(storage_error(std::move(changed.error())));
  if (*changed != 1) return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::InvalidStored));
  return {};
}

namespace {

// Two saves that commit one after the other may reach their publication in
// the other order. Each publication therefore sends the row as stored when
// it runs, one at a time: the last to run has read every commit made before
// any publication began, so the published record ends on the stored one.
std::mutex publication_mutex;

}  // namespace

LinkedServerResult<void> save_link_settings(const LinkedServerRepository& repo, LinkSettings settings) {
  auto connection = persistence::open_main_database(repo.database);
  if (!connection) return std::unexpected(LinkedServerError::from(std::move(connection.error())));
  if (auto saved = save_link_settings(*connection, settings); !saved) return saved;
  publish_link_settings(repo, *connection, std::move(settings));
  return {};
}

LinkedServerResult<LinkSettings> update_link_settings(const LinkedServerRepository& repo,
                                                      const std::function<void(LinkSettings&)>& change) {
  auto connection = persistence::open_main_database(repo.database);
  if (!connection) return std::unexpected(LinkedServerError::from(std::move(connection.error())));
  auto transaction = persistence::Transaction::begin(*connection, persistence::TransactionMode::Immediate);
  if (!transaction) return std::unexpected(LinkedServerError::from(std::move(transaction.error())));
  auto stored = load_link_settings(*connection);
  if (!stored) return stored;
  change(*stored);
  if (auto saved = save_link_settings(*connection, *stored); !saved) return std::unexpected(std::move(saved.error()));
  if (auto committed = persistence::commit_transaction(*transaction); !committed) {
    return std::unexpected(LinkedServerError::from(std::move(committed.error())));
  }
  publish_link_settings(repo, *connection, *stored);
  return stored;
}

void publish_link_settings(const LinkedServerRepository& repo, persistence::Connection& connection,
                           LinkSettings settings) {
  if (!repo.publisher) return;
  std::lock_guard lock(publication_mutex);
  auto stored = load_link_settings(connection);
  repo.publisher->send(stored ? std::move(*stored) : std::move(settings));
}

}  // namespace brellix::links
