// The administration API's actions on one online user: the user is found
// among the online terminals and one privileged operation runs with the
// operator console as actor, so that the API and the console share every
// check, notice, record and relay. Failures are values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "features/command/privileged_command.h"

namespace brellix::features {

enum class AdminUserActionKind : std::uint8_t { Kill, ToggleMuzzle, ToggleCloak, SetLevel, Nuke, Register };

struct AdminUserAction {
  AdminUserActionKind kind = AdminUserActionKind::Kill;
  std::uint8_t level = 0;  // SetLevel only
};

// Success carries the new on/off state for the two toggles.
using AdminUserActionResult = std::expected<std::optional<bool>, AdminActionError>;

runtime::Awaitable<AdminUserActionResult> apply_admin_user_action(CommandRuntime runtime, AdminUserAction action,
                                                                  std::string nick);

}  // namespace brellix::features
