#include "settings/store/announcement_delivery.h"

#include <limits>

#include "settings/store/sql_helpers.h"

namespace brellix::settings {

namespace {

// a - b, held at the ends of the signed 64-bit range.
std::int64_t saturating_difference(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

persistence::PersistenceResult<std::vector<std::string>> claim_announcement_deliveries(
    const persistence::MainDatabase& database, const std::vector<AnnouncementSubject>& subjects,
    std::uint32_t max_deliveries, std::uint16_t interval_days, std::int64_t now, std::uint64_t revision) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = persistence::Transaction::begin(*connection, persistence::TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(persistence::PersistenceError::of(persistence::PersistenceErrorKind::InvalidSchema));
  }
  auto gate = prepare_bound(
      *connection,
      "SELECT COALESCE(json_extract(json_value, '$.announcementEnabled'), 0) = 1 AND "
      "COALESCE(json_extract(json_value, '$.announcementBody'), '') <> '' AND "
      "COALESCE(json_extract(json_value, '$.announcementRevision'), 1) = ?1 "
      "FROM app_settings WHERE section = 'open_nap_runtime'",
      {static_cast<std::int64_t>(revision)});
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto gate_row = step_row(*gate);
  if (!gate_row) return std::unexpected(std::move(gate_row.error()));
  if (!*gate_row) {
    persistence::SqliteError no_row;
    no_row.kind = persistence::SqliteErrorKind::NoRow;
    return std::unexpected(persistence::PersistenceError::from(std::move(no_row)));
  }
  auto open = persistence::lift(gate->column_truth(0));
  if (!open) return std::unexpected(std::move(open.error()));
  std::vector<std::string> granted;
  if (*open) {
    const std::int64_t interval = std::int64_t{interval_days} * 86400;
    auto read = persistence::lift(
        connection->prepare("SELECT sent_count, last_sent_at FROM announcement_delivery WHERE subject_key = ?1"));
    if (!read) return std::unexpected(std::move(read.error()));
    auto record = persistence::lift(connection->prepare(
        "INSERT INTO announcement_delivery (subject_key, sent_count, last_sent_at) VALUES (?1, 1, ?2) "
        "ON CONFLICT(subject_key) DO UPDATE SET sent_count = sent_count + 1, last_sent_at = excluded.last_sent_at"));
    if (!record) return std::unexpected(std::move(record.error()));
    for (const auto& subject : subjects) {
      read->reset();
      if (auto ok = persistence::lift(read->bind_blob(1, subject.key)); !ok) return std::unexpected(ok.error());
      auto row = step_row(*read);
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row) {
        auto count = persistence::lift(read->column_int64(0));
        auto last = persistence::lift(read->column_int64(1));
        if (!count) return std::unexpected(std::move(count.error()));
        if (!last) return std::unexpected(std::move(last.error()));
        if (*count >= static_cast<std::int64_t>(max_deliveries)) continue;
        if (saturating_difference(now, *last) < interval) continue;
      }
      read->reset();
      record->reset();
      if (auto ok = persistence::lift(record->bind_blob(1, subject.key)); !ok) return std::unexpected(ok.error());
      if (auto ok = persistence::lift(record->bind(2, now)); !ok) return std::unexpected(ok.error());
      if (auto ok = persistence::lift(record->run()); !ok) return std::unexpected(ok.error());
      granted.push_back(subject.name);
    }
  }
  if (auto ok = persistence::commit_transaction(*transaction); !ok) return std::unexpected(ok.error());
  return granted;
}

}  // namespace brellix::settings
