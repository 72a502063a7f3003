#include "admin/users/user_routes.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin/access/auth.h"
#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/route_support.h"
#include "admin/users/generated_password.h"
#include "admin/users/user_password_route.h"
#include "features/accounts/register_user.h"
#include "features/administration/admin_user_actions.h"
#include "features/accounts/unregister_user.h"
#include "features/moderation/set_user_level.h"
#include "observability/recorders.h"
#include "persistence/accounts/generated_password_settings.h"
#include "persistence/accounts/recovery.h"

namespace brellix::admin {

namespace {

using observability::AuditAction;

constexpr std::array<FieldSpec, 3> kCreateFields{{
    {"username", FieldKind::Text, Presence::Required},
    {"password", FieldKind::Text, Presence::Defaulted},
    {"level", FieldKind::U8, Presence::Required},
}};
constexpr documents::DocumentSpec kCreateDocument{"CreateRegisteredUserDocument", kCreateFields, false};
constexpr std::array<FieldSpec, 1> kLevelFields{{{"level", FieldKind::U8, Presence::Required}}};
constexpr documents::DocumentSpec kLevelDocument{"RegisteredUserLevelDocument", kLevelFields, false};

using Result = std::optional<UserOperationFailure>;  // none: success

http::Response mutation_response(const Result& failure, unsigned success_status, nlohmann::json success) {
  if (!failure) return json_response(success_status, success.dump());
  switch (*failure) {
    case UserOperationFailure::NotFound: return error_response(404, "registered_user_not_found");
    case UserOperationFailure::Rejected: return error_response(409, "registered_user_mutation_rejected");
    default: return error_response(503, "registered_user_mutation_unavailable");
  }
}

Result result_of(const std::expected<void, features::AdminActionError>& outcome) {
  if (outcome) return std::nullopt;
  return failure_of(outcome.error());
}

void record(const ManagementState& state, std::string_view actor, AuditAction action, std::string_view target,
            const Result& result) {
  observability::record_audit_recorded_event(state.recorder, actor, action, target, audit_outcome_of(result));
}

// The account id of the path, or the plain-text 400 of an unreadable path.
std::expected<persistence::Blob, http::Response> path_user_id(const http::Request& request) {
  std::optional<std::array<std::uint8_t, 16>> id;
  if (const auto text = http::decoded_param(request, "id")) id = parse_password_user_id(*text);
  if (!id) {
    return std::unexpected(http::text_response(400, "text/plain; charset=utf-8",
                                               "Invalid URL: Cannot parse `id` as a UUID"));
  }
  return persistence::Blob(id->begin(), id->end());
}

// The account id of the path, then the acting administrator.
struct AccountRequest {
  persistence::Blob id;
  std::string actor;
};
std::expected<AccountRequest, http::Response> read_account_request(const http::Request& request) {
  auto id = path_user_id(request);
  if (!id) return std::unexpected(std::move(id.error()));
  auto actor = request_actor(request);
  if (!actor) return std::unexpected(bare_response(401));
  return AccountRequest{std::move(*id), std::move(*actor)};
}

runtime::Awaitable<http::Response> post_users_registered(ManagementState state, http::Request request) {
  http::Response response;
  auto read = read_acted_request(request, kCreateDocument);
  std::optional<std::pair<std::string, std::uint8_t>> accepted;
  std::string given_password;
  if (!read) {
    response = std::move(read.error());
  } else {
    auto* document = &read->document;
    const auto level = std::get<std::uint64_t>((*document)[2]);
    if (level < 1 || level > 4) {
      response = error_response(400, "invalid_user_level");
    } else {
      if (auto* password = std::get_if<std::string>(&(*document)[1])) given_password = std::move(*password);
      accepted.emplace(std::get<std::string>((*document)[0]), static_cast<std::uint8_t>(level));
    }
  }
  if (accepted) {
    auto job = [database = state.backend->parts().runtime.database, name = accepted->first,
                password = std::move(given_password)]() mutable
        -> std::expected<ChosenPassword, UserOperationFailure> {
      if (!database) return std::unexpected(UserOperationFailure::Unavailable);
      return choose_account_password(*database, name, std::move(password));
    };
    auto chosen = co_await runtime::run_blocking(*state.pool, std::move(job));
    Result failure;
    std::optional<std::string> generated;
    if (!chosen) {
      failure = UserOperationFailure::Unavailable;
    } else if (!*chosen) {
      failure = chosen->error();
    } else {
      if ((*chosen)->generated) generated = (*chosen)->password;
      auto registering = features::register_user_for_admin(state.backend->parts().runtime, accepted->first,
                                                          std::move((*chosen)->password), accepted->second);
      failure = result_of(co_await std::move(registering));
    }
    if (!failure && generated) record(state, read->actor, AuditAction::AdminPasswordGenerated, accepted->first, failure);
    response = mutation_response(failure, 201,
                                 {{"ok", true}, {"generatedPassword", generated ? nlohmann::json(*generated) : nullptr}});
  }
  co_return response;
}

runtime::Awaitable<http::Response> delete_users_registered(ManagementState state, http::Request request) {
  http::Response response;
  auto read = read_account_request(request);
  if (!read) {
    response = std::move(read.error());
  } else {
    const Result result = co_await delete_registered_with_audit(state, read->actor, std::move(read->id));
    response = mutation_response(result, 200, {{"ok", true}});
  }
  co_return response;
}

runtime::Awaitable<http::Response> put_users_registered_level(ManagementState state, http::Request request) {
  http::Response response;
  auto id = path_user_id(request);
  const auto actor = request_actor(request);
  auto document = documents::read_json_document(request.headers, request.body, kLevelDocument);
  if (!id) {
    response = std::move(id.error());
  } else if (!actor) {
    response = bare_response(401);
  } else if (!document) {
    response = document.error().answer();
  } else if (const auto level = std::get<std::uint64_t>((*document)[0]); level > 4) {
    response = error_response(400, "invalid_user_level");
  } else {
    const Result result =
        co_await set_registered_level_with_audit(state, *actor, std::move(*id), static_cast<std::uint8_t>(level));
    response = mutation_response(result, 200, {{"ok", true}});
  }
  co_return response;
}

runtime::Awaitable<http::Response> apply_friend_change(ManagementState state, http::Request request, bool is_friend) {
  http::Response response;
  auto read = read_account_request(request);
  if (!read) {
    response = std::move(read.error());
  } else {
    auto job = [backend = state.backend, id = std::move(read->id), is_friend, actor = read->actor] {
      return backend->set_friend(id, is_friend, actor);
    };
    auto ran = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (ran && *ran) {
      response = json_response(200, nlohmann::json{{"isFriend", is_friend}}.dump());
    } else if (ran && ran->error() == features::ManagementCode::NotFound) {
      response = error_response(404, "registered_user_not_found");
    } else {
      response = error_response(503, "friend_membership_unavailable");
    }
  }
  co_return response;
}

}  // namespace

std::string_view describe(UserOperationFailure failure) {
  switch (failure) {
    case UserOperationFailure::Unavailable: return "unavailable";
    case UserOperationFailure::NotFound: return "not_found";
    case UserOperationFailure::Rejected: return "rejected";
    case UserOperationFailure::Conflict: return "conflict";
  }
  return "unavailable";
}

UserOperationFailure failure_of(features::AdminActionError error) {
  switch (error) {
    case features::AdminActionError::NotFound: return UserOperationFailure::NotFound;
    case features::AdminActionError::Rejected: return UserOperationFailure::Rejected;
    case features::AdminActionError::Exists: return UserOperationFailure::Conflict;
    case features::AdminActionError::Unavailable: break;
  }
  return UserOperationFailure::Unavailable;
}

UserOperationFailure failure_of(features::ManagementCode code) {
  switch (code) {
    case features::ManagementCode::NotFound: return UserOperationFailure::NotFound;
    case features::ManagementCode::NotAllowed: return UserOperationFailure::Rejected;
    case features::ManagementCode::RevisionConflict: return UserOperationFailure::Conflict;
    case features::ManagementCode::StoreFailed: break;
  }
  return UserOperationFailure::Unavailable;
}

observability::AuditOutcome audit_outcome_of(const std::optional<UserOperationFailure>& failure) {
  if (!failure) return observability::AuditOutcome::Success;
  return *failure == UserOperationFailure::Unavailable ? observability::AuditOutcome::Failure
                                                        : observability::AuditOutcome::Rejected;
}

std::optional<std::string> request_actor(const http::Request& request) {
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  if (!admin) return std::nullopt;
  return admin->username.value_or("loopback-admin");
}

std::expected<ChosenPassword, UserOperationFailure> choose_account_password(const persistence::MainDatabase& database,
                                                                            std::string_view user_name,
                                                                            std::string password) {
  if (!password.empty()) return ChosenPassword{std::move(password), false};
  auto enabled = persistence::generated_password_enabled(database);
  if (!enabled) return std::unexpected(UserOperationFailure::Unavailable);
  if (!*enabled) return std::unexpected(UserOperationFailure::Rejected);
  auto secret = persistence::get_or_create_generated_password_secret(database);
  if (!secret) return std::unexpected(UserOperationFailure::Unavailable);
  return ChosenPassword{derive_generated_password(*secret, user_name), true};
}

// The name of a registration, read on the blocking pool.
runtime::Awaitable<std::expected<std::string, UserOperationFailure>> lookup_registered_username(
    ManagementState state, persistence::Blob id) {
  auto job = [backend = state.backend, id = std::move(id)] { return backend->registered_user_name(id); };
  auto ran = co_await runtime::run_blocking(*state.pool, std::move(job));
  std::expected<std::string, UserOperationFailure> name = std::unexpected(UserOperationFailure::Unavailable);
  if (ran && *ran) {
    name = std::move(**ran);
  } else if (ran) {
    name = std::unexpected(failure_of(ran->error()));
  }
  co_return name;
}

runtime::Awaitable<std::optional<UserOperationFailure>> delete_registered_with_audit(ManagementState state,
                                                                                  std::string actor,
                                                                                  persistence::Blob id) {
  Result result;
  auto name = co_await lookup_registered_username(state, id);
  if (!name) {
    result = name.error();
  } else {
    const auto& runtime = state.backend->parts().runtime;
    auto removing = features::unregister_account_by_id(runtime, id);
    result = result_of(co_await std::move(removing));
    record(state, actor, AuditAction::AdminUserDelete, *name, result);
    if (!result) {
      // Sessions still logged in under the removed account are closed.
      auto disconnecting =
          features::apply_admin_user_action(runtime, features::AdminUserAction{features::AdminUserActionKind::Kill}, *name);
      auto closed = co_await std::move(disconnecting);
      if (!closed && closed.error() == features::AdminActionError::NotFound) {
        result = std::nullopt;
      } else {
        result = closed ? Result() : Result(failure_of(closed.error()));
        record(state, actor, AuditAction::AdminUserDisconnect, *name, result);
      }
    }
  }
  co_return result;
}

runtime::Awaitable<std::optional<UserOperationFailure>> set_registered_level_with_audit(ManagementState state,
                                                                                     std::string actor,
                                                                                     persistence::Blob id,
                                                                                     std::uint8_t level) {
  Result result;
  auto name = co_await lookup_registered_username(state, std::move(id));
  if (!name) {
    result = name.error();
  } else {
    auto changing = features::set_user_level_for_admin(state.backend->parts().runtime, *name, level);
    result = result_of(co_await std::move(changing));
    record(state, actor, AuditAction::AdminUserLevel, *name + " " + std::to_string(level), result);
  }
  co_return result;
}

void add_registered_user_routes(http::Router& router, const ManagementState& state) {
  router.route("/api/v1/admin/users/registered", "POST", http::bind_state<post_users_registered>(state));
  router.route("/api/v1/admin/users/registered/{id}", "DELETE", http::bind_state<delete_users_registered>(state));
  router.route("/api/v1/admin/users/registered/{id}/level", "PUT", http::bind_state<put_users_registered_level>(state));
  router.route("/api/v1/admin/users/registered/{id}/friend", "PUT",
               [state](http::Request request) { return apply_friend_change(state, std::move(request), true); });
  router.route("/api/v1/admin/users/registered/{id}/friend", "DELETE",
               [state](http::Request request) { return apply_friend_change(state, std::move(request), false); });
}

}  // namespace brellix::admin
