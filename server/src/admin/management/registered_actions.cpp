#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/management/registered_actions.h"

#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/online_actions.h"
#include "admin/management/route_support.h"
#include "effects/muzzle.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/ban_target.h"
#include "persistence/accounts/recovery.h"

namespace brellix::admin::management {

namespace {

using observability::AuditAction;
using Result = std::optional<UserOperationFailure>;

constexpr std::array<FieldSpec, 4> kActionFields{{
    {"action", FieldKind::Text, Presence::Required},
    {"ids", FieldKind::TextList, Presence::Required},
    {"level", FieldKind::U8, Presence::Defaulted},
    {"reason", FieldKind::Text, Presence::Defaulted},
}};
constexpr documents::DocumentSpec kActionDocument{"RegisteredUserActionDocument", kActionFields, false};
constexpr std::size_t kMostIds = 500;

enum class Action : std::uint8_t { Delete, IdBan, IpBan, SetLevel, ToggleMuzzle, ToggleCloak };
struct ActionWord {
  std::string_view text;
  Action action;
};
constexpr std::array<ActionWord, 6> kActions{{
    {"delete", Action::Delete},
    {"idBan", Action::IdBan},
    {"ipBan", Action::IpBan},
    {"setLevel", Action::SetLevel},
    {"toggleMuzzle", Action::ToggleMuzzle},
    {"toggleCloak", Action::ToggleCloak},
}};

// Where a muzzle toggle acts and the muzzle it finds there.
struct MuzzleTarget {
  bool online = false;
  bool muzzled = false;
};

struct Batch {
  Action action = Action::Delete;
  std::vector<persistence::Blob> ids;
  std::uint8_t level = 0;
  std::string reason;
};

// The ids of the body; an element that is not a UUID makes the body
// unreadable, as the reader's own refusals do.
std::expected<std::vector<persistence::Blob>, http::Response> read_ids(const std::vector<std::string>& texts) {
  std::vector<persistence::Blob> ids;
  ids.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto parsed = persistence::parse_uuid_text(texts[i]);
    if (!parsed) {
      const std::string message = "ids[" + std::to_string(i) + "]: invalid UUID";
      return std::unexpected(documents::RequestRejection{documents::RequestRejection::Kind::Data, message}.answer());
    }
    ids.emplace_back(parsed->begin(), parsed->end());
  }
  return ids;
}

// The checks of the whole request, before any id is acted on.
std::optional<Batch> validate(const documents::ReadDocument& document, std::vector<persistence::Blob> ids) {
  const auto found = std::ranges::find(kActions, std::get<std::string>(document[0]), &ActionWord::text);
  if (found == kActions.end()) return std::nullopt;
  Batch batch{found->action, std::move(ids), 0, {}};
  if (batch.ids.empty() || batch.ids.size() > kMostIds) return std::nullopt;
  auto extras = read_action_extras(document, batch.action == Action::SetLevel,
                                   batch.action == Action::IdBan || batch.action == Action::IpBan);
  if (!extras) return std::nullopt;
  batch.level = extras->level;
  batch.reason = std::move(extras->reason);
  return batch;
}

observability::AuditState on_off(const std::expected<bool, UserOperationFailure>& toggled) {
  if (!toggled) return observability::AuditState::None;
  return *toggled ? observability::AuditState::On : observability::AuditState::Off;
}

Result result_of(const std::expected<bool, UserOperationFailure>& toggled) {
  if (toggled) return std::nullopt;
  return toggled.error();
}

runtime::Awaitable<std::expected<bool, UserOperationFailure>> toggle_cloak(ManagementState state,
                                                                           persistence::Blob id) {
  auto job = [backend = state.backend, id = std::move(id)] { return backend->toggle_cloak(id); };
  auto ran = co_await runtime::run_blocking(*state.pool, std::move(job));
  std::expected<bool, UserOperationFailure> toggled = std::unexpected(UserOperationFailure::Unavailable);
  if (ran && *ran) {
    toggled = **ran;
  } else if (ran) {
    toggled = std::unexpected(failure_of(ran->error()));
  }
  co_return toggled;
}

// The lookup, the toggle and its audit event (with the new state).
runtime::Awaitable<Result> toggle_with_audit(ManagementState state, std::string actor, persistence::Blob id,
                                             Action action) {
  auto name = co_await lookup_registered_username(state, id);
  if (!name) co_return name.error();
  std::expected<bool, UserOperationFailure> toggled = std::unexpected(UserOperationFailure::Unavailable);
  if (action == Action::ToggleMuzzle) {
    toggled = co_await toggle_registered_user_muzzle(state, std::move(id));
  } else {
    toggled = co_await toggle_cloak(state, std::move(id));
  }
  const Result result = result_of(toggled);
  record_audit(state, actor, action == Action::ToggleMuzzle ? AuditAction::AdminUserMuzzle : AuditAction::AdminUserCloak,
               *name, audit_outcome_of(result), on_off(toggled));
  co_return result;
}

// The name ban ("{name}!*") or the address ban ("*!{address}"), without a
// disconnect.
runtime::Awaitable<Result> ban_account(ManagementState state, std::string actor, persistence::Blob id, Action action,
                                       std::string reason) {
  auto job = [database = state.backend->parts().runtime.database, id = std::move(id)]()
      -> std::expected<std::optional<persistence::RegisteredBanTarget>, UserOperationFailure> {
    if (!database) return std::unexpected(UserOperationFailure::Unavailable);
    auto target = persistence::read_registered_ban_target(*database, id);
    if (!target) return std::unexpected(UserOperationFailure::Unavailable);
    return std::move(*target);
  };
  auto ran = co_await runtime::run_blocking(*state.pool, std::move(job));
  if (!ran) co_return UserOperationFailure::Unavailable;
  if (!*ran) co_return ran->error();
  if (!**ran) co_return UserOperationFailure::NotFound;
  const auto& target = ***ran;
  if (action == Action::IdBan) {
    co_return co_await record_ban_with_audit(state, actor, target.username + "!*", std::move(reason));
  }
  if (!target.last_address) co_return UserOperationFailure::Rejected;
  const std::string mask = "*!" + persistence::canonical_peer_address_text(*target.last_address);
  std::string full_reason = target.username + ":" + (reason.empty() ? "" : " " + reason);
  co_return co_await record_ban_with_audit(state, actor, mask, std::move(full_reason));
}

runtime::Awaitable<Result> act_on_id(ManagementState state, std::string actor, Batch batch, persistence::Blob id) {
  switch (batch.action) {
    case Action::Delete: co_return co_await delete_registered_with_audit(state, actor, std::move(id));
    case Action::SetLevel:
      co_return co_await set_registered_level_with_audit(state, actor, std::move(id), batch.level);
    case Action::ToggleMuzzle:
    case Action::ToggleCloak: co_return co_await toggle_with_audit(state, actor, std::move(id), batch.action);
    case Action::IdBan:
    case Action::IpBan: co_return co_await ban_account(state, actor, std::move(id), batch.action, batch.reason);
  }
  co_return UserOperationFailure::Unavailable;
}

runtime::Awaitable<http::Response> post_users_registered_actions(ManagementState state, http::Request request) {
  http::Response response;
  auto read = read_acted_request(request, kActionDocument);
  std::optional<Batch> batch;
  if (!read) {
    response = std::move(read.error());
  } else if (auto ids = read_ids(std::get<std::vector<std::string>>(read->document[1])); !ids) {
    response = std::move(ids.error());
  } else {
    batch = validate(read->document, std::move(*ids));
    if (!batch) response = error_response(400, "invalid_user_action");
  }
  if (batch) {
    nlohmann::json results = nlohmann::json::array();
    for (const auto& id : batch->ids) {
      const Result result = co_await act_on_id(state, read->actor, *batch, id);
      results.push_back({{"id", persistence::account_id_text(id)}, {"result", result ? describe(*result) : "ok"}});
    }
    response = http::text_response(
        200, "application/json",
        nlohmann::json{{"results", std::move(results)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  co_return response;
}

}  // namespace

runtime::Awaitable<std::expected<bool, UserOperationFailure>> toggle_registered_user_muzzle(ManagementState state,
                                                                                           persistence::Blob id) {
  auto name = co_await lookup_registered_username(state, std::move(id));
  if (!name) co_return std::unexpected(name.error());
  // Online, the live muzzle is inverted; offline, the stored flag is.
  auto job = [backend = state.backend, name = *name]() -> std::expected<MuzzleTarget, UserOperationFailure> {
    auto online = backend->online_user_summary(name);
    if (online) return MuzzleTarget{true, online->muzzled};
    if (online.error() != handlers::ManagementCode::NotFound) return std::unexpected(UserOperationFailure::Unavailable);
    const auto& database = backend->parts().runtime.database;
    if (!database) return std::unexpected(UserOperationFailure::Unavailable);
    auto account = persistence::find_registered_user_by_key(*database, persistence::derive_username_key(name));
    if (!account) return std::unexpected(UserOperationFailure::Unavailable);
    if (!*account) return std::unexpected(UserOperationFailure::NotFound);
    return MuzzleTarget{false, ((*account)->state_bits & persistence::kMuzzledBit) != 0};
  };
  auto target = co_await runtime::run_blocking(*state.pool, std::move(job));
  if (!target) co_return std::unexpected(UserOperationFailure::Unavailable);
  if (!*target) co_return std::unexpected(target->error());
  const auto& runtime = state.backend->parts().runtime;
  auto muzzling = (*target)->online ? effects::toggle_muzzle(runtime, std::move(*name))
                                    : effects::set_muzzle_for_admin(runtime, std::move(*name), !(*target)->muzzled);
  auto muzzled = co_await std::move(muzzling);
  if (!muzzled) co_return std::unexpected(failure_of(muzzled.error()));
  co_return *muzzled;
}

void add_registered_action_route(http::Router& router, const ManagementState& state) {
  router.route("/api/v1/admin/users/registered/actions", "POST",
               [state](http::Request request) { return post_users_registered_actions(state, std::move(request)); });
}

}  // namespace brellix::admin::management
