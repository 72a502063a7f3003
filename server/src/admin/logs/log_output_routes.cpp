#include "admin/logs/log_output_routes.h"

#include <algorithm>
#include <array>
#include <set>
#include <chrono>
#include <limits>
#include <utility>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/settings/settings_page_values.h"
#include "persistence/accounts/settings_sections.h"
#include "settings/json_text.h"

namespace brellix::admin {

namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;
using persistence::DiagnosticLogSpan;
using persistence::LogOutputSettings;
using persistence::LogOutputSettingsErrorKind;

constexpr std::string_view kPath = "/api/v1/settings/log-output";

// The notice modes an administrator may hide, in the order they are offered.
constexpr std::array<std::string_view, 18> kNoticeModes{
    "MBAN", "MBANCONN", "SBAN", "SBANCONN", "CHANGE", "KILL", "LEVEL", "SERVER", "MUZZLE",
    "WALLOP", "CLOAK", "FLOOD", "MFRIEND", "CHANNEL", "REGISTER", "VAR", "PING", "LEECH",
};
constexpr std::array<std::string_view, 3> kSpanWords{"1h", "6h", "24h"};

constexpr std::array<FieldSpec, 8> kStoredFields{{
    {"loginLogout", FieldKind::Boolean, Presence::Required},
    {"searchRequests", FieldKind::Boolean, Presence::Required},
    {"fileTransfers", FieldKind::Boolean, Presence::Required},
    {"browse", FieldKind::Boolean, Presence::Defaulted},
    {"adminActions", FieldKind::Boolean, Presence::Defaulted},
    {"hiddenNoticeModes", FieldKind::TextList, Presence::Defaulted},
    {"diagnosticLogExpiresAt", FieldKind::U64, Presence::DefaultedOrNull},
    {"diagnosticLogSpan", FieldKind::Text, Presence::DefaultedOrNull},
}};
constexpr documents::DocumentSpec kStoredDocument{"StoredLogOutputSettings", kStoredFields};

std::string_view span_word(DiagnosticLogSpan span) {
  switch (span) {
    case DiagnosticLogSpan::OneHour: return "1h";
    case DiagnosticLogSpan::SixHours: return "6h";
    case DiagnosticLogSpan::OneDay: return "24h";
    case DiagnosticLogSpan::Unrecognised: break;
  }
  return {};
}

std::int64_t unix_now(runtime::Clock& clock) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  return now < 0 ? 0 : now;
}

http::Response unavailable() { return error_response(503, "log_output_unavailable"); }

std::vector<std::string> given_texts(const documents::ReadDocument& document, std::size_t index) {
  if (const auto* texts = std::get_if<std::vector<std::string>>(&document[index])) return *texts;
  return {};
}

http::Response settings_response(const LogOutputSettings& stored, std::int64_t now) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  writer.key("revision");
  writer.signed_value(stored.revision);
  auto flag = [&writer](std::string_view key, bool value) {
    writer.key(key);
    writer.bool_value(value);
  };
  flag("loginLogout", stored.login_logout);
  flag("searchRequests", stored.search_requests);
  flag("browse", stored.browse);
  flag("fileTransfers", stored.file_transfers);
  writer.key("hiddenNoticeModes");
  writer.begin_array();
  for (const auto& mode : stored.hidden_notice_modes) writer.string_value(mode);  // a std::set: byte order
  writer.end_array();
  writer.key("availableNoticeModes");
  writer.begin_array();
  for (auto mode : kNoticeModes) writer.string_value(mode);
  writer.end_array();
  const auto& span = stored.diagnostic_expiry;
  writer.key("diagnosticLogExpiresAt");
  if (span) {
    writer.signed_value(span->expires_at);
  } else {
    writer.null_value();
  }
  writer.key("diagnosticLogActiveSpan");
  if (span && span->expires_at > now && !span_word(span->span).empty()) {
    writer.string_value(span_word(span->span));
  } else {
    writer.null_value();
  }
  writer.key("availableDiagnosticLogSpans");
  writer.begin_array();
  for (auto word : kSpanWords) writer.string_value(word);
  writer.end_array();
  writer.end_object();
  auto response = json_response(200, writer.take());
  response.headers.set("etag", etag_value(static_cast<std::uint64_t>(stored.revision)));
  return response;
}

runtime::Awaitable<http::Response> get_settings_log_output(SettingsRoutesState state, http::Request) {
  auto job = [database = state.database] { return persistence::read_log_output_settings(database); };
  auto read = co_await runtime::run_blocking(*state.pool, std::move(job));
  co_return read && *read ? settings_response(**read, unix_now(*state.clock)) : unavailable();
}

// The canonical names of the requested modes, or none for an unknown one.
std::optional<std::set<std::string>> canonical_modes(const std::vector<std::string>& requested) {
  std::set<std::string> modes;
  for (const auto& name : requested) {
    const auto found = std::find_if(kNoticeModes.begin(), kNoticeModes.end(), [&name](std::string_view mode) {
      return http::equal_ignoring_ascii_case(mode, name);
    });
    if (found == kNoticeModes.end()) return std::nullopt;
    modes.emplace(*found);
  }
  return modes;
}

struct PutOutcome {
  std::optional<LogOutputSettings> saved;
  http::Response refusal;
};

PutOutcome put_job(const persistence::MainDatabase& database, std::uint64_t revision, LogOutputSettings wanted,
                   std::optional<std::string> span, std::int64_t now) {
  if (!span) {
    auto current = persistence::read_log_output_settings(database);
    if (!current) return {std::nullopt, unavailable()};
    wanted.diagnostic_expiry = current->diagnostic_expiry;
  } else if (*span == "off") {
    wanted.diagnostic_expiry.reset();
  } else {
    static constexpr std::array<std::pair<std::string_view, std::pair<DiagnosticLogSpan, std::int64_t>>, 3> kSpans{{
        {"1h", {DiagnosticLogSpan::OneHour, 3600}},
        {"6h", {DiagnosticLogSpan::SixHours, 21600}},
        {"24h", {DiagnosticLogSpan::OneDay, 86400}},
    }};
    const auto found = std::find_if(kSpans.begin(), kSpans.end(), [&span](const auto& entry) { return entry.first == *span; });
    if (found == kSpans.end()) return {std::nullopt, error_response(400, "unknown_diagnostic_log_span")};
    const auto [kind, seconds] = found->second;
    const std::int64_t expiry =
        now > std::numeric_limits<std::int64_t>::max() - seconds ? std::numeric_limits<std::int64_t>::max() : now + seconds;
    wanted.diagnostic_expiry = persistence::DiagnosticExpiry{expiry, kind};
  }
  if (revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return {std::nullopt, error_response(412, "revision_conflict")};
  }
  auto written = persistence::write_log_output_settings(database, static_cast<std::int64_t>(revision), wanted, "admin-api");
  if (!written) {
    if (written.error().kind == LogOutputSettingsErrorKind::RevisionConflict) {
      return {std::nullopt, error_response(412, "revision_conflict")};
    }
    return {std::nullopt, unavailable()};
  }
  return {std::move(*written), {}};
}

runtime::Awaitable<http::Response> put_settings_log_output(SettingsRoutesState state, http::Request request) {
  http::Response response;
  auto read = documents::read_json_document(request.headers, request.body, kStoredDocument);
  const auto revision = parse_if_match_revision(request.headers);
  std::optional<std::set<std::string>> modes;
  if (read) modes = canonical_modes(given_texts(*read, 5));
  if (!read) {
    response = read.error().answer();
  } else if (!revision) {
    response = error_response(428, "if_match_required");
  } else if (!modes) {
    response = error_response(400, "unknown_notice_mode");
  } else {
    LogOutputSettings wanted;
    wanted.login_logout = bool_field(*read, 0);
    wanted.search_requests = bool_field(*read, 1);
    wanted.file_transfers = bool_field(*read, 2);
    wanted.browse = given_bool_field(*read, 3).value_or(true);
    wanted.hidden_notice_modes = std::move(*modes);
    std::optional<std::string> span;
    if (const auto* text = std::get_if<std::string>(&(*read)[7])) span = *text;
    const std::int64_t now = unix_now(*state.clock);
    auto job = [database = state.database, revision = *revision, wanted = std::move(wanted), span = std::move(span),
                now] { return put_job(database, revision, wanted, span, now); };
    auto outcome = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (!outcome) {
      response = unavailable();
    } else if (!outcome->saved) {
      response = std::move(outcome->refusal);
    } else {
      response = settings_response(*outcome->saved, now);
    }
  }
  co_return response;
}

}  // namespace

http::Router log_output_routes(SettingsRoutesState state) {
  http::Router router;
  router.route(kPath, "GET", http::bind_state<get_settings_log_output>(state));
  router.route(kPath, "PUT", http::bind_state<put_settings_log_output>(state));
  return router;
}

}  // namespace brellix::admin
