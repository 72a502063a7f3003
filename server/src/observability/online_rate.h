// Online rates: per registered user, an exponentially weighted share of
// time spent online, kept in `user_online_rates` and updated at each login
// and logout. Producers put changes into a bounded queue without waiting;
// the recorder stores them one at a time, in order.
// The functions run on the caller's thread (database work: the blocking
// pool or the recorder's own thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "persistence/main_database.h"

namespace brellix::observability {

inline constexpr double kDefaultOnlineRateDays = 7;

struct OnlineRateChange {
  std::array<std::uint8_t, 16> user_id{};
  bool online = false;
  std::int64_t at = 0;  // Unix seconds
};

// Twice the maximum number of sessions, 1 when that is 0.
std::size_t online_rate_queue_capacity(std::uint64_t max_sessions);

// The rate at `now` of a row (rate, online, updated_at): with
// w = exp(-(now - updated_at) / (days * 86400)), (1 - w) * [online] + rate * w,
// clamped to 0..1; the stored rate when now is not after updated_at.
double online_rate_at(double rate, bool online, std::int64_t updated_at, std::int64_t now, double days);

// "timeConstantDays" of the settings section "user_online_rate"; 7 when the
// section or key is missing or the value null, and 7 with the line
// "BRELLIX_ONLINE_RATE_SETTINGS_DEGRADED error_id=invalid-document" when the
// record does not read (an object with each key once, or an array of the one
// value; the value an unsigned 32-bit integer or null) or the value is 0.
double read_online_rate_time_constant_days(persistence::Connection& connection);
inline double read_online_rate_time_constant(persistence::Connection& connection) {
  return read_online_rate_time_constant_days(connection);
}

// Registers on `connection` the deterministic SQL function
// brellix_online_rate(online_rate, rate_online, rate_updated_at): the
// online_rate_at of that row at `now` with `days`, NULL when an argument is
// NULL. For the statements that list users with their rates.
persistence::SqliteResult<void> register_online_rate_function(persistence::Connection& connection, std::int64_t now,
                                                              double days);

// Records one presence change in one BEGIN IMMEDIATE transaction on a
// connection of its own; the error is a display text.
std::expected<void, std::string> record_online_transition(const persistence::MainDatabase& database,
                                                          const OnlineRateChange& change, double days);

// At start: every row still marked online is marked offline, rate and time
// kept, so that downtime is not counted as online.
persistence::PersistenceResult<void> close_out_online_rates(const persistence::MainDatabase& database);

// "DELETE FROM user_online_rates WHERE user_id = ?1", on the caller's
// connection and in its transaction; a missing row is no error.
persistence::PersistenceResult<void> delete_user_online_rate(persistence::Connection& connection,
                                                             std::span<const std::uint8_t> user_id);

}  // namespace brellix::observability
