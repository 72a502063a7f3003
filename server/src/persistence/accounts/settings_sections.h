// Two small settings sections of `app_settings`: the operator notice switch
// (`operator_notices`, one flag that is on unless switched off) and the log
// output settings (`log_output`: what the live operation log shows, hidden
// notice categories and the diagnostic log expiry), read and written under
// their revisions.
// Synchronous; each opens its own connection unless given one: call them on
// the blocking pool. The runtime values are safe to share between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "persistence/main_database.h"

namespace brellix::persistence {

// --- Operator notices ---------------------------------------------------

struct OperatorNoticeSettings {
  std::shared_ptr<std::atomic<bool>> wallop_server_bans = std::make_shared<std::atomic<bool>>(true);
};

// Never fails: a failure is logged and reads as on; a missing row is silent.
OperatorNoticeSettings read_operator_notice_settings(const MainDatabase& database);
// Written by the save of the logging settings, inside its transaction
// (settings/store, save_settings_snapshot_with_operator_notices).

// --- Log output -----------------------------------------------------------

enum class DiagnosticLogSpan : std::uint8_t { OneHour, SixHours, OneDay, Unrecognised };

struct DiagnosticExpiry {
  std::int64_t expires_at = 0;
  DiagnosticLogSpan span = DiagnosticLogSpan::Unrecognised;
  bool operator==(const DiagnosticExpiry&) const = default;
};

struct LogOutputSettings {
  std::int64_t revision = 0;
  bool login_logout = true;
  bool search_requests = true;
  bool browse = true;
  bool file_transfers = true;
  std::set<std::string> hidden_notice_modes;
  std::optional<DiagnosticExpiry> diagnostic_expiry;
  bool operator==(const LogOutputSettings&) const = default;
};

enum class LogOutputSettingsErrorKind : std::uint8_t {
  NotInitialized,
  InvalidDocument,
  RevisionConflict,
  InvalidRevision,
  InvalidUpdater,
  Storage,
  Sqlite,
  Json,
};
struct LogOutputSettingsError {
  LogOutputSettingsErrorKind kind = LogOutputSettingsErrorKind::Sqlite;
  PersistenceError persistence;  // Storage and Sqlite
  std::string detail;            // Json
};
std::string describe(const LogOutputSettingsError& error);
template <typename T>
using LogOutputResult = std::expected<T, LogOutputSettingsError>;

// The operator-notice categories that may be hidden, by user-mode name.
const std::set<std::string_view>& hideable_notice_modes();

LogOutputResult<LogOutputSettings> read_log_output_settings(const MainDatabase& database);
// Compare-and-set on the revision the caller read; once committed, the
// diagnostic log follows the written span (diagnostic_log_switch_of).
LogOutputResult<LogOutputSettings> write_log_output_settings(const MainDatabase& database, std::int64_t revision,
                                                             const LogOutputSettings& settings,
                                                             std::string_view updated_by);
// The stored document as compact JSON, keys in their fixed order.
std::string build_stored_log_output_settings(const LogOutputSettings& settings);

// The diagnostic-log switch the settings stand for: the expiry in Unix
// seconds while a span ("1h", "6h", "24h") is stored with it, else 0 (off).
// A successful write_log_output_settings sets the process-wide switch to it.
std::uint64_t diagnostic_log_switch_of(const LogOutputSettings& settings);

// The switch the stored settings give, for the diagnostic log's start; a
// failed read writes "BRELLIX_DIAGNOSTIC_LOG_DEGRADED stage=load-settings
// error=" with the error's text and answers 0.
std::uint64_t load_diagnostic_log_switch(const MainDatabase& database);

}  // namespace brellix::persistence
