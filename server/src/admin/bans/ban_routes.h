// The ban routes of the management pages: add a ban and lift the bans of a
// mask, both run as the operator console's ban and unban commands, with the
// checks of the request documents and one audit event per attempt that
// reached its command.
// Handlers run one request per task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/http/router.h"
#include "admin/management/management_routes.h"

namespace brellix::admin {

// "user!address" of the two sides trimmed of Unicode white space, "*" for a
// side absent or empty; none when both sides are "*".
std::optional<std::string> build_ban_mask(const std::optional<std::string>& user,
                                          const std::optional<std::string>& address);

// Whether the text holds a character below U+0020 or from U+007F to U+009F.
bool has_control_character(std::string_view text);

void add_ban_routes(http::Router& router, const ManagementState& state);

}  // namespace brellix::admin
