#include "persistence/consent_store.h"

#include <limits>

#include "persistence/change_observers.h"
#include "support/consent_text.h"
#include "support/unicode.h"

namespace brellix::persistence {

namespace {

void notify_consent(const LoginConsentStore& store, std::string_view nickname) {
  if (store.observer) store.observer(nickname);
  change_observers(store.database)->consent_changed(nickname);
}

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kSecondsPerHour = 3'600;

std::int64_t saturating_add(std::int64_t base, std::int64_t add) {
  if (add > 0 && base > std::numeric_limits<std::int64_t>::max() - add) return std::numeric_limits<std::int64_t>::max();
  return base + add;
}

template <typename T>
PersistenceResult<T> storage_failure(SqliteError error) {
  return std::unexpected(PersistenceError::from(std::move(error)));
}

struct ConsentRow {
  std::optional<std::int64_t> approved_at;
  std::optional<std::int64_t> banned_until;
};

PersistenceResult<std::optional<ConsentRow>> read_consent_row(Connection& connection,
                                                              const std::vector<std::uint8_t>& key) {
  auto statement = connection.prepare("SELECT approved_at, banned_until FROM login_consent WHERE subject_key = ?1");
  if (!statement) return storage_failure<std::optional<ConsentRow>>(std::move(statement.error()));
  if (auto bound = statement->bind_blob(1, key); !bound) return storage_failure<std::optional<ConsentRow>>(bound.error());
  auto row = statement->step();
  if (!row) return storage_failure<std::optional<ConsentRow>>(std::move(row.error()));
  if (!*row) return std::optional<ConsentRow>();
  auto approved = statement->column_optional_int64(0);
  if (!approved) return storage_failure<std::optional<ConsentRow>>(std::move(approved.error()));
  auto banned = statement->column_optional_int64(1);
  if (!banned) return storage_failure<std::optional<ConsentRow>>(std::move(banned.error()));
  return std::optional<ConsentRow>(ConsentRow{*approved, *banned});
}

PersistenceResult<std::optional<std::int64_t>> read_mistyped(Connection& connection,
                                                             const std::vector<std::uint8_t>& key) {
  auto statement = connection.prepare("SELECT mistyped FROM login_consent WHERE subject_key = ?1");
  if (!statement) return storage_failure<std::optional<std::int64_t>>(std::move(statement.error()));
  if (auto bound = statement->bind_blob(1, key); !bound) return storage_failure<std::optional<std::int64_t>>(bound.error());
  auto row = statement->step();
  if (!row) return storage_failure<std::optional<std::int64_t>>(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  auto count = statement->column_int64(0);
  if (!count) return storage_failure<std::optional<std::int64_t>>(std::move(count.error()));
  return std::optional<std::int64_t>(*count);
}

}  // namespace

std::vector<std::uint8_t> consent_subject_key(std::string_view nickname) {
  std::string lowered;
  lowered.reserve(nickname.size());
  std::size_t offset = 0;
  while (offset < nickname.size()) {
    std::size_t at = offset;
    if (auto point = support::next_code_point(nickname, at)) {
      for (char32_t mapped : support::full_lowercase(*point)) support::append_utf8(lowered, mapped);
      offset = at;
    } else {
      // Not UTF-8: the byte is kept as it is, so distinct names stay distinct.
      lowered += nickname[offset++];
    }
  }
  return std::vector<std::uint8_t>(lowered.begin(), lowered.end());
}

PersistenceResult<ConsentState> read_login_consent(const MainDatabase& database,
                                                   const settings::ConsentDocument& consent,
                                                   std::string_view nickname, std::int64_t now) {
  if (!consent.enabled) return ConsentState::Disabled;
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto row = read_consent_row(*connection, consent_subject_key(nickname));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!row->has_value()) return ConsentState::Required;
  const ConsentRow& state = **row;
  if (state.banned_until && now < *state.banned_until) return ConsentState::Banned;
  if (state.approved_at &&
      now < saturating_add(*state.approved_at, static_cast<std::int64_t>(consent.retention_days) * kSecondsPerDay)) {
    return ConsentState::Approved;
  }
  return ConsentState::Required;
}

PersistenceResult<ConsentAttempt> record_consent_attempt(const LoginConsentStore& store,
                                                         const settings::ConsentDocument& consent,
                                                         std::string_view nickname, std::string_view typed,
                                                         std::int64_t now) {
  if (!consent.enabled) return ConsentAttempt::Disabled;
  auto connection = open_main_database(store.database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Immediate: the count is read and written back under one write lock.
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  const auto key = consent_subject_key(nickname);

  const std::string expected = support::normalize_consent_text(consent.accept_phrase.value_or(""));
  if (support::normalize_consent_text(typed) == expected) {
    auto upsert = connection->prepare(
        "INSERT INTO login_consent (subject_key, approved_at, mistyped, banned_until) VALUES (?1, ?2, 0, NULL) "
        "ON CONFLICT(subject_key) DO UPDATE SET approved_at = ?2, mistyped = 0, banned_until = NULL");
    if (!upsert) return storage_failure<ConsentAttempt>(std::move(upsert.error()));
    if (auto bound = upsert->bind_blob(1, key); !bound) return storage_failure<ConsentAttempt>(bound.error());
    if (auto bound = upsert->bind(2, now); !bound) return storage_failure<ConsentAttempt>(bound.error());
    if (auto ran = upsert->run(); !ran) return storage_failure<ConsentAttempt>(std::move(ran.error()));
    upsert->reset();
    if (auto committed = commit_transaction(*transaction); !committed) return std::unexpected(committed.error());
    notify_consent(store, nickname);
    return ConsentAttempt::Accepted;
  }

  auto previous = read_mistyped(*connection, key);
  if (!previous) return std::unexpected(std::move(previous.error()));
  const std::int64_t count = previous->has_value() ? saturating_add(**previous, 1) : 1;
  const bool banned = consent.mistype_ban_enabled && count >= static_cast<std::int64_t>(consent.mistype_ban_attempts);
  auto upsert = connection->prepare(
      "INSERT INTO login_consent (subject_key, approved_at, mistyped, banned_until) VALUES (?1, NULL, ?2, ?3) "
      "ON CONFLICT(subject_key) DO UPDATE SET mistyped = ?2, banned_until = ?3");
  if (!upsert) return storage_failure<ConsentAttempt>(std::move(upsert.error()));
  if (auto bound = upsert->bind_blob(1, key); !bound) return storage_failure<ConsentAttempt>(bound.error());
  if (auto bound = upsert->bind(2, count); !bound) return storage_failure<ConsentAttempt>(bound.error());
  auto bound_ban = banned ? upsert->bind(3, saturating_add(now, static_cast<std::int64_t>(consent.mistype_ban_hours) *
                                                                    kSecondsPerHour))
                          : upsert->bind_null(3);
  if (!bound_ban) return storage_failure<ConsentAttempt>(bound_ban.error());
  if (auto ran = upsert->run(); !ran) return storage_failure<ConsentAttempt>(std::move(ran.error()));
  upsert->reset();
  if (auto committed = commit_transaction(*transaction); !committed) return std::unexpected(committed.error());
  if (!banned) return ConsentAttempt::Mistyped;
  notify_consent(store, nickname);
  return ConsentAttempt::Banned;
}

PersistenceResult<bool> reset_login_consent(const LoginConsentStore& store, std::string_view nickname) {
  auto connection = open_main_database(store.database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto update = connection->prepare(
      "UPDATE login_consent SET approved_at = NULL WHERE subject_key = ?1 AND approved_at IS NOT NULL");
  if (!update) return storage_failure<bool>(std::move(update.error()));
  if (auto bound = update->bind_blob(1, consent_subject_key(nickname)); !bound) return storage_failure<bool>(bound.error());
  auto changed = update->run();
  if (!changed) return storage_failure<bool>(std::move(changed.error()));
  update->reset();
  if (auto committed = commit_transaction(*transaction); !committed) return std::unexpected(committed.error());
  if (*changed == 0) return false;
  notify_consent(store, nickname);
  return true;
}

}  // namespace brellix::persistence
