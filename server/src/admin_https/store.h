// The stored state of the administration certificate (section
// `admin_https`): reading with the older single-host keys moved into
// `hosts`, writing merged over what is stored (keys this version does not
// know survive), the host entries, the schedule of the next check, and the
// sealed chains and keys.
// Blocking (database, cipher); the lifecycle serialises every
// read-modify-write through its store lock. Pure helpers are marked.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/accounts/application_secret.h"
#include "persistence/main_database.h"
#include "settings/admin_certificate_records.h"

namespace brellix::admin_https {

inline constexpr std::string_view kAdminHttpsSection = "admin_https";
inline constexpr std::string_view kAdminHttpsUpdatedBy = "admin-https";

enum class AdminHttpsStoreError : std::uint8_t { Database, NotJson, Unreadable, Secret };

template <class T>
using StoreResult = std::expected<T, AdminHttpsStoreError>;

// The default document without a row. A document that parses but does not
// read prints "BRELLIX_ADMIN_HTTPS_UNREADABLE error=...".
StoreResult<settings::Stored> load_admin_https_state(const persistence::MainDatabase& database);
// The stored text, none without a row.
StoreResult<std::optional<std::string>> read_admin_https_value(const persistence::MainDatabase& database);
// One load-modify-save on one connection: `change` applied to the loaded
// document, which is then saved; the saved document. The caller holds the
// store lock.
StoreResult<settings::Stored> update_admin_https_state(const persistence::MainDatabase& database,
                                                       const std::function<void(settings::Stored&)>& change);

// Pure: the older `certificate` and `remote` moved into their host entries
// (dropped when the entry already has one); both none afterwards.
void migrate_older_keys(settings::Stored& state);
// Pure: the eight keys, absent values as null, over `stored` when it is an
// object. Compact text.
std::string write_admin_https_text(const std::optional<std::string>& stored, const settings::Stored& state);

// Pure: the entry of exactly that name, or a new one appended.
settings::StoredHost& host_entry(settings::Stored& state, std::string_view host);
// Pure: none while switched off; 0 before the first check; else by the last
// word (a day for the hard failures, an hour for rate limits and an
// unreachable service, a minute while a host is pending or failed, a day
// otherwise), saturating.
std::optional<std::int64_t> next_check_at(const settings::Stored& state);

// Secrets are sealed with the application cipher, read once for the several
// secrets of one operation; an opened text must be UTF-8.
StoreResult<persistence::ApplicationCipher> admin_https_cipher(const persistence::MainDatabase& database);
StoreResult<std::string> seal_admin_https_secret(const persistence::ApplicationCipher& cipher, std::string_view text);
StoreResult<std::string> open_admin_https_secret(const persistence::ApplicationCipher& cipher, std::string_view sealed);

}  // namespace brellix::admin_https
