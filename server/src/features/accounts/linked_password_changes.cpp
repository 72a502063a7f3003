// What administrators and users of linked servers change of passwords here:
// another user's password set by an administrator there (753), and a remote
// user's own new password (701).
#include "features/accounts/linked_account_changes.h"

#include <string>
#include <utility>

#include "features/accounts/password_changes.h"
#include "features/command/linked_actor.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/link_accounts.h"
#include "protocol/moderation_commands.h"
#include "protocol/user_info.h"
#include "registry/account_store.h"

namespace brellix::features {

// 753: another user's password, set by an administrator of a linked server.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_password_change(LinkedContext context, LinkMessageOrigin origin,
                                                                   protocol::Message message) {
  auto parsed = protocol::parse_linked_753(message);
  if (!parsed) co_return LinkHandlerOutcome::Fatal;
  auto actor = resolve_remote_actor(context->runtime.egress->remote_users(), origin, message);
  if (!actor) co_return LinkHandlerOutcome::Refused;
  features::ActorIdentity identity{features::CommandActor::remote(), actor->name,
                                   static_cast<registry::UserLevel>(actor->level()), actor->owning_link()};
  features::AlterPasswordRequest request{parsed->value.target, parsed->value.value, parsed->value.payload};
  auto runtime = features::clone_command_runtime(context->runtime);
  auto frames = features::prepare_password_frames(runtime);
  auto altering = features::alter_user_password(std::move(runtime), std::move(identity), false,
                                                origin.encoding(), std::move(request), std::move(frames));
  (void)co_await std::move(altering);  // never answered
  co_return LinkHandlerOutcome::Handled;
}

// 701: a remote user's own new password. The remote credential always
// follows; a local account of the same name follows only when the remote
// user had proved it holds that account (its announced credential equals
// the account's link credential), so that no user of a linked server can
// take over an account here by sharing its name.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_own_password(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message message) {
  auto parsed = protocol::parse_linked_701(message);
  if (!parsed) co_return LinkHandlerOutcome::Handled;
  auto actor = resolve_remote_actor(context->runtime.egress->remote_users(), origin, message);
  if (!actor) co_return LinkHandlerOutcome::Handled;
  registry::SharedSecret password = registry::make_secret(parsed->value.view());
  if (password->view().empty() || !is_storable_password(password->view())) co_return LinkHandlerOutcome::Handled;

  const auto& runtime = context->runtime;
  std::optional<registry::AccountId> proven;
  if (runtime.database && runtime.login_auth) {
    auto announced = actor->record.credential ? std::string(actor->record.credential->view()) : std::string();
    // Account work runs under a permit of the account store's gate.
    auto lookup = [database = runtime.database, name = actor->name,
                   announced = std::move(announced)]() -> registry::StoreResult<std::optional<registry::AccountId>> {
      auto matched = persistence::match_link_credential(*database, name, announced);
      if (!matched) return std::unexpected(registry::StoreFailure{"account lookup failed"});
      return *matched;
    };
    auto matching = runtime.login_auth->run_store_call(std::move(lookup));
    auto matched = co_await std::move(matching);
    if (!matched) {
      write_line("BRELLIX_PASSWORD_CHANGE_DEGRADED account-state");
      co_return LinkHandlerOutcome::Handled;
    }
    proven = *matched;
  }
  const auto replaced = runtime.egress->remote_users().replace_remote_user_credential(
      actor->name, actor->owning_link(), persistence::slavanap_encode_password(password->view()));
  if (replaced != 1 || !proven || !runtime.login_auth) co_return LinkHandlerOutcome::Handled;
  auto changing = runtime.login_auth->change_account_password(*proven, password, actor->name);
  auto changed = co_await std::move(changing);
  if (!changed) write_line("BRELLIX_PASSWORD_CHANGE_DEGRADED account-state");
  co_return LinkHandlerOutcome::Handled;
}

}  // namespace brellix::features
