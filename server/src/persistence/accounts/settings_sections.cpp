#include "persistence/accounts/settings_sections.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "observability/diagnostic_log.h"
#include "observability/event_line.h"
#include "persistence/accounts/registration.h"
#include "persistence/accounts/statement_helpers.h"
#include "settings/client_block.h"

namespace brellix::persistence {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses a JSON text, refusing a key repeated within one object and any text
// after the value.
std::optional<Json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  Json::parser_callback_t callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default:
        break;
    }
    return true;
  };
  Json value = Json::parse(text, callback, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

// The section's text; nullopt for no row or a NULL value.
PersistenceResult<std::optional<std::string>> read_section_text(Connection& c, std::string_view section) {
  auto statement = detail::prepare_bound(c, "SELECT json_value FROM app_settings WHERE section = ?1", section);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = detail::step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  return lift(statement->column_optional_text(0));
}

constexpr std::string_view kOperatorNotices = "operator_notices";
constexpr std::string_view kLogOutput = "log_output";

std::unexpected<LogOutputSettingsError> log_error(LogOutputSettingsErrorKind kind) {
  LogOutputSettingsError e;
  e.kind = kind;
  return std::unexpected(std::move(e));
}

std::unexpected<LogOutputSettingsError> log_sqlite(PersistenceError error) {
  LogOutputSettingsError e;
  e.kind = LogOutputSettingsErrorKind::Sqlite;
  e.persistence = std::move(error);
  return std::unexpected(std::move(e));
}

std::string_view span_word(DiagnosticLogSpan span) {
  switch (span) {
    case DiagnosticLogSpan::OneHour:
      return "1h";
    case DiagnosticLogSpan::SixHours:
      return "6h";
    case DiagnosticLogSpan::OneDay:
      return "24h";
    case DiagnosticLogSpan::Unrecognised:
      break;
  }
  return "";
}

DiagnosticLogSpan span_of(const Json& value) {
  if (!value.is_string()) return DiagnosticLogSpan::Unrecognised;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "1h") return DiagnosticLogSpan::OneHour;
  if (text == "6h") return DiagnosticLogSpan::SixHours;
  if (text == "24h") return DiagnosticLogSpan::OneDay;
  return DiagnosticLogSpan::Unrecognised;
}

constexpr std::array<std::string_view, 8> kLogOutputKeys = {
    "loginLogout",  "searchRequests",    "fileTransfers",          "browse",
    "adminActions", "hiddenNoticeModes", "diagnosticLogExpiresAt", "diagnosticLogSpan"};

// The eight values in table order, absent ones as null; nullopt when the
// document breaks a rule.
std::optional<std::array<Json, 8>> document_values(const Json& document) {
  std::array<Json, 8> values;
  if (document.is_object()) {
    for (const auto& [key, value] : document.items()) {
      const auto found = std::find(kLogOutputKeys.begin(), kLogOutputKeys.end(), key);
      if (found == kLogOutputKeys.end()) return std::nullopt;
      values[static_cast<std::size_t>(found - kLogOutputKeys.begin())] = value;
    }
  } else if (document.is_array()) {
    if (document.size() > values.size()) return std::nullopt;
    for (std::size_t i = 0; i < document.size(); ++i) values[i] = document[i];
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!values[i].is_boolean()) return std::nullopt;
  }
  for (std::size_t i = 3; i < 5; ++i) {
    if (!values[i].is_null() && !values[i].is_boolean()) return std::nullopt;
  }
  if (!values[5].is_null()) {
    if (!values[5].is_array()) return std::nullopt;
    for (const auto& mode : values[5]) {
      if (!mode.is_string()) return std::nullopt;
    }
  }
  if (!values[6].is_null() && !values[6].is_number_integer()) return std::nullopt;
  if (values[6].is_number_unsigned() && values[6].get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  if (!values[7].is_null() && !values[7].is_string()) return std::nullopt;
  return values;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// --- Operator notices ---------------------------------------------------

OperatorNoticeSettings read_operator_notice_settings(const MainDatabase& database) {
  OperatorNoticeSettings settings;
  const auto degraded = [](std::string_view text) {
    observability::write_event_line("BRELLIX_OPERATOR_NOTICE_SETTINGS_DEGRADED error={}", text);
  };
  auto connection = open_main_database(database);
  if (!connection) {
    degraded(describe(connection.error()));
    return settings;
  }
  auto text = read_section_text(*connection, kOperatorNotices);
  if (!text) {
    degraded(describe(text.error()));
    return settings;
  }
  if (!text->has_value()) return settings;
  auto document = settings::read_operator_notice_settings_document(**text);
  if (!document) {
    degraded("operator notice settings document is invalid");
    return settings;
  }
  settings.wallop_server_bans->store(document->wallop_server_bans);
  return settings;
}

// --- Log output -----------------------------------------------------------

std::string describe(const LogOutputSettingsError& error) {
  switch (error.kind) {
    case LogOutputSettingsErrorKind::NotInitialized:
      return "log output settings are not initialized";
    case LogOutputSettingsErrorKind::InvalidDocument:
      return "log output settings document is invalid";
    case LogOutputSettingsErrorKind::RevisionConflict:
      return "log output settings revision conflicts";
    case LogOutputSettingsErrorKind::InvalidRevision:
      return "log output settings revision is invalid";
    case LogOutputSettingsErrorKind::InvalidUpdater:
      return "log output settings updater is invalid";
    case LogOutputSettingsErrorKind::Storage:
      return describe(error.persistence);
    case LogOutputSettingsErrorKind::Sqlite:
      return persistence_error_detail(error.persistence);
    case LogOutputSettingsErrorKind::Json:
      return error.detail;
  }
  return "log output settings document is invalid";
}

const std::set<std::string_view>& hideable_notice_modes() {
  static const std::set<std::string_view> modes = {"MBAN",    "MBANCONN", "SBAN",     "SBANCONN", "CHANGE", "KILL",
                                                   "LEVEL",   "SERVER",   "MUZZLE",   "WALLOP",   "CLOAK",  "FLOOD",
                                                   "MFRIEND", "CHANNEL",  "REGISTER", "VAR",      "PING",   "LEECH"};
  return modes;
}

LogOutputResult<LogOutputSettings> read_log_output_settings(const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) {
    LogOutputSettingsError e;
    e.kind = LogOutputSettingsErrorKind::Storage;
    e.persistence = std::move(connection.error());
    return std::unexpected(std::move(e));
  }
  auto statement = detail::prepare_bound(
      *connection, "SELECT revision, json_value FROM app_settings WHERE section = ?1", kLogOutput);
  if (!statement) return log_sqlite(std::move(statement.error()));
  auto row = detail::step_row(*statement);
  if (!row) return log_sqlite(std::move(row.error()));
  if (!*row) return log_error(LogOutputSettingsErrorKind::NotInitialized);
  auto revision = lift(statement->column_int64(0));
  auto text = lift(statement->column_text(1));
  if (!revision) return log_sqlite(std::move(revision.error()));
  if (!text) return log_sqlite(std::move(text.error()));
  if (*revision < 0) return log_error(LogOutputSettingsErrorKind::InvalidRevision);
  auto document = parse_strict(*text);
  if (!document) return log_error(LogOutputSettingsErrorKind::InvalidDocument);
  auto values = document_values(*document);
  if (!values) return log_error(LogOutputSettingsErrorKind::InvalidDocument);
  const auto& v = *values;
  LogOutputSettings settings;
  settings.revision = *revision;
  settings.login_logout = v[0].get<bool>();
  settings.search_requests = v[1].get<bool>();
  settings.file_transfers = v[2].get<bool>();
  settings.browse = v[3].is_null() || v[3].get<bool>();
  if (v[5].is_array()) {
    for (const auto& mode : v[5]) {
      const auto& text_mode = mode.get_ref<const std::string&>();
      for (std::string_view known : hideable_notice_modes()) {
        if (ascii_equal_ignoring_case(text_mode, known)) settings.hidden_notice_modes.emplace(known);
      }
    }
  }
  if (!v[6].is_null()) settings.diagnostic_expiry = DiagnosticExpiry{v[6].get<std::int64_t>(), span_of(v[7])};
  return settings;
}

std::string build_stored_log_output_settings(const LogOutputSettings& s) {
  OrderedJson document;
  document["loginLogout"] = s.login_logout;
  document["searchRequests"] = s.search_requests;
  document["fileTransfers"] = s.file_transfers;
  document["browse"] = s.browse;
  document["adminActions"] = true;
  document["hiddenNoticeModes"] = OrderedJson::array();
  for (const auto& mode : s.hidden_notice_modes) document["hiddenNoticeModes"].push_back(mode);
  if (s.diagnostic_expiry) {
    document["diagnosticLogExpiresAt"] = s.diagnostic_expiry->expires_at;
    if (s.diagnostic_expiry->span != DiagnosticLogSpan::Unrecognised) {
      document["diagnosticLogSpan"] = span_word(s.diagnostic_expiry->span);
    }
  } else {
    document["diagnosticLogExpiresAt"] = nullptr;
  }
  return document.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

LogOutputResult<LogOutputSettings> write_log_output_settings(const MainDatabase& database, std::int64_t revision,
                                                             const LogOutputSettings& settings,
                                                             std::string_view updated_by) {
  if (updated_by.empty() || !has_no_control_characters(updated_by)) {
    return log_error(LogOutputSettingsErrorKind::InvalidUpdater);
  }
  auto connection = open_main_database(database);
  if (!connection) {
    LogOutputSettingsError e;
    e.kind = LogOutputSettingsErrorKind::Storage;
    e.persistence = std::move(connection.error());
    return std::unexpected(std::move(e));
  }
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return log_sqlite(std::move(transaction.error()));
  auto statement =
      detail::prepare_bound(*connection, "SELECT revision FROM app_settings WHERE section = ?1", kLogOutput);
  if (!statement) return log_sqlite(std::move(statement.error()));
  auto row = detail::step_row(*statement);
  if (!row) return log_sqlite(std::move(row.error()));
  if (!*row) return log_error(LogOutputSettingsErrorKind::NotInitialized);
  auto stored = lift(statement->column_int64(0));
  if (!stored) return log_sqlite(std::move(stored.error()));
  *statement = Statement{};
  if (*stored < 0) return log_error(LogOutputSettingsErrorKind::InvalidRevision);
  if (*stored != revision) return log_error(LogOutputSettingsErrorKind::RevisionConflict);
  if (revision == std::numeric_limits<std::int64_t>::max())
    return log_error(LogOutputSettingsErrorKind::InvalidRevision);
  const std::string text = build_stored_log_output_settings(settings);
  auto changed = detail::run_statement(*connection,
                                       "UPDATE app_settings SET revision = ?1, json_value = ?2, updated_at = "
                                       "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), updated_by = ?3 WHERE section = ?4 AND "
                                       "revision = ?5",
                                       revision + 1, text, updated_by, kLogOutput, revision);
  if (!changed) return log_sqlite(std::move(changed.error()));
  if (*changed != 1) return log_error(LogOutputSettingsErrorKind::RevisionConflict);
  if (auto ok = commit_transaction(*transaction); !ok) return log_sqlite(std::move(ok.error()));
  LogOutputSettings written = settings;
  written.revision = revision + 1;
  observability::diagnostic_log().set_switch(diagnostic_log_switch_of(written));
  return written;
}

std::uint64_t diagnostic_log_switch_of(const LogOutputSettings& settings) {
  const auto& expiry = settings.diagnostic_expiry;
  if (!expiry || expiry->span == DiagnosticLogSpan::Unrecognised || expiry->expires_at <= 0) return 0;
  return static_cast<std::uint64_t>(expiry->expires_at);
}

std::uint64_t load_diagnostic_log_switch(const MainDatabase& database) {
  auto settings = read_log_output_settings(database);
  if (!settings) {
    observability::write_event_line("BRELLIX_DIAGNOSTIC_LOG_DEGRADED stage=load-settings error={}",
                                    describe(settings.error()));
    return 0;
  }
  return diagnostic_log_switch_of(*settings);
}

}  // namespace brellix::persistence
