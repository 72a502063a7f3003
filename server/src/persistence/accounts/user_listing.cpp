#include "persistence/accounts/user_listing.h"

#include <charconv>
#include <chrono>

#include "observability/online_rate.h"
#include "persistence/accounts/ban_masks.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/statement_helpers.h"
#include "persistence/ip_text.h"
#include "persistence/maintenance.h"

namespace brellix::persistence {

using detail::fail;
using detail::prepare_bound;

namespace {

constexpr std::string_view kRateExpression =
    "brellix_online_rate(user_online_rates.online_rate, user_online_rates.rate_online, "
    "user_online_rates.rate_updated_at)";

constexpr std::string_view kAddressExpression =
    "CASE WHEN user_link_sync.last_ipv4 != 0 THEN printf('%d.%d.%d.%d', user_link_sync.last_ipv4 & 255, "
    "(user_link_sync.last_ipv4 >> 8) & 255, (user_link_sync.last_ipv4 >> 16) & 255, (user_link_sync.last_ipv4 >> 24) "
    "& 255) || CASE WHEN trim(COALESCE(user_link_sync.last_ipv6, '')) != '' THEN ' / ' || user_link_sync.last_ipv6 "
    "ELSE '' END ELSE CASE WHEN trim(COALESCE(user_link_sync.last_ipv6, '')) != '' THEN user_link_sync.last_ipv6 END "
    "END";

std::optional<std::string_view> sort_expression(std::string_view key) {
  if (key == "username") return "username_key";
  if (key == "level") return "level";
  if (key == "points") return "point_accounts.balance";
  if (key == "uploads") return "user_link_sync.uploads";
  if (key == "downloads") return "user_link_sync.downloads";
  if (key == "visit") return "NULLIF(user_link_sync.last_seen, 0)";
  if (key == "rate") return kRateExpression;
  if (key == "ip") return kAddressExpression;
  return std::nullopt;
}

// "+12", "-3", "7"; nothing else.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::int64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace

PersistenceResult<RegisteredUserPage> list_registered_users_page(const MainDatabase& database,
                                                                 const RegisteredUsersPageRequest& request) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = *connection;
  const double days = observability::read_online_rate_time_constant_days(c);
  if (auto ok = observability::register_online_rate_function(c, unix_now(), days); !ok) {
    return std::unexpected(PersistenceError::from(std::move(ok.error())));
  }
  auto transaction = Transaction::begin(c, TransactionMode::Deferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  const std::string pattern = ban_glob_pattern(request.search);
  auto count = prepare_bound(c,
                             "SELECT COUNT(*) FROM users JOIN registration_presence ON registration_presence.user_id "
                             "= users.id WHERE registration_presence.present = 1 AND username_key GLOB ?1",
                             pattern);
  if (!count) return std::unexpected(std::move(count.error()));
  if (auto row = detail::step_first_row(*count); !row) return std::unexpected(std::move(row.error()));
  auto total = lift(count->column_int64(0));
  if (!total) return std::unexpected(std::move(total.error()));
  if (*total < 0) return fail(PersistenceErrorKind::InvalidSchema);
  auto revision = read_admin_read_revision(c, "users");
  if (!revision) return std::unexpected(std::move(revision.error()));

  std::string order;
  std::string cursor_key;
  std::string cursor_id;
  bool sorted = false;
  std::int64_t offset = 0;
  if (!request.sort) {
    auto split = split_page_cursor(request.cursor);
    if (!split) return std::unexpected(split.error());
    cursor_key = std::move(split->key);
    cursor_id = std::move(split->id_text);
    order = "username_key, hex(users.id)";
  } else {
    if (request.cursor) {
      auto parsed = parse_signed_decimal(*request.cursor);
      if (!parsed) return fail(PersistenceErrorKind::InvalidSchema);
      offset = *parsed;
    }
    auto expression = sort_expression(request.sort->sort_key);
    if (!expression) return fail(PersistenceErrorKind::InvalidSchema);
    order = std::string(*expression) + (request.sort->descending ? " DESC" : " ASC") + ", username_key, hex(users.id)";
    sorted = true;
  }
  const std::string sql =
      "SELECT username_key, hex(users.id), users.id, username, level, point_accounts.balance, EXISTS(SELECT 1 FROM "
      "friend_accounts WHERE friend_accounts.account_id = users.id), user_link_sync.last_ipv6, "
      "user_link_sync.last_seen, user_link_sync.last_ipv4, user_link_sync.state_bits, user_link_sync.downloads, "
      "user_link_sync.uploads, user_link_sync.credential_encoding, user_link_sync.password_ciphertext, " +
      std::string(kRateExpression) +
      " FROM users JOIN registration_presence ON registration_presence.user_id = users.id LEFT JOIN point_accounts "
      "ON point_accounts.user_id = users.id LEFT JOIN user_link_sync ON user_link_sync.user_id = users.id LEFT JOIN "
      "user_online_rates ON user_online_rates.user_id = users.id\n"
      "                 WHERE registration_presence.present = 1\n"
      "                   AND username_key GLOB ?1\n"
      "                   AND (?5 OR username_key > ?2 OR (username_key = ?2 AND hex(users.id) > ?3))\n"
      "                 ORDER BY " +
      order + " LIMIT ?4 OFFSET ?6";
  auto statement = prepare_bound(c, sql, pattern, cursor_key, cursor_id,
                                 static_cast<std::int64_t>(request.page_size) + 1, sorted, offset);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = read_admin_user_list_rows(*statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  statement = Statement{};
  if (auto ok = commit_transaction(*transaction); !ok) return std::unexpected(std::move(ok.error()));

  UserRowContext context;
  context.encoded_empty_password = slavanap_encode_password("");
  context.key_order = !sorted;
  context.offset = offset;
  std::optional<ApplicationCipher> cipher;
  if (rows_need_cipher(*rows)) {
    auto obtained = get_application_cipher(database);
    if (!obtained) return std::unexpected(obtained.error());
    cipher.emplace(*obtained);
    context.cipher = &*cipher;
  }
  std::vector<RegisteredUserItem> items;
  items.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    context.row_index = static_cast<std::int64_t>(i);
    auto item = registered_user_item_from_row((*rows)[i], context);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return build_registered_user_page(std::move(items), *revision, *total);
}

PersistenceResult<std::optional<std::string>> registered_username_by_id(const MainDatabase& database,
                                                                        AccountId user_id) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = prepare_bound(*connection,
                                 "SELECT users.username FROM users JOIN registration_presence ON "
                                 "registration_presence.user_id = users.id WHERE users.id = ?1 AND "
                                 "registration_presence.present = 1",
                                 user_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto names = read_username_rows(*statement);
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->empty()) return std::nullopt;
  return std::move(names->front());
}

PersistenceResult<std::vector<std::pair<std::string, std::int64_t>>> list_registered_names_and_levels(
    const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = prepare_bound(*connection,
                                 "SELECT username, level FROM users\n"
                                 "               JOIN registration_presence ON registration_presence.user_id = "
                                 "users.id\n"
                                 "              WHERE registration_presence.present = 1\n"
                                 "              ORDER BY username_key");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = read_user_level_rows(*statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::pair<std::string, std::int64_t>> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    if (row.level < 0 || row.level > 5) return fail(PersistenceErrorKind::InvalidStoredAccount);
    out.emplace_back(std::move(row.username), row.level);
  }
  return out;
}

PersistenceResult<std::int64_t> count_registered_users_below_console(const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = prepare_bound(*connection,
                                 "SELECT COUNT(*) FROM users JOIN registration_presence ON "
                                 "registration_presence.user_id = users.id WHERE registration_presence.present = 1 "
                                 "AND users.level < ?1",
                                 std::int64_t{5});
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto row = detail::step_first_row(*statement); !row) return std::unexpected(std::move(row.error()));
  auto count = lift(statement->column_int64(0));
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count < 0) return fail(PersistenceErrorKind::InvalidStoredAccount);
  return *count;
}

PersistenceResult<std::vector<std::string>> list_ipv6_shaped_usernames(const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = prepare_bound(*connection,
                                 "SELECT users.username FROM users JOIN registration_presence ON "
                                 "registration_presence.user_id = users.id WHERE registration_presence.present = 1 "
                                 "AND users.username LIKE '%:%'");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto names = read_username_rows(*statement);
  if (!names) return std::unexpected(std::move(names.error()));
  std::erase_if(*names, [](const std::string& name) { return !canonical_ip_text(name).has_value(); });
  return std::move(*names);
}

}  // namespace brellix::persistence
