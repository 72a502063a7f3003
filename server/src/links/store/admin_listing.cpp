#include "links/store/admin_listing.h"

#include <limits>

#include "links/store/store_support.h"
#include "persistence/maintenance.h"

namespace brellix::links {

namespace {

constexpr std::uint64_t kAllPage = 1000;

LinkedServerError invalid_stored() { return LinkedServerError::of(LinkedServerErrorKind::InvalidStored); }

LinkedServerResult<LinkedServerListItem> read_item(const persistence::Statement& statement) {
  auto hostname = statement.column_text(0);
  auto port = statement.column_int64(1);
  auto enabled = statement.column_int64(2);
  auto password_length = statement.column_int64(3);
  auto lan = statement.column_optional_text(4);
  auto compression = statement.column_text(5);
  auto auto_reconnect = statement.column_int64(6);
  auto reconnect_seconds = statement.column_int64(7);
  auto redirect = statement.column_int64(8);
  auto comment = statement.column_text(9);
  auto remote_length = statement.column_int64(10);
  auto auth = statement.column_text(11);
  auto alias = statement.column_text(12);
  if (!hostname) return std::unexpected(storage_error(std::move(hostname.error())));
  if (!port) return std::unexpected(storage_error(std::move(port.error())));
  if (!enabled) return std::unexpected(storage_error(std::move(enabled.error())));
  if (!password_length) return std::unexpected(storage_error(std::move(password_length.error())));
  if (!lan) return std::unexpected(storage_error(std::move(lan.error())));
  if (!compression) return std::unexpected(storage_error(std::move(compression.error())));
  if (!auto_reconnect) return std::unexpected(storage_error(std::move(auto_reconnect.error())));
  if (!reconnect_seconds) return std::unexpected(storage_error(std::move(reconnect_seconds.error())));
  if (!redirect) return std::unexpected(storage_error(std::move(redirect.error())));
  if (!comment) return std::unexpected(storage_error(std::move(comment.error())));
  if (!remote_length) return std::unexpected(storage_error(std::move(remote_length.error())));
  if (!auth) return std::unexpected(storage_error(std::move(auth.error())));
  if (!alias) return std::unexpected(storage_error(std::move(alias.error())));

  const auto flag = [](std::int64_t value) { return value == 0 || value == 1; };
  auto normalized = normalize_link_hostname(*hostname);
  if (!normalized || *normalized != *hostname) return std::unexpected(invalid_stored());
  if (*port < 1 || *port > 65535 || !flag(*enabled)) return std::unexpected(invalid_stored());
  auto checked_lan = check_stored_lan_override_ip(*lan);
  if (!checked_lan) return std::unexpected(checked_lan.error());
  auto compression_mode = parse_compression_mode(*compression);
  auto auth_mode = parse_auth_mode(*auth);
  if (!compression_mode || !flag(*auto_reconnect) || *reconnect_seconds < 1 || !flag(*redirect) || !auth_mode) {
    return std::unexpected(invalid_stored());
  }
  LinkedServerListItem item;
  item.hostname = std::move(*hostname);
  item.alias = std::move(*alias);
  item.comment = std::move(*comment);
  item.lan_override_ip = std::move(*checked_lan);
  item.reconnect_seconds = *reconnect_seconds;
  item.port = static_cast<std::uint16_t>(*port);
  item.enabled = *enabled == 1;
  item.password_set = *password_length > 0;
  item.remote_password_set = *remote_length > 0;
  item.password_authentication = *auth_mode == AuthMode::Password;
  item.auto_reconnect = *auto_reconnect == 1;
  item.redirect_target = *redirect == 1;
  item.compression_mode = *compression_mode;
  return item;
}

// Steps 3 to 6 inside the read transaction.
LinkedServerResult<LinkedServerPage> read_page(persistence::Connection& connection, std::string_view search,
                                               std::optional<std::pair<std::string_view, std::uint16_t>> after,
                                               std::uint64_t limit) {
  LinkedServerPage page;
  {
    auto count = connection.prepare("SELECT count(*) FROM linked_servers WHERE instr(lower(hostname), lower(?1)) > 0");
    if (!count) return std::unexpected(storage_error(std::move(count.error())));
    if (auto bound = count->bind_text(1, search); !bound) return std::unexpected(storage_error(bound.error()));
    auto row = count->step();
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    if (!*row) return std::unexpected(storage_error(persistence::SqliteError{persistence::SqliteErrorKind::NoRow, 0, {}}));
    auto total = count->column_int64(0);
    if (!total) return std::unexpected(storage_error(std::move(total.error())));
    if (*total < 0) return std::unexpected(invalid_stored());
    page.total = static_cast<std::uint64_t>(*total);
  }
  auto revision = persistence::read_admin_read_revision(connection, "linked_servers");
  if (!revision) return std::unexpected(LinkedServerError::from(std::move(revision.error())));
  if (*revision < 0) return std::unexpected(invalid_stored());
  page.revision = "linked_servers:" + std::to_string(*revision);

  auto statement = connection.prepare(
      "SELECT hostname, port, enabled, length(password_ciphertext), lan_override_ip, compression_mode, "
      "auto_reconnect, reconnect_seconds, redirect_target, comment, length(remote_password_ciphertext), auth_mode, "
      "alias FROM linked_servers WHERE instr(lower(hostname), lower(?1)) > 0 AND (?2 = '' OR hostname COLLATE "
      "NOCASE > ?2 COLLATE NOCASE OR (hostname = ?2 COLLATE NOCASE AND port > ?3)) ORDER BY hostname COLLATE "
      "NOCASE, port LIMIT ?4");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  BindAll bind(*statement);
  bind.text(1, search);
  bind.text(2, after ? after->first : std::string_view());
  bind.integer(3, after ? after->second : 0);
  bind.integer(4, static_cast<std::int64_t>(limit));
  if (bind.failed()) return std::unexpected(storage_error(std::move(*bind.error)));
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    if (!*row) break;
    auto item = read_item(*statement);
    if (!item) return std::unexpected(std::move(item.error()));
    page.items.push_back(std::move(*item));
  }
  return page;
}

}  // namespace

LinkedServerResult<LinkedServerPage> list_linked_servers_page(
    const LinkedServerRepository& repo, std::optional<std::string_view> search,
    std::optional<std::pair<std::string_view, std::uint16_t>> after, std::uint64_t limit) {
  if (limit == 0 || limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::InvalidInput));
  }
  auto connection = persistence::open_main_database(repo.database);
  if (!connection) return std::unexpected(LinkedServerError::from(std::move(connection.error())));
  auto transaction = persistence::Transaction::begin(*connection, persistence::TransactionMode::Deferred);
  if (!transaction) return std::unexpected(LinkedServerError::from(std::move(transaction.error())));
  auto page = read_page(*connection, search.value_or(std::string_view()), after, limit);
  if (!page) return page;  // the guard rolls back
  if (auto committed = persistence::commit_transaction(*transaction); !committed) {
    return std::unexpected(LinkedServerError::from(std::move(committed.error())));
  }
  return page;
}

LinkedServerResult<std::vector<LinkedServerListItem>> list_all_linked_servers(const LinkedServerRepository& repo) {
  std::vector<LinkedServerListItem> all;
  std::optional<std::pair<std::string, std::uint16_t>> after;
  while (true) {
    std::optional<std::pair<std::string_view, std::uint16_t>> cursor;
    if (after) cursor.emplace(after->first, after->second);
    auto page = list_linked_servers_page(repo, std::nullopt, cursor, kAllPage);
    if (!page) return std::unexpected(std::move(page.error()));
    const std::size_t count = page->items.size();
    for (auto& item : page->items) all.push_back(std::move(item));
    if (count < kAllPage) return all;
    after.emplace(all.back().hostname, all.back().port);
  }
}

std::string linked_server_cursor_text(std::string_view hostname, std::uint16_t port) {
  std::string digits = std::to_string(port);
  std::string text(hostname);
  text += '\t';
  text.append(5 - std::min<std::size_t>(5, digits.size()), '0');
  text += digits;
  return text;
}

namespace {

// The end reasons are kept by ASCII-lower-cased name.
std::string ascii_lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::expected<LinkedServerAdminPage, LinkedServerPageFailure> linked_server_admin_page(
    const LinkedServerManagementState& state, const LinkedServerPageRequest& request) {
  if (!state.repository) {
    if (request.token && request.token->revision != kNoLinkedServerRuntime) {
      return std::unexpected(LinkedServerPageFailure::StaleToken);
    }
    LinkedServerAdminPage empty;
    empty.revision = std::string(kNoLinkedServerRuntime);
    return empty;
  }
  // The management service never passes 0; a 0 has no page to show.
  if (request.page_size == 0) return std::unexpected(LinkedServerPageFailure::Unavailable);
  std::optional<std::pair<std::string_view, std::uint16_t>> after;
  if (request.token) {
    const std::string& cursor = request.token->cursor;
    const auto tab = cursor.rfind('\t');
    if (tab == std::string::npos) return std::unexpected(LinkedServerPageFailure::StaleToken);
    auto port = parse_link_port(std::string_view(cursor).substr(tab + 1));
    if (!port) return std::unexpected(LinkedServerPageFailure::StaleToken);
    after.emplace(std::string_view(cursor).substr(0, tab), *port);
  }
  std::optional<std::string_view> search;
  if (request.search) search = *request.search;
  auto page = list_linked_servers_page(*state.repository, search, after, std::uint64_t{request.page_size} + 1);
  if (!page) return std::unexpected(LinkedServerPageFailure::Unavailable);
  if (request.token && request.token->revision != page->revision) {
    return std::unexpected(LinkedServerPageFailure::StaleToken);
  }
  std::optional<LinkStatusSnapshot> snapshot;
  if (state.status) {
    snapshot = state.status->snapshot();
    if (!snapshot) return std::unexpected(LinkedServerPageFailure::Unavailable);
  }
  LinkedServerAdminPage result;
  if (page->items.size() > request.page_size) {
    page->items.resize(request.page_size);
    const auto& last = page->items.back();
    result.next_cursor = linked_server_cursor_text(last.hostname, last.port);
  }
  for (auto& item : page->items) {
    LinkedServerAdminItem paired{std::move(item), std::nullopt, std::nullopt};
    if (snapshot) {
      auto found = snapshot->live.find(link_endpoint_key(paired.item.hostname, paired.item.port));
      if (found != snapshot->live.end()) {
        paired.live = found->second;
      } else if (auto ended = snapshot->end_reasons.find(ascii_lower(paired.item.hostname));
                 ended != snapshot->end_reasons.end()) {
        paired.end_reason = ended->second;
      }
    }
    result.items.push_back(std::move(paired));
  }
  result.revision = std::move(page->revision);
  result.total = page->total;
  return result;
}

}  // namespace brellix::links
