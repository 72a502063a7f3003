#include "admin/users/online_actions.h"

#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/bans/ban_routes.h"
#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/route_support.h"
#include "admin/users/user_routes.h"
#include "channels/text_utilities.h"
#include "features/administration/admin_user_actions.h"
#include "features/command/bans.h"
#include "features/moderation/ban_list.h"
#include "observability/recorders.h"
#include "persistence/accounts/account_names.h"
#include "support/unicode.h"

namespace brellix::admin {

namespace {

using features::AdminUserActionKind;
using observability::AuditAction;

// The action words in the order of `kWords`: a word reads as its index.
constexpr std::array<std::string_view, 8> kActionWords{
    "disconnect", "toggleMuzzle", "toggleCloak", "idBan", "ipBan", "setLevel", "nuke", "register"};
constexpr std::array<FieldSpec, 4> kActionFields{{
    {"action", FieldKind::Word, Presence::Required, kActionWords},
    {"names", FieldKind::TextList, Presence::Required},
    {"level", FieldKind::U8, Presence::DefaultedOrNull},
    {"reason", FieldKind::Text, Presence::DefaultedOrNull},
}};
constexpr documents::DocumentSpec kActionDocument{"OnlineUserActionDocument", kActionFields};
constexpr std::size_t kMostNames = 500;

enum class Word : std::uint8_t { Disconnect, ToggleMuzzle, ToggleCloak, IdBan, IpBan, SetLevel, Nuke, Register };

struct WordEntry {
  std::string_view text;
  Word word;
  AdminUserActionKind kind;
  AuditAction audit;
};
constexpr std::array<WordEntry, 8> kWords{{
    {"disconnect", Word::Disconnect, AdminUserActionKind::Kill, AuditAction::AdminUserDisconnect},
    {"toggleMuzzle", Word::ToggleMuzzle, AdminUserActionKind::ToggleMuzzle, AuditAction::AdminUserMuzzle},
    {"toggleCloak", Word::ToggleCloak, AdminUserActionKind::ToggleCloak, AuditAction::AdminUserCloak},
    {"idBan", Word::IdBan, AdminUserActionKind::Kill, AuditAction::AdminBanAdd},
    {"ipBan", Word::IpBan, AdminUserActionKind::Kill, AuditAction::AdminBanAdd},
    {"setLevel", Word::SetLevel, AdminUserActionKind::SetLevel, AuditAction::AdminUserLevel},
    {"nuke", Word::Nuke, AdminUserActionKind::Nuke, AuditAction::AdminUserDelete},
    {"register", Word::Register, AdminUserActionKind::Register, AuditAction::AdminUserRegister},
}};
static_assert([] {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i].text != kActionWords[i]) return false;
  }
  return kWords.size() == kActionWords.size();
}());

struct Batch {
  WordEntry entry;
  std::vector<std::string> names;
  std::uint8_t level = 0;
  std::string reason;
};

using Result = std::optional<UserOperationFailure>;

std::string_view result_word(const Result& result) { return result ? describe(*result) : "ok"; }

observability::AuditState audit_state_of(const features::AdminUserActionResult& result) {
  if (!result || !*result) return observability::AuditState::None;
  return **result ? observability::AuditState::On : observability::AuditState::Off;
}

// The checks of the whole request, before any name is acted on.
std::optional<Batch> validate(const documents::ReadDocument& document) {
  const auto code = std::get<std::uint64_t>(document[0]);
  if (code >= kWords.size()) return std::nullopt;
  Batch batch{kWords[code], std::get<std::vector<std::string>>(document[1]), 0, {}};
  if (batch.names.empty() || batch.names.size() > kMostNames) return std::nullopt;
  if (!std::ranges::all_of(batch.names, is_valid_online_target_name)) return std::nullopt;
  auto extras = read_action_extras(document, batch.entry.word == Word::SetLevel,
                                   batch.entry.word == Word::IdBan || batch.entry.word == Word::IpBan);
  if (!extras) return std::nullopt;
  batch.level = extras->level;
  batch.reason = std::move(extras->reason);
  return batch;
}

void record(const ManagementState& state, std::string_view actor, AuditAction action, std::string_view target,
            const Result& result, observability::AuditState on_off = observability::AuditState::None) {
  observability::record_audit_recorded_event(state.recorder, actor, action, target, audit_outcome_of(result), on_off);
}

Result failure_of_action(const features::AdminUserActionResult& result) {
  if (result) return std::nullopt;
  return failure_of(result.error());
}

// The ban, then the disconnect of the name (also when an equal ban existed).
runtime::Awaitable<Result> ban_then_disconnect(ManagementState state, std::string actor, std::string name,
                                               std::string mask, std::string reason) {
  const auto& runtime = state.backend->parts().runtime;
  Result result = co_await record_ban_with_audit(state, actor, mask, std::move(reason));
  if (!result || *result == UserOperationFailure::Conflict) {
    auto disconnecting = features::apply_admin_user_action(runtime, features::AdminUserAction{AdminUserActionKind::Kill},
                                                          name);
    auto closed = co_await std::move(disconnecting);
    if (!closed && closed.error() == features::AdminActionError::NotFound) {
      result = std::nullopt;
    } else {
      result = failure_of_action(closed);
      record(state, actor, AuditAction::AdminUserDisconnect, name, result);
    }
  }
  co_return result;
}

runtime::Awaitable<Result> act_on_name(ManagementState state, std::string actor, Batch batch, std::string name) {
  Result result;
  const auto word = batch.entry.word;
  if (word == Word::IdBan) {
    result = co_await ban_then_disconnect(state, actor, name, name + "!*", batch.reason);
  } else if (word == Word::IpBan) {
    auto job = [backend = state.backend, name] { return backend->online_user_summary(name); };
    auto looked_up = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (!looked_up) {
      result = UserOperationFailure::Unavailable;
    } else if (!*looked_up) {
      result = failure_of(looked_up->error());
    } else if ((*looked_up)->address.empty()) {
      result = UserOperationFailure::Rejected;
    } else {
      const std::string address = persistence::canonical_peer_address_text((*looked_up)->address);
      std::string reason = name + ":" + (batch.reason.empty() ? "" : " " + batch.reason);
      result = co_await ban_then_disconnect(state, actor, name, "*!" + address, std::move(reason));
    }
  } else {
    auto acting = features::apply_admin_user_action(state.backend->parts().runtime,
                                                   features::AdminUserAction{batch.entry.kind, batch.level}, name);
    auto acted = co_await std::move(acting);
    result = failure_of_action(acted);
    const std::string target = word == Word::SetLevel ? name + " " + std::to_string(batch.level) : name;
    record(state, actor, batch.entry.audit, target, result, audit_state_of(acted));
  }
  co_return result;
}

runtime::Awaitable<http::Response> post_users_online_actions(ManagementState state, http::Request request) {
  http::Response response;
  auto read = read_acted_request(request, kActionDocument);
  std::optional<Batch> batch;
  if (!read) {
    response = std::move(read.error());
  } else {
    batch = validate(read->document);
    if (!batch) response = error_response(400, "invalid_user_action");
  }
  if (batch) {
    nlohmann::json results = nlohmann::json::array();
    for (const auto& name : batch->names) {
      const Result result = co_await act_on_name(state, read->actor, *batch, name);
      results.push_back({{"name", name}, {"result", result_word(result)}});
    }
    response = json_response(200, nlohmann::json{{"results", std::move(results)}}.dump(
                                      -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  co_return response;
}

}  // namespace

bool is_valid_online_target_name(std::string_view name) {
  if (name.empty() || channels::has_invalid_ban_target_char(name)) return false;
  return support::trim_white_space(name).size() == name.size() && !has_control_character(name);
}

std::optional<std::string> normalize_action_reason(std::string_view reason) {
  if (has_control_character(reason)) return std::nullopt;
  return std::string(support::trim_white_space(reason));
}

runtime::Awaitable<std::optional<UserOperationFailure>> record_ban_with_audit(ManagementState state,
                                                                           std::string actor, std::string mask,
                                                                           std::string reason) {
  const auto& runtime = state.backend->parts().runtime;
  const std::uint64_t default_timeout = co_await features::default_ban_timeout(runtime);
  auto banning = features::admin_ban(runtime, mask, std::move(reason), std::nullopt, default_timeout);
  auto banned = co_await std::move(banning);
  Result result = banned ? Result() : Result(failure_of(banned.error()));
  record(state, actor, AuditAction::AdminBanAdd, mask, result);
  co_return result;
}

std::optional<ActionExtras> read_action_extras(const documents::ReadDocument& document, bool sets_level, bool bans) {
  ActionExtras extras;
  const auto* level = std::get_if<std::uint64_t>(&document[2]);
  if (sets_level) {
    if (!level || *level > 4) return std::nullopt;
    extras.level = static_cast<std::uint8_t>(*level);
  } else if (level) {
    return std::nullopt;
  }
  const auto* reason = std::get_if<std::string>(&document[3]);
  if (bans) {
    auto normalized = normalize_action_reason(reason ? *reason : std::string_view());
    if (!normalized) return std::nullopt;
    extras.reason = std::move(*normalized);
  } else if (reason) {
    return std::nullopt;
  }
  return extras;
}

void add_online_action_route(http::Router& router, const ManagementState& state) {
  router.route("/api/v1/admin/users/online/actions", "POST", http::bind_state<post_users_online_actions>(state));
}

}  // namespace brellix::admin
