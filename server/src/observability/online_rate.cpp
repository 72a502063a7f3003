#include "observability/online_rate.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "observability/event_line.h"
#include "settings/json_text.h"

namespace brellix::observability {

std::size_t online_rate_queue_capacity(std::uint64_t max_sessions) {
  if (max_sessions == 0) return 1;
  return max_sessions > SIZE_MAX / 2 ? SIZE_MAX : static_cast<std::size_t>(max_sessions * 2);
}

double online_rate_at(double rate, bool online, std::int64_t updated_at, std::int64_t now, double days) {
  if (now <= updated_at || !(days > 0)) return std::clamp(rate, 0.0, 1.0);
  const double w = std::exp(-static_cast<double>(now - updated_at) / (days * 86'400.0));
  const double value = (1 - w) * (online ? 1.0 : 0.0) + rate * w;
  if (!std::isfinite(value)) return 0;
  return std::clamp(value, 0.0, 1.0);
}

namespace {

struct OnlineRateClock {
  std::int64_t now;
  double days;
};

void online_rate_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(context);
  }
  const auto* clock = static_cast<const OnlineRateClock*>(sqlite3_user_data(context));
  sqlite3_result_double(context, online_rate_at(sqlite3_value_double(argv[0]), sqlite3_value_int64(argv[1]) == 1,
                                                sqlite3_value_int64(argv[2]), clock->now, clock->days));
}

}  // namespace

persistence::SqliteResult<void> register_online_rate_function(persistence::Connection& connection, std::int64_t now,
                                                              double days) {
  auto* clock = new OnlineRateClock{now, days};
  // SQLite owns `clock` from here, also when the registration fails.
  const int rc = sqlite3_create_function_v2(
      connection.native_handle(), "brellix_online_rate", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, clock,
      online_rate_function, nullptr, nullptr, [](void* p) { delete static_cast<OnlineRateClock*>(p); });
  if (rc != SQLITE_OK) {
    return std::unexpected(persistence::SqliteError{persistence::SqliteErrorKind::Sqlite, rc,
                                                    sqlite3_errmsg(connection.native_handle())});
  }
  return {};
}

namespace {

// "timeConstantDays" of the stored record: an object whose other members
// are skipped (each key once), or an array of exactly that one value; the
// value an unsigned 32-bit integer or null. nullopt when not given.
settings::DocumentResult<std::optional<std::uint32_t>> read_online_rate_document(std::string_view text) {
  using settings::TextReader;
  using Days = std::optional<std::uint32_t>;
  const auto read_days = [](TextReader& reader) -> settings::DocumentResult<Days> {
    const int next = reader.peek_token();
    if (next == 'n') {
      if (auto ok = reader.read_null(); !ok) return std::unexpected(ok.error());
      return Days{};
    }
    if (next != '-' && (next < '0' || next > '9')) return std::unexpected(reader.invalid_type_next("u32"));
    auto number = reader.read_number();
    if (!number) return std::unexpected(number.error());
    if (number->kind != settings::JsonNumber::Kind::Unsigned ||
        number->unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(reader.error_at_last("invalid value: " + settings::describe_number(*number) +
                                                  ", expected u32"));
    }
    return Days{static_cast<std::uint32_t>(number->unsigned_value)};
  };
  return settings::read_whole_text<Days>(text, [&](TextReader& reader) -> settings::DocumentResult<Days> {
    Days days;
    const int next = reader.peek_token();
    if (next == '{') {
      if (auto ok = reader.enter_container(); !ok) return std::unexpected(ok.error());
      std::vector<std::string> seen;
      for (bool first = true;; first = false) {
        bool has_member = false;
        std::string key;
        if (auto ok = reader.next_member(first, has_member, key); !ok) return std::unexpected(ok.error());
        if (!has_member) break;
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
          return std::unexpected(reader.error_at_last("duplicate field `" + key + "`"));
        }
        seen.push_back(key);
        if (auto ok = reader.read_colon(); !ok) return std::unexpected(ok.error());
        if (key == "timeConstantDays") {
          auto value = read_days(reader);
          if (!value) return std::unexpected(value.error());
          days = *value;
        } else if (auto ok = reader.skip_value(); !ok) {
          return std::unexpected(ok.error());
        }
      }
      reader.leave_container();
      return days;
    }
    if (next == '[') {
      if (auto ok = reader.enter_container(); !ok) return std::unexpected(ok.error());
      bool has_element = false;
      if (auto ok = reader.next_element(true, has_element); !ok) return std::unexpected(ok.error());
      if (!has_element) {
        return std::unexpected(
            reader.error_at_last("invalid length 0, expected struct StoredOnlineRate with 1 element"));
      }
      auto value = read_days(reader);
      if (!value) return std::unexpected(value.error());
      if (auto ok = reader.end_fixed_list(); !ok) return std::unexpected(ok.error());
      reader.leave_container();
      return *value;
    }
    return std::unexpected(reader.invalid_type_next("struct StoredOnlineRate"));
  });
}

}  // namespace

double read_online_rate_time_constant_days(persistence::Connection& connection) {
  auto text = persistence::query_optional_text(
      connection, "SELECT json_value FROM app_settings WHERE section = 'user_online_rate'");
  if (!text || !*text) return kDefaultOnlineRateDays;  // no row
  auto days = read_online_rate_document(**text);
  if (!days || (*days && **days == 0)) {
    write_event_line("BRELLIX_ONLINE_RATE_SETTINGS_DEGRADED error_id=invalid-document");
    return kDefaultOnlineRateDays;
  }
  return *days ? static_cast<double>(**days) : kDefaultOnlineRateDays;
}

std::expected<void, std::string> record_online_transition(const persistence::MainDatabase& database,
                                                          const OnlineRateChange& change, double days) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(persistence::persistence_error_detail(connection.error()));
  auto transaction = persistence::Transaction::begin(*connection, persistence::TransactionMode::Immediate);
  if (!transaction) return std::unexpected(persistence::persistence_error_detail(transaction.error()));
  auto fail = [](const persistence::SqliteError& error) {
    return std::unexpected(persistence::persistence_error_detail(persistence::PersistenceError::from(error)));
  };
  double rate = 0;
  bool online = false;
  std::int64_t updated = change.at;
  {
    auto select = connection->prepare(
        "SELECT online_rate, rate_online, rate_updated_at FROM user_online_rates WHERE user_id = ?1");
    if (!select) return fail(select.error());
    if (auto b = select->bind_blob(1, change.user_id); !b) return fail(b.error());
    auto row = select->step();
    if (!row) return fail(row.error());
    if (*row) {
      auto r = select->column_real(0);
      auto o = select->column_int64(1);
      auto u = select->column_int64(2);
      if (!r || !o || !u) return std::unexpected(std::string("stored online rate is unreadable"));
      rate = *r;
      online = *o == 1;
      updated = *u;
    }
  }
  const double next = online_rate_at(rate, online, updated, change.at, days);
  auto upsert = connection->prepare(
      "INSERT INTO user_online_rates (user_id, online_rate, rate_online, rate_updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(user_id) DO UPDATE SET online_rate = excluded.online_rate, rate_online = excluded.rate_online, "
      "rate_updated_at = excluded.rate_updated_at");
  if (!upsert) return fail(upsert.error());
  if (auto b = upsert->bind_blob(1, change.user_id); !b) return fail(b.error());
  if (auto b = upsert->bind(2, next); !b) return fail(b.error());
  if (auto b = upsert->bind(3, std::int64_t{change.online ? 1 : 0}); !b) return fail(b.error());
  if (auto b = upsert->bind(4, std::max<std::int64_t>(change.at, 0)); !b) return fail(b.error());
  if (auto ran = upsert->run(); !ran) return fail(ran.error());
  if (auto committed = persistence::commit_transaction(*transaction); !committed) {
    return std::unexpected(persistence::persistence_error_detail(committed.error()));
  }
  return {};
}

persistence::PersistenceResult<void> close_out_online_rates(const persistence::MainDatabase& database) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto ran = connection->execute("UPDATE user_online_rates SET rate_online = 0 WHERE rate_online = 1");
  if (!ran) return std::unexpected(persistence::PersistenceError::from(std::move(ran.error())));
  return {};
}

persistence::PersistenceResult<void> delete_user_online_rate(persistence::Connection& connection,
                                                             std::span<const std::uint8_t> user_id) {
  auto statement = connection.prepare("DELETE FROM user_online_rates WHERE user_id = ?1");
  if (!statement) return std::unexpected(persistence::PersistenceError::from(std::move(statement.error())));
  if (auto b = statement->bind_blob(1, user_id); !b) {
    return std::unexpected(persistence::PersistenceError::from(std::move(b.error())));
  }
  if (auto ran = statement->run(); !ran) {
    return std::unexpected(persistence::PersistenceError::from(std::move(ran.error())));
  }
  return {};
}

}  // namespace brellix::observability
