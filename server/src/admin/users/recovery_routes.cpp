#include "admin/users/recovery_routes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin/access/auth.h"
#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/route_support.h"
#include "admin/users/user_password_route.h"
#include "mail/reissue_mail.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/smtp_settings.h"
#include "persistence/accounts/user_listing.h"
#include "observability/recorders.h"

namespace brellix::admin {

namespace {

using observability::AuditAction;
using observability::AuditOutcome;

constexpr std::array<FieldSpec, 1> kRecoveryEmailFields{{{"address", FieldKind::Text, Presence::Required}}};
constexpr documents::DocumentSpec kRecoveryEmailDocument{"RecoveryEmailDocument", kRecoveryEmailFields, true};

// The acting administrator's name (none for the password-less local one)
// and the id text of the path, escapes decoded (a broken escape reads as no
// id).
struct RecoveryRequest {
  std::optional<std::string> admin_name;
  std::string id_text;
};

http::Response unavailable() { return error_response(503, "password_recovery_unavailable"); }

http::Response address_answer(const std::optional<std::string>& address) {
  return json_response(200, nlohmann::json{{"address", address ? nlohmann::json(*address) : nullptr}}.dump());
}

// The audit event. Its target is the account's name when the path's id
// (in any of its forms) names a present registration, else the path text as
// given; the name is looked up on the blocking pool without a permit. A
// failure to record changes nothing.
runtime::Awaitable<void> record_event(PasswordRecoveryState state, RecoveryRequest request, AuditAction action,
                                      AuditOutcome outcome) {
  if (!state.store.recorder) co_return;
  auto job = [store = state.store, request = std::move(request), action, outcome] {
    std::string target = request.id_text;
    if (const auto id = parse_password_user_id(request.id_text)) {
      auto name = persistence::registered_username_by_id(store.database, *id);
      if (name && *name) target = std::move(**name);
    }
    observability::record_audit_recorded_event(store.recorder, request.admin_name.value_or("loopback-admin"), action,
                                               target, outcome);
  };
  co_await runtime::run_blocking(*state.pool, std::move(job));
}

std::expected<RecoveryRequest, http::Response> read_principal(const http::Request& request) {
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  if (!admin) return std::unexpected(bare_response(401));
  return RecoveryRequest{admin->username, http::decoded_param(request, "id").value_or("")};
}

persistence::Blob blob_of(const std::array<std::uint8_t, 16>& id) { return persistence::Blob(id.begin(), id.end()); }

// The store work of one route under a permit: none when no permit is free
// or the job did not complete.
template <typename Job>
runtime::Awaitable<std::optional<std::invoke_result_t<Job&>>> run_with_permit(PasswordRecoveryState state, Job job) {
  auto permit = state.permits->try_acquire();
  if (!permit) co_return std::nullopt;
  auto held = [job = std::move(job), permit = std::move(*permit)]() mutable { return job(); };
  auto ran = co_await runtime::run_blocking(*state.pool, std::move(held));
  if (!ran) co_return std::nullopt;
  co_return std::move(*ran);
}

runtime::Awaitable<http::Response> get_user_recovery_email(PasswordRecoveryState state, http::Request request) {
  http::Response response;
  auto principal = read_principal(request);
  const auto id = principal ? parse_password_user_id(principal->id_text) : std::nullopt;
  if (!principal) {
    response = std::move(principal.error());
  } else if (!id) {
    response = error_response(400, "invalid_user_id");
  } else {
    auto job = [database = state.store.database, id = blob_of(*id)] {
      return persistence::read_recovery_email(database, id);
    };
    auto read = co_await run_with_permit(state, std::move(job));
    response = read && *read ? address_answer(**read) : unavailable();
  }
  co_return response;
}

// The answer of a route that records, with the outcome of its event.
struct RecordedAnswer {
  http::Response response;
  AuditOutcome outcome = AuditOutcome::Rejected;
};

// The prelude and the event of the routes that record: the principal (401
// without one, nothing recorded), then the id (400, recorded as rejected),
// then `act` with the account id; its event is recorded last. `act` lives in
// this frame until its task ends.
template <typename Act>
runtime::Awaitable<http::Response> recorded_route(PasswordRecoveryState state, RecoveryRequest principal,
                                                  AuditAction action, Act act) {
  RecordedAnswer answer{error_response(400, "invalid_user_id"), AuditOutcome::Rejected};
  if (const auto id = parse_password_user_id(principal.id_text)) answer = co_await act(blob_of(*id));
  co_await record_event(state, std::move(principal), action, answer.outcome);
  co_return std::move(answer.response);
}

runtime::Awaitable<http::Response> put_user_recovery_email(PasswordRecoveryState state, http::Request request) {
  auto principal = read_principal(request);
  auto document = documents::read_json_document(request.headers, request.body, kRecoveryEmailDocument);
  if (!principal) co_return std::move(principal.error());
  if (!document) co_return document.error().answer();
  auto address = persistence::validate_email_address(std::get<std::string>((*document)[0]));
  const std::string actor = principal->admin_name.value_or("loopback-admin");
  auto act = [state, address, actor](persistence::Blob id) -> runtime::Awaitable<RecordedAnswer> {
    if (!address) co_return RecordedAnswer{error_response(400, "invalid_recovery_email"), AuditOutcome::Rejected};
    auto job = [database = state.store.database, id = std::move(id), address = *address, actor] {
      return persistence::store_recovery_email(database, id, address, actor);
    };
    auto stored = co_await run_with_permit(state, std::move(job));
    if (stored && *stored) co_return RecordedAnswer{address_answer(*address), AuditOutcome::Success};
    if (stored && stored->error().kind == persistence::PersistenceErrorKind::AccountNotFound) {
      co_return RecordedAnswer{error_response(404, "account_not_found"), AuditOutcome::Rejected};
    }
    co_return RecordedAnswer{unavailable(), AuditOutcome::Failure};
  };
  co_return co_await recorded_route(state, std::move(*principal), AuditAction::AdminRecoveryEmailUpdate,
                                    std::move(act));
}

runtime::Awaitable<http::Response> delete_user_recovery_email(PasswordRecoveryState state, http::Request request) {
  auto principal = read_principal(request);
  if (!principal) co_return std::move(principal.error());
  auto act = [state](persistence::Blob id) -> runtime::Awaitable<RecordedAnswer> {
    auto job = [database = state.store.database, id = std::move(id)] {
      return persistence::remove_recovery_email(database, id);
    };
    auto removed = co_await run_with_permit(state, std::move(job));
    if (removed && *removed) co_return RecordedAnswer{address_answer(std::nullopt), AuditOutcome::Success};
    co_return RecordedAnswer{unavailable(), AuditOutcome::Failure};
  };
  co_return co_await recorded_route(state, std::move(*principal), AuditAction::AdminRecoveryEmailUpdate,
                                    std::move(act));
}

// The status and event outcome of a reissue answer.
struct ReissueAnswer {
  unsigned status;
  AuditOutcome outcome;
};
ReissueAnswer reissue_answer(persistence::ReissueIssue issue) {
  using persistence::ReissueIssue;
  switch (issue) {
    case ReissueIssue::Issued: return {200, AuditOutcome::Success};
    case ReissueIssue::UnknownTarget: return {404, AuditOutcome::Rejected};
    case ReissueIssue::NotPermitted: return {403, AuditOutcome::Rejected};
    case ReissueIssue::NoAddress:
    case ReissueIssue::SmtpUnconfigured: return {409, AuditOutcome::Rejected};
    case ReissueIssue::SendFailed:
    case ReissueIssue::NotCommitted: break;
  }
  return {502, AuditOutcome::Failure};
}

// The administration reissues for accounts up to Elite.
constexpr std::int64_t kReissueActingLevel = 4;

runtime::Awaitable<http::Response> post_user_password_reissue(PasswordRecoveryState state, http::Request request) {
  auto principal = read_principal(request);
  if (!principal) co_return std::move(principal.error());
  const std::string actor = principal->admin_name.value_or("loopback-admin");
  auto act = [state, actor](persistence::Blob id) -> runtime::Awaitable<RecordedAnswer> {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(state.clock->system_now().time_since_epoch()).count();
    auto job = [database = state.store.database, id = std::move(id), locale = state.locale, actor,
                now = std::max<std::int64_t>(seconds, 0)]() -> std::optional<persistence::ReissueIssue> {
      auto name = persistence::registered_username_by_id(database, id);
      if (!name) return std::nullopt;
      if (!*name) return persistence::ReissueIssue::UnknownTarget;
      mail::SmtpMailSender sender(database, locale);
      return persistence::mail_password_reissue(database, sender, persistence::derive_username_key(**name),
                                                kReissueActingLevel, actor, now);
    };
    auto issued = co_await run_with_permit(state, std::move(job));
    if (!issued || !*issued) co_return RecordedAnswer{unavailable(), AuditOutcome::Failure};
    const auto answer = reissue_answer(**issued);
    co_return RecordedAnswer{
        json_response(answer.status, nlohmann::json{{"result", persistence::reissue_issue_name(**issued)}}.dump()),
        answer.outcome};
  };
  co_return co_await recorded_route(state, std::move(*principal), AuditAction::AdminPasswordReissueMailed,
                                    std::move(act));
}

}  // namespace

std::optional<RecoveryPermits::Permit> RecoveryPermits::try_acquire() {
  auto free = free_->load(std::memory_order_acquire);
  while (free > 0) {
    if (free_->compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) return Permit(free_);
  }
  return std::nullopt;
}

std::optional<PasswordRecoveryState> recovery_state_of(const ManagementState& state) {
  if (!state.backend || !state.backend->parts().runtime.database) return std::nullopt;
  const auto& runtime = state.backend->parts().runtime;
  PasswordRecoveryState recovery;
  recovery.store = persistence::RecoveryRouteState{state.recorder, *runtime.database};
  recovery.locale = runtime.locale;
  recovery.pool = state.pool;
  recovery.clock = state.clock;
  return recovery;
}

http::Router password_recovery_routes(PasswordRecoveryState state) {
  http::Router router;
  router.route("/api/v1/admin/users/{id}/recovery-email", "GET", http::bind_state<get_user_recovery_email>(state));
  router.route("/api/v1/admin/users/{id}/recovery-email", "PUT", http::bind_state<put_user_recovery_email>(state));
  router.route("/api/v1/admin/users/{id}/recovery-email", "DELETE",
               http::bind_state<delete_user_recovery_email>(state));
  router.route("/api/v1/admin/users/{id}/password-reissue", "POST",
               http::bind_state<post_user_password_reissue>(state));
  return router;
}

}  // namespace brellix::admin
