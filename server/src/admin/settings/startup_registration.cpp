#include "admin/settings/startup_registration.h"

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "admin/access/auth.h"
#include "admin/errors.h"
#include "admin/settings/settings_frame.h"
#include "observability/audit.h"
#include "settings/json_text.h"

namespace brellix::admin {
namespace {

using documents::FieldKind;
using documents::FieldSpec;

constexpr std::array<FieldSpec, 1> kStartupRegistrationFields = {{
    {"enabled", FieldKind::Boolean},
}};

struct RegistrationState {
  persistence::MainDatabase database;
  settings::AutostartAccess autostart;
  runtime::BlockingPool* pool = nullptr;
};
using SharedState = std::shared_ptr<const RegistrationState>;

// The desktop's own failure text stays out of the answer: it may name the
// user's folders.
http::Response unavailable() { return error_response(503, "startup_registration_unavailable"); }

http::Response registration_answer(bool enabled) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  write_bool_member(writer, "enabled", enabled);
  writer.end_object();
  return json_response(200, writer.take());
}

// Enabled only when the registration starts this very program: an entry
// left by a copy that has moved starts nothing of ours, and switching the
// page on again rewrites it.
std::expected<bool, std::string> read_registration(const settings::AutostartAccess& autostart) {
  if (!autostart.status || !autostart.executable_path) return std::unexpected(std::string("no autostart access"));
  auto program = autostart.executable_path();
  if (!program) return std::unexpected(std::move(program.error()));
  auto status = autostart.status(*program);
  if (!status) return std::unexpected(std::move(status.error()));
  return status->registered && status->matches;
}

std::expected<void, std::string> change_registration(const settings::AutostartAccess& autostart, bool enabled) {
  if (!enabled) {
    if (!autostart.unregister) return std::unexpected(std::string("no autostart access"));
    return autostart.unregister();
  }
  if (!autostart.executable_path || !autostart.register_executable) {
    return std::unexpected(std::string("no autostart access"));
  }
  auto program = autostart.executable_path();
  if (!program) return std::unexpected(std::move(program.error()));
  return autostart.register_executable(*program);
}

runtime::Awaitable<http::Response> get_registration(SharedState state, http::Request request) {
  http::Response answer;
  if (request.extensions.get<AuthenticatedAdmin>() == nullptr) {
    answer = settings_unauthenticated_response();
  } else {
    auto job = [state] { return read_registration(state->autostart); };
    auto read = co_await runtime::run_blocking(*state->pool, std::move(job));
    answer = read && *read ? registration_answer(**read) : unavailable();
  }
  co_return answer;
}

runtime::Awaitable<http::Response> put_registration(SharedState state, http::Request request) {
  http::Response answer;
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  auto read = documents::read_json_document(request.headers, request.body, kStartupRegistrationDocument);
  if (admin == nullptr) {
    answer = settings_unauthenticated_response();
  } else if (!read) {
    answer = read.error().answer();
  } else {
    const bool enabled = std::get<bool>((*read)[0]);
    auto job = [state, enabled, actor = settings_actor(*admin)]() -> std::expected<void, std::string> {
      auto changed = change_registration(state->autostart, enabled);
      // The change stands even when its audit row cannot be written.
      (void)observability::append_audit_event(
          state->database, actor, observability::AuditAction::AdminStartupRegistrationUpdate, "startup-registration",
          changed ? observability::AuditOutcome::Success : observability::AuditOutcome::Failure,
          enabled ? R"({"enabled":true})" : R"({"enabled":false})");
      return changed;
    };
    auto changed = co_await runtime::run_blocking(*state->pool, std::move(job));
    answer = changed && *changed ? registration_answer(enabled) : unavailable();
  }
  co_return answer;
}

}  // namespace

const documents::DocumentSpec kStartupRegistrationDocument{"StartupRegistrationDocument", kStartupRegistrationFields,
                                                           true};

http::Router startup_registration_routes(persistence::MainDatabase database, settings::AutostartAccess autostart,
                                         runtime::BlockingPool& pool) {
  auto state = std::make_shared<const RegistrationState>(
      RegistrationState{std::move(database), std::move(autostart), &pool});
  http::Router router;
  router.route(kStartupRegistrationPath, "GET", http::bind_state<get_registration>(state));
  router.route(kStartupRegistrationPath, "PUT", http::bind_state<put_registration>(state));
  return router;
}

}  // namespace brellix::admin
