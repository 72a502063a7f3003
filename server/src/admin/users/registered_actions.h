// The batch actions on registered accounts, named by user id whether or not
// their users are online: delete, ban by name or by last known address, set
// level, toggle muzzle or cloak, for up to 500 ids, each handled (with its
// audit events) before the next starts. Also the management backend's muzzle
// toggle of one account.
// One request task; ids are handled strictly in order.
#pragma once

#include <expected>

#include "admin/http/router.h"
#include "admin/management/management_routes.h"
#include "admin/users/user_routes.h"
#include "persistence/accounts/registered_accounts.h"

namespace brellix::admin {

// Muzzles or unmuzzles the account as the console user (live when online,
// the stored flag otherwise): the new state.
runtime::Awaitable<std::expected<bool, UserOperationFailure>> toggle_registered_user_muzzle(ManagementState state,
                                                                                           persistence::Blob id);

// POST /api/v1/admin/users/registered/actions.
void add_registered_action_route(http::Router& router, const ManagementState& state);

}  // namespace brellix::admin
