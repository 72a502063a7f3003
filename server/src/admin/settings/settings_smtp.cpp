#include "admin/settings/settings_smtp.h"

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin/access/auth.h"
#include "admin/errors.h"
#include "admin/settings/settings_frame.h"
#include "mail/outgoing_mail.h"
#include "mail/smtp_transport.h"
#include "observability/audit.h"
#include "persistence/accounts/passwords.h"
#include "settings/json_text.h"
#include "support/unicode.h"

namespace brellix::admin {
namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;
using persistence::SmtpAuthMode;
using persistence::SmtpTransportSecurity;

constexpr std::array<FieldSpec, 7> kSmtpFields = {{
    {"host", FieldKind::Text},
    {"port", FieldKind::U16},
    {"transportSecurity", FieldKind::Text},
    {"authMode", FieldKind::Text},
    {"username", FieldKind::Text, Presence::Defaulted},
    {"password", FieldKind::Text, Presence::Defaulted},
    {"senderAddress", FieldKind::Text, Presence::Defaulted},
}};

struct SmtpState {
  persistence::MainDatabase database;
  runtime::BlockingPool* pool = nullptr;
};
using SharedState = std::shared_ptr<const SmtpState>;

http::Response unavailable() { return error_response(503, "smtp_settings_unavailable"); }

http::Response settings_answer(const persistence::SmtpSettings& settings) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  write_text_member(writer, "host", settings.host);
  write_number_member(writer, "port", settings.port);
  write_text_member(writer, "transportSecurity", smtp_transport_security_word(settings.transport_security));
  write_text_member(writer, "authMode", smtp_auth_mode_word(settings.auth_mode));
  write_text_member(writer, "username", settings.username);
  write_bool_member(writer, "passwordConfigured", settings.password_configured);
  write_text_member(writer, "senderAddress", settings.sender_address);
  writer.end_object();
  return json_response(200, writer.take());
}

// 400 {"detail": the store's refusal text, "error": "invalid_smtp_settings"}.
http::Response invalid_settings(std::string_view detail) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  write_text_member(writer, "detail", detail);
  write_text_member(writer, "error", "invalid_smtp_settings");
  writer.end_object();
  return json_response(400, writer.take());
}

std::string text_or_empty(documents::FieldValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  return {};
}

runtime::Awaitable<http::Response> get_smtp_settings(SharedState state, http::Request request) {
  http::Response answer;
  if (request.extensions.get<AuthenticatedAdmin>() == nullptr) {
    answer = settings_unauthenticated_response();
  } else {
    auto job = [database = state->database] { return persistence::read_smtp_settings(database); };
    auto read = co_await runtime::run_blocking(*state->pool, std::move(job));
    answer = read && *read ? settings_answer(**read) : unavailable();
  }
  co_return answer;
}

using SaveOutcome = std::expected<persistence::SmtpSettings, persistence::SmtpSettingsError>;

// The request's settings, or the answer that refuses them: 401 without a
// principal, the reader's refusal, 400 for a method word outside the
// lists. The body and the read password are wiped here.
std::expected<persistence::SmtpSettingsUpdate, http::Response> read_smtp_request(http::Request& request) {
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  auto read = documents::read_json_document(request.headers, request.body, kSmtpSettingsDocument);
  persistence::wipe_secret(request.body);  // it carried the password in clear
  if (admin == nullptr) return std::unexpected(settings_unauthenticated_response());
  if (!read) return std::unexpected(read.error().answer());
  auto& values = *read;
  const auto security = parse_smtp_transport_security(std::get<std::string>(values[2]));
  const auto mode = parse_smtp_auth_mode(std::get<std::string>(values[3]));
  std::expected<persistence::SmtpSettingsUpdate, http::Response> update =
      std::unexpected(error_response(400, "unsupported_smtp_method"));
  if (security && mode) {
    update.emplace();
    update->host = text_or_empty(values[0]);
    update->port = static_cast<std::uint16_t>(std::get<std::uint64_t>(values[1]));
    update->transport_security = *security;
    update->auth_mode = *mode;
    update->username = text_or_empty(values[4]);
    update->password = text_or_empty(values[5]);
    update->sender_address = text_or_empty(values[6]);
  }
  if (auto* password = std::get_if<std::string>(&values[5])) persistence::wipe_secret(*password);
  return update;
}

runtime::Awaitable<http::Response> put_smtp_settings(SharedState state, http::Request request) {
  http::Response answer;
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  auto update = read_smtp_request(request);
  if (!update) {
    answer = std::move(update.error());
  } else {
    auto job = [database = state->database, update = std::move(*update),
                actor = settings_actor(*admin)]() mutable -> SaveOutcome {
      auto saved = persistence::save_smtp_settings(database, update);
      if (update.password) persistence::wipe_secret(*update.password);
      if (saved) {
        // The change stands even when its audit row cannot be written.
        (void)observability::append_audit_event(database, actor, observability::AuditAction::AdminSmtpUpdate, "smtp",
                                                observability::AuditOutcome::Success, "{}");
      }
      return saved;
    };
    auto saved = co_await runtime::run_blocking(*state->pool, std::move(job));
    if (!saved) {
      answer = unavailable();
    } else if (*saved) {
      answer = settings_answer(**saved);
    } else if (saved->error().kind == persistence::SmtpSettingsErrorKind::Validation) {
      answer = invalid_settings(saved->error().message);
    } else {
      answer = unavailable();
    }
  }
  co_return answer;
}

std::string outcome_details(mail::MailOutcome outcome) {
  return "{\"outcome\":" + std::to_string(static_cast<int>(outcome)) + "}";
}

// A test either reaches the mail outcome or stops at settings that no
// mail could go out with (the transport is built as the mail senders
// build it).
using TestResult = std::expected<mail::MailOutcome, mail::OutgoingMailError>;
using TestOutcome = persistence::PersistenceResult<TestResult>;

// The request's settings are tried, nothing is stored. The stored password
// goes only to the host it was stored for: a test of another host must
// bring its own.
TestOutcome run_connection_test(const persistence::MainDatabase& database, persistence::SmtpSettingsUpdate request) {
  const bool authentication = request.auth_mode == SmtpAuthMode::UsernamePassword;
  std::optional<std::vector<std::uint8_t>> password;
  if (request.password && !request.password->empty()) {
    password.emplace(request.password->begin(), request.password->end());
    persistence::wipe_secret(*request.password);
  } else if (authentication) {
    auto stored = persistence::read_smtp_settings(database);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->password_configured && stored->host == support::trim_white_space(request.host)) {
      auto secret = persistence::read_smtp_password(database);
      if (!secret) return std::unexpected(std::move(secret.error()));
      password = std::move(*secret);
    }
  }
  auto transport = mail::build_mail_transport_settings(request.host, request.port, request.transport_security,
                                                       authentication, request.username, password.has_value());
  if (!transport) return TestResult(std::unexpected(transport.error()));
  return TestResult(mail::test_mail_connection(*transport, std::move(password)));
}

runtime::Awaitable<http::Response> test_smtp_settings(SharedState state, http::Request request) {
  http::Response answer;
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  auto update = read_smtp_request(request);
  if (!update) {
    answer = std::move(update.error());
  } else {
    auto job = [database = state->database, update = std::move(*update),
                actor = settings_actor(*admin)]() mutable -> TestOutcome {
      auto outcome = run_connection_test(database, std::move(update));
      if (outcome && *outcome) {
        const auto result = **outcome == mail::MailOutcome::Delivered ? observability::AuditOutcome::Success
                                                                      : observability::AuditOutcome::Failure;
        (void)observability::append_audit_event(database, actor, observability::AuditAction::AdminSmtpTest, "smtp",
                                                result, outcome_details(**outcome));
      }
      return outcome;
    };
    auto outcome = co_await runtime::run_blocking(*state->pool, std::move(job));
    if (!outcome || !*outcome) {
      answer = unavailable();
    } else if (!**outcome) {
      answer = invalid_settings(mail::describe((**outcome).error()));
    } else {
      settings::JsonTextWriter writer;
      writer.begin_object();
      write_number_member(writer, "outcome", static_cast<std::uint64_t>(***outcome));
      writer.end_object();
      answer = json_response(200, writer.take());
    }
  }
  co_return answer;
}

}  // namespace

const documents::DocumentSpec kSmtpSettingsDocument{"SmtpSettingsDocument", kSmtpFields, false};

std::string_view smtp_transport_security_word(SmtpTransportSecurity security) {
  switch (security) {
    case SmtpTransportSecurity::None:
      return "none";
    case SmtpTransportSecurity::StartTls:
      return "STARTTLS";
    case SmtpTransportSecurity::ImplicitTls:
      return "implicit TLS";
  }
  return "none";
}

std::optional<SmtpTransportSecurity> parse_smtp_transport_security(std::string_view word) {
  if (word == "none") return SmtpTransportSecurity::None;
  if (word == "STARTTLS") return SmtpTransportSecurity::StartTls;
  if (word == "implicit TLS") return SmtpTransportSecurity::ImplicitTls;
  return std::nullopt;
}

std::string_view smtp_auth_mode_word(SmtpAuthMode mode) {
  return mode == SmtpAuthMode::None ? "none" : "username/password";
}

std::optional<SmtpAuthMode> parse_smtp_auth_mode(std::string_view word) {
  if (word == "none") return SmtpAuthMode::None;
  if (word == "username/password") return SmtpAuthMode::UsernamePassword;
  return std::nullopt;
}

http::Router smtp_settings_routes(persistence::MainDatabase database, runtime::BlockingPool& pool) {
  auto state = std::make_shared<const SmtpState>(SmtpState{std::move(database), &pool});
  http::Router router;
  router.route(kSmtpSettingsPath, "GET", http::bind_state<get_smtp_settings>(state));
  router.route(kSmtpSettingsPath, "PUT", http::bind_state<put_smtp_settings>(state));
  router.route(kSmtpTestPath, "POST", http::bind_state<test_smtp_settings>(state));
  return router;
}

}  // namespace brellix::admin
