#include "admin/users/generated_password_routes.h"

#include <array>
#include <utility>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/route_support.h"
#include "admin/users/generated_password.h"
#include "admin/users/user_routes.h"
#include "observability/recorders.h"
#include "persistence/accounts/generated_password_settings.h"

namespace brellix::admin {

namespace {

using observability::AuditAction;
using observability::AuditOutcome;

constexpr std::array<FieldSpec, 2> kSettingsFields{{
    {"enabled", FieldKind::Boolean, Presence::Required},
    {"secret", FieldKind::Text, Presence::Defaulted},
}};
constexpr documents::DocumentSpec kSettingsDocument{"GeneratedPasswordDocument", kSettingsFields, false};

http::Response status_answer(bool enabled, bool secret_configured) {
  return json_response(200, std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"secretConfigured":)" +
                                (secret_configured ? "true" : "false") + "}");
}

http::Response unavailable() { return error_response(503, "generated_password_unavailable"); }

// A failed read counts as no row.
bool row_exists(const persistence::MainDatabase& database) {
  auto exists = persistence::generated_password_row_exists(database);
  return exists && *exists;
}

runtime::Awaitable<http::Response> get_settings_generated_password(ManagementState state, http::Request request) {
  http::Response response;
  if (!request_actor(request)) {
    response = bare_response(401);
  } else {
    auto job = [database = state.backend->parts().runtime.database]() -> std::optional<std::pair<bool, bool>> {
      if (!database) return std::nullopt;
      auto enabled = persistence::generated_password_enabled(*database);
      if (!enabled) return std::nullopt;
      return std::pair{*enabled, row_exists(*database)};
    };
    auto read = co_await runtime::run_blocking(*state.pool, std::move(job));
    response = read && *read ? status_answer((*read)->first, (*read)->second) : unavailable();
  }
  co_return response;
}

// Which step of a PUT failed, if any.
enum class PutStep : std::uint8_t { Done, Settings, Secret };

runtime::Awaitable<http::Response> put_settings_generated_password(ManagementState state, http::Request request) {
  http::Response response;
  auto read = read_acted_request(request, kSettingsDocument);
  if (!read) {
    response = std::move(read.error());
  } else {
    const bool enabled = std::get<bool>(read->document[0]);
    std::string secret_text = optional_text(read->document, 1).value_or("");
    const bool new_secret = !secret_text.empty();
    auto job = [database = state.backend->parts().runtime.database, enabled,
                text = std::move(secret_text)]() -> std::pair<PutStep, bool> {
      if (!database || !persistence::set_generated_password_enabled(*database, enabled)) {
        return {PutStep::Settings, false};
      }
      if (!text.empty()) {
        const auto secret = derive_generated_password_secret(text);
        if (!persistence::replace_generated_password_secret(*database, secret)) return {PutStep::Secret, false};
      }
      return {PutStep::Done, row_exists(*database)};
    };
    auto ran = co_await runtime::run_blocking(*state.pool, std::move(job));
    const auto [step, secret_configured] = ran ? *ran : std::pair{PutStep::Settings, false};
    const std::string& actor = read->actor;
    if (step == PutStep::Settings) {
      observability::record_audit_recorded_event(state.recorder, actor, AuditAction::AdminPasswordGeneratedSettings,
                                                 "settings", AuditOutcome::Failure);
      response = unavailable();
    } else if (step == PutStep::Secret) {
      observability::record_audit_recorded_event(state.recorder, actor, AuditAction::AdminPasswordGeneratedSettings,
                                                 "secret", AuditOutcome::Failure);
      response = unavailable();
    } else {
      if (new_secret) {
        observability::record_audit_recorded_event(state.recorder, actor, AuditAction::AdminPasswordGeneratedSettings,
                                                   "secret", AuditOutcome::Success);
      }
      observability::record_audit_recorded_event(state.recorder, actor, AuditAction::AdminPasswordGeneratedSettings,
                                                 "settings", AuditOutcome::Success);
      response = status_answer(enabled, secret_configured);
    }
  }
  co_return response;
}

}  // namespace

void add_generated_password_routes(http::Router& router, const ManagementState& state) {
  router.route(kGeneratedPasswordSettingsPath, "GET", http::bind_state<get_settings_generated_password>(state));
  router.route(kGeneratedPasswordSettingsPath, "PUT", http::bind_state<put_settings_generated_password>(state));
}

}  // namespace brellix::admin
