// Announcement delivery counts: which recipients get the configured
// announcement now, judged and recorded in one "BEGIN IMMEDIATE" transaction
// against `announcement_delivery` (per recipient: how often the current
// announcement was sent and when last). The gate (enabled, a body, the
// caller's revision still stored) is read from the stored runtime document in
// the same transaction. Blocking: run on the blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "persistence/main_database.h"

namespace brellix::settings {

struct AnnouncementSubject {
  std::vector<std::uint8_t> key;  // the caller's key for one recipient
  std::string name;
};

// The names granted now, in input order; each grant is recorded before the
// call returns. A revision above the database range is InvalidSchema.
persistence::PersistenceResult<std::vector<std::string>> claim_announcement_deliveries(
    const persistence::MainDatabase& database, const std::vector<AnnouncementSubject>& subjects,
    std::uint32_t max_deliveries, std::uint16_t interval_days, std::int64_t now, std::uint64_t revision);

}  // namespace brellix::settings
