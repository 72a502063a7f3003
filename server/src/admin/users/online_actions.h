// The batch actions on online users: disconnect, muzzle, cloak, ban by name
// or address (then disconnect), set level, nuke or register, for up to 500
// names, each run as the operator console one after another, with one
// result word and its audit events per name.
// One request task; names are handled strictly in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/documents/reader.h"
#include "admin/http/router.h"
#include "admin/management/management_routes.h"
#include "admin/users/user_routes.h"

namespace brellix::admin {

// Not empty; no white space, control character, "!" or double quote.
bool is_valid_online_target_name(std::string_view name);

// The reason of a ban action: none when it holds a control character (tab
// and line breaks included), else trimmed of Unicode white space.
std::optional<std::string> normalize_action_reason(std::string_view reason);

// The console's ban of `mask` with the default duration, and its audit
// event (target the mask). None: success; an equal ban is Conflict.
runtime::Awaitable<std::optional<UserOperationFailure>> record_ban_with_audit(ManagementState state,
                                                                           std::string actor, std::string mask,
                                                                           std::string reason);

// The level and the reason of a batch document (its fields 2 and 3): a
// level, at most 4, only when the action sets levels; a reason (normalised)
// only when it bans. None when the document breaks either rule.
struct ActionExtras {
  std::uint8_t level = 0;
  std::string reason;
};
std::optional<ActionExtras> read_action_extras(const documents::ReadDocument& document, bool sets_level, bool bans);

void add_online_action_route(http::Router& router, const ManagementState& state);

}  // namespace brellix::admin
