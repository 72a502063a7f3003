// The ban store over `ban_entries` (the ban as the administration shows it)
// and `ban_link_sync` (who banned, when, until when, how often it was hit):
// adding, changing and removing bans by mask, the ban that stops a login,
// listings for commands, links and the paged administration list, hit
// counts and the purge of expired bans. Masks become keys by parse_ban_mask.
// Synchronous; each operation opens its own connection: call them on the
// blocking pool. find_active_ban_in_snapshot touches no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/accounts/list_rows.h"
#include "persistence/main_database.h"
#include "persistence/row_readers.h"

namespace brellix::persistence {

struct NewBan {
  Blob id;
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
  std::string banned_at_utc;
  std::optional<std::string> expires_at_utc;
  std::int64_t banned_at = 0;
  std::optional<std::int64_t> expires_at;
  std::string reason;
  std::string admin;
};

// One joined row; "*" for a missing side, "" for a missing admin, 0 for a
// missing time.
using BanEntry = LinkedBanRow;

struct LinkedBanRecord {
  std::string admin;
  std::string using_value;
  std::string reason;
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
  std::int64_t banned_at = 0;
  std::int64_t expires_at = 0;  // 0: never
  std::int64_t last_attempt = 0;
  std::int64_t tries = 0;
  bool operator==(const LinkedBanRecord&) const = default;
};

struct BanExpiryUpdate {
  BanEntry ban;  // with the new expiry and reason
  bool expiry_changed = false;
  bool reason_changed = false;
};

struct BanPage {
  std::vector<BanListItem> items;  // up to limit + 1
  std::int64_t total = 0;
  std::string revision;  // "bans:N"
};

// InvalidAccountInput (control character in admin, no side, both keys "*",
// a negative time), BanAlreadyExists for a ban with the same keys.
PersistenceResult<void> add_ban(const MainDatabase& database, const NewBan& ban);
PersistenceResult<std::vector<BanEntry>> remove_ban_by_mask(const MainDatabase& database, std::string_view mask);
// None when no ban has the keys or nothing would change.
PersistenceResult<std::optional<BanExpiryUpdate>> update_ban_expiry(const MainDatabase& database, std::string_view mask,
                                                                    std::uint64_t new_expiry,
                                                                    std::optional<std::string_view> new_reason);
PersistenceResult<std::optional<BanEntry>> find_ban_by_mask(const MainDatabase& database, std::string_view mask);
PersistenceResult<std::vector<BanEntry>> list_unexpired_bans(const MainDatabase& database, std::uint64_t now);
// InvalidSchema when more than `maximum` bans are unexpired.
PersistenceResult<std::vector<LinkedBanRecord>> list_link_ban_snapshot(const MainDatabase& database,
                                                                       std::uint16_t maximum, std::uint64_t now);
PersistenceResult<BanPage> search_bans_page(const MainDatabase& database, std::optional<std::string_view> cursor,
                                            std::uint16_t limit, std::optional<std::string_view> name_filter,
                                            std::uint64_t now);
// Storage for an unknown ban id.
PersistenceResult<void> record_ban_attempt(const MainDatabase& database, std::span<const std::uint8_t> ban_id,
                                           std::string_view username, std::string_view address, std::uint64_t now);
PersistenceResult<std::vector<BanEntry>> purge_expired_bans(const MainDatabase& database, std::uint64_t now);
// The first ban in rowid order that is not expired and whose address or
// name matches. A ban expiring exactly at `now` still applies.
PersistenceResult<std::optional<BanEntry>> find_active_ban(const MainDatabase& database, std::string_view username,
                                                           std::string_view address, std::uint64_t now);
std::optional<LinkedBanRecord> find_active_ban_in_snapshot(const std::vector<LinkedBanRecord>& snapshot,
                                                           std::string_view username, std::string_view address,
                                                           std::uint64_t now);

}  // namespace brellix::persistence
