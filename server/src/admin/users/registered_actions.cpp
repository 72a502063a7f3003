#include "admin/users/registered_actions.h"

#include <any>
#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/route_support.h"
#include "admin/users/online_actions.h"
#include "admin/users/user_password_route.h"
#include "features/moderation/muzzle.h"
#include "observability/recorders.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/ban_target.h"
#include "persistence/accounts/recovery.h"
#include "settings/json_text.h"

namespace brellix::admin {

namespace {

using observability::AuditAction;
using Result = std::optional<UserOperationFailure>;

// The action words; a word reads as its index, the value of `Action`.
enum class Action : std::uint8_t { Delete, IdBan, IpBan, SetLevel, ToggleMuzzle, ToggleCloak };
constexpr std::array<std::string_view, 6> kActionWords{"delete",   "idBan",        "ipBan",
                                                       "setLevel", "toggleMuzzle", "toggleCloak"};

// One `ids` element: a string holding an account id in any of the forms
// `parse_password_user_id` takes; anything else makes the body unreadable.
settings::Status append_id(settings::TextReader& reader, documents::ElementList& list) {
  if (reader.peek_token() != '"') return std::unexpected(reader.invalid_type_next("UUID"));
  std::string text;
  if (auto read = reader.read_string(text); !read) return read;
  const auto parsed = parse_password_user_id(text);
  if (!parsed) {
    return std::unexpected(reader.error_at_last("invalid value: " + settings::describe_string(text) + ", expected UUID"));
  }
  if (!list.items.has_value()) {
    list.items = std::vector<persistence::Blob>{};
    list.equal = [](const std::any& left, const std::any& right) {
      return std::any_cast<const std::vector<persistence::Blob>&>(left) ==
             std::any_cast<const std::vector<persistence::Blob>&>(right);
    };
  }
  std::any_cast<std::vector<persistence::Blob>&>(list.items).emplace_back(parsed->begin(), parsed->end());
  return {};
}

constexpr std::array<FieldSpec, 4> kActionFields{{
    {"action", FieldKind::Word, Presence::Required, kActionWords},
    {"ids", FieldKind::List, Presence::Required, {}, &append_id},
    {"level", FieldKind::U8, Presence::DefaultedOrNull},
    {"reason", FieldKind::Text, Presence::DefaultedOrNull},
}};
constexpr documents::DocumentSpec kActionDocument{"RegisteredUserActionDocument", kActionFields};
constexpr std::size_t kMostIds = 500;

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

// The ids the body listed, in its order; none for an empty list.
std::vector<persistence::Blob> ids_of(const documents::ReadDocument& document) {
  const auto& list = std::get<documents::ElementList>(document[1]);
  if (!list.items.has_value()) return {};
  return std::any_cast<const std::vector<persistence::Blob>&>(list.items);
}

// The checks of the whole request, before any id is acted on.
std::optional<Batch> validate(const documents::ReadDocument& document, std::vector<persistence::Blob> ids) {
  const auto code = std::get<std::uint64_t>(document[0]);
  if (code >= kActionWords.size()) return std::nullopt;
  Batch batch{static_cast<Action>(code), std::move(ids), 0, {}};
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
  observability::record_audit_recorded_event(
      state.recorder, actor,
      action == Action::ToggleMuzzle ? AuditAction::AdminUserMuzzle : AuditAction::AdminUserCloak, *name,
      audit_outcome_of(result), on_off(toggled));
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
  } else {
    batch = validate(read->document, ids_of(read->document));
    if (!batch) response = error_response(400, "invalid_user_action");
  }
  if (batch) {
    nlohmann::json results = nlohmann::json::array();
    for (const auto& id : batch->ids) {
      const Result result = co_await act_on_id(state, read->actor, *batch, id);
      results.push_back({{"id", persistence::account_id_text(id)}, {"result", result ? describe(*result) : "ok"}});
    }
    response = json_response(200, nlohmann::json{{"results", std::move(results)}}.dump(
                                      -1, ' ', false, nlohmann::json::error_handler_t::replace));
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
    if (online.error() != features::ManagementCode::NotFound) return std::unexpected(UserOperationFailure::Unavailable);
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
  auto muzzling = (*target)->online ? features::toggle_muzzle(runtime, std::move(*name))
                                    : features::set_muzzle_for_admin(runtime, std::move(*name), !(*target)->muzzled);
  auto muzzled = co_await std::move(muzzling);
  if (!muzzled) co_return std::unexpected(failure_of(muzzled.error()));
  co_return *muzzled;
}

void add_registered_action_route(http::Router& router, const ManagementState& state) {
  router.route("/api/v1/admin/users/registered/actions", "POST",
               http::bind_state<post_users_registered_actions>(state));
}

}  // namespace brellix::admin
