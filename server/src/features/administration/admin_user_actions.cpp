#include "features/administration/admin_user_actions.h"

#include <boost/asio/this_coro.hpp>

#include "features/accounts/accounts.h"
#include "features/moderation/moderation.h"
#include "features/command/operation_steps.h"

namespace brellix::features {
namespace {

PrivilegedCommand console_command(CommandRuntime runtime, std::string console, std::uint16_t type,
                                  std::string_view name) {
  PrivilegedCommand command;
  command.runtime = std::move(runtime);
  command.actor = CommandActor::remote();
  command.actor_name = std::move(console);
  command.actor_level = registry::kLevelConsole;
  command.message = protocol::Message{type, protocol::SharedBytes::copy_of(quote_field_if_spaced(name))};
  return command;
}

AdminUserActionResult mapped(const PrivilegedOutcome& outcome) {
  auto result = admin_result_of(outcome);
  if (!result) return std::unexpected(result.error());
  return std::optional<bool>();
}

}  // namespace

runtime::Awaitable<AdminUserActionResult> apply_admin_user_action(CommandRuntime runtime, AdminUserAction action,
                                                                  std::string nick) {
  std::optional<AdminUserActionResult> result;
  std::string name;
  do {
    auto snapshot = runtime.registry ? runtime.registry->snapshot_session_by_name(registry::name_key(nick))
                                     : registry::RegistryResult<std::optional<registry::SessionSnapshot>>(
                                           std::unexpect, registry::SessionRegistryError::LockPoisoned);
    if (!snapshot) {
      result = std::unexpected(AdminActionError::Unavailable);
      break;
    }
    if (!*snapshot) {
      result = std::unexpected(AdminActionError::NotFound);
      break;
    }
    name = (*snapshot)->identity().nick;
    if (!fits_one_field(name)) {
      result = std::unexpected(AdminActionError::Rejected);
      break;
    }
    if (action.kind == AdminUserActionKind::ToggleMuzzle) {
      auto toggled = co_await toggle_muzzle(std::move(runtime), std::move(name));
      if (toggled) {
        result = std::optional<bool>(*toggled);
      } else {
        result = std::unexpected(toggled.error());
      }
      break;
    }
    if (action.kind == AdminUserActionKind::SetLevel) {
      auto set = co_await set_user_level_for_admin(std::move(runtime), std::move(name), action.level);
      if (set) {
        result = std::optional<bool>();
      } else {
        result = std::unexpected(set.error());
      }
      break;
    }
    auto console = read_console_name(runtime);
    if (console.empty()) {
      result = std::unexpected(AdminActionError::Unavailable);
      break;
    }
    if (action.kind == AdminUserActionKind::ToggleCloak) {
      auto executor = co_await boost::asio::this_coro::executor;
      switch (cloak_user(runtime, executor, name)) {
        case CloakResult::Cloaked: result = std::optional<bool>(true); break;
        case CloakResult::Uncloaked: result = std::optional<bool>(false); break;
        case CloakResult::NotOnline: result = std::unexpected(AdminActionError::NotFound); break;
        case CloakResult::Refused: result = std::unexpected(AdminActionError::Rejected); break;
        case CloakResult::RegistryFailed: result = std::unexpected(AdminActionError::Unavailable); break;
      }
      break;
    }
    if (action.kind == AdminUserActionKind::Kill) {
      auto command = console_command(std::move(runtime), std::move(console), 610, name);
      auto outcome = co_await kill_user(std::move(command));
      result = mapped(outcome);
      break;
    }
    if (action.kind == AdminUserActionKind::Nuke) {
      auto command = console_command(std::move(runtime), std::move(console), 611, name);
      auto outcome = co_await nuke_user(std::move(command));
      result = mapped(outcome);
      break;
    }
    // Register: the online form, from the live identity.
    auto command = console_command(std::move(runtime), std::move(console), 10200, name);
    command.encoding = protocol::Encoding::Utf8;
    auto outcome = co_await register_user_account(std::move(command), std::nullopt);
    result = mapped(outcome);
  } while (false);
  co_return std::move(*result);
}

}  // namespace brellix::features
