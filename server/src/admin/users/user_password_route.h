// Setting or clearing a registered user's password from the administration,
// without the old one: the login hash and the linked-server copy are stored
// together, a pending reissue ends, and each request that passed the body
// reader leaves one audit event naming the user. Console-level accounts
// (level 5) are refused.
// One request per task; the store work is one job on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "admin/http/router.h"
#include "admin/management/management_routes.h"

namespace brellix::admin {

// 32 hex digits, 8-4-4-4-12, that form in braces, or after "urn:uuid:".
std::optional<std::array<std::uint8_t, 16>> parse_password_user_id(std::string_view text);

// PUT /api/v1/admin/users/{id}/password.
void add_user_password_route(http::Router& router, const ManagementState& state);

}  // namespace brellix::admin
