// 8020: one registered account as a linked server knows it. The account
// store decides by the version stamp (last seen) which side holds the newer
// account; the user's terminals here follow the stored account (a raised
// level is applied and announced, a replaced password closes them), and the
// newer version goes back to every link when the store says so.
#include "features/accounts/linked_account_changes.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "features/command/category_notices.h"
#include "features/command/level_names.h"
#include "features/command/multi_login.h"
#include "links/codec/account_messages.h"
#include "observability/admin_action.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/recovery.h"
#include "registry/link_users.h"
#include "registry/login_auth.h"
#include "registry/terminal_changes.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {

namespace {

constexpr std::uint8_t kConsoleLevel = 5;
constexpr std::uint8_t kLinkWallopCategory = 7;

// What the store answered, in the terms of the job.
struct SyncDecision {
  std::optional<persistence::LinkedUserRecord> rebroadcast;
  std::optional<std::array<std::uint8_t, 16>> account_id;
  bool accepted = false;
  bool check_sessions = false;
  bool credential_replaced = false;
};

SyncDecision decide(const persistence::LinkRegistrationOutcome& outcome) {
  SyncDecision decision;
  decision.rebroadcast = outcome.record;
  if (outcome.account_exists) decision.account_id = outcome.user_id;
  decision.accepted = outcome.credential_agrees;
  decision.check_sessions = outcome.peer_current;
  decision.credential_replaced = outcome.credential_replaced;
  return decision;
}

persistence::LinkedUserRecord to_store_record(const links::RegisteredAccountRecord& record) {
  persistence::LinkedUserRecord stored;
  stored.level = record.level;
  stored.username = record.nick;
  stored.password = std::string(record.credential.view());
  stored.downloads = static_cast<std::int64_t>(record.downloads);
  stored.uploads = static_cast<std::int64_t>(record.uploads);
  stored.last_ipv4 = record.last_ipv4;
  stored.last_seen = static_cast<std::int64_t>(record.last_seen);
  stored.state_bits = static_cast<std::int64_t>(record.state_bits);
  stored.password_encoded = true;
  return stored;
}

links::RegisteredAccountRecord to_link_record(const persistence::LinkedUserRecord& stored) {
  links::RegisteredAccountRecord record;
  record.nick = stored.username;
  record.credential = links::WipedBytes(std::vector<std::uint8_t>(stored.password.begin(), stored.password.end()));
  record.level = static_cast<std::uint8_t>(stored.level);
  record.downloads = static_cast<std::uint64_t>(stored.downloads);
  record.uploads = static_cast<std::uint64_t>(stored.uploads);
  record.last_ipv4 = static_cast<std::uint32_t>(stored.last_ipv4);
  record.last_seen = static_cast<std::uint64_t>(stored.last_seen);
  record.state_bits = static_cast<std::uint64_t>(stored.state_bits);
  return record;
}

// The raised level told to the user, to the operators following LEVEL
// notices and, as an 8015 of category 7, to the linked servers. The user's
// own terminals (`raised` and every one told above) are told once, by the
// text addressed to them, not again as operators.
runtime::Awaitable<void> announce_raised_level(LinkedContext context, std::string name_key, std::string nick,
                                               std::uint8_t level, std::string server_label,
                                               registry::SessionKey raised) {
  const auto& runtime = context->runtime;
  const auto level_name = features::level_display_name(runtime, level);
  std::vector<registry::SessionKey> own{raised};
  auto terminals = runtime.registry->snapshot_user_terminals(name_key);
  if (!terminals) {
    write_line("BRELLIX_LINK_LEVEL_NOTICE_DEGRADED target-terminals error=" +
               std::string(registry::describe(terminals.error())));
  } else {
    bool refused = false;
    bool accepted = false;
    for (const auto& terminal : *terminals) {
      own.push_back(terminal.key_copy);
      auto text = texts::render_server_level_set_bytes(runtime.locale, server_label, level_name, level,
                                                       terminal.identity().encoding);
      if (!text) continue;
      auto frame = protocol::error_frame(text->view(), runtime.max_payload);
      if (!frame) continue;
      (runtime.registry->push_frame_to_session(terminal.key_copy, std::move(*frame)) ? accepted : refused) = true;
    }
    if (refused && !accepted) write_line("BRELLIX_LINK_LEVEL_NOTICE_DEGRADED target-notice");
  }
  const auto text = texts::render_level1(runtime.locale, server_label, nick, level_name, level);
  auto record = observability::new_admin_action(observability::NoticeKind::LevelChange,
                                                observability::NoticeSourceKind::Server, server_label, nick);
  observability::add_admin_action_field_owned(record, observability::NoticeField::Level,
                                              level_name + " (" + std::to_string(level) + ")");
  auto recipients = runtime.registry->collect_level_notice_recipients();
  if (recipients) {
    std::erase_if(*recipients, [&own](const registry::RecipientRecord& recipient) {
      return std::find(own.begin(), own.end(), recipient.key) != own.end();
    });
  }
  (void)features::send_user_mode_notice(features::notice_context_from_session(runtime), true,
                                        features::kCategoryLevel, std::move(recipients), text,
                                        "BRELLIX_LINK_LEVEL_NOTICE_DEGRADED", std::move(record));
  auto relaying = context->links->relay_error_notice(kLinkWallopCategory, text);
  if (co_await std::move(relaying) == features::LinkedSend::Failed) {
    write_line("BRELLIX_REMOTE_WALLOP_DEGRADED category=" + std::to_string(kLinkWallopCategory));
  }
}

// The user's terminals against the stored account; false on a failure that
// ends the job with outcome 3.
runtime::Awaitable<bool> reconcile_terminals(LinkedContext context, std::string nick, links::WipedBytes credential,
                                             std::optional<std::array<std::uint8_t, 16>> account_id,
                                             std::uint8_t level, bool muzzled, bool credential_replaced,
                                             std::string server_label) {
  const auto& runtime = context->runtime;
  const auto name_key = registry::name_key(nick);
  auto holder = runtime.registry->snapshot_session_by_name(name_key);
  if (!holder) co_return false;
  if (!*holder) co_return true;
  bool disconnect = credential_replaced;
  if (!disconnect) {
    auto encoded = registry::encoded_login_password(*runtime.registry, (*holder)->key_copy);
    if (!encoded || !*encoded) co_return false;
    disconnect = **encoded != credential.view();
    persistence::wipe_secret(**encoded);
  }
  if (disconnect) {
    // A password that no longer opens the account: every terminal of the
    // user below Console goes, told which server killed it.
    auto terminals = runtime.registry->snapshot_user_terminals(name_key);
    if (!terminals) co_return false;
    features::recheck_user_terminals_after_server_kill(runtime, *terminals, true, server_label);
    co_return true;
  }
  std::optional<registry::AccountId> account;
  if (account_id) account = *account_id;
  auto applied = registry::apply_registration_to_terminals(*runtime.registry, (*holder)->key_copy, account, level,
                                                           muzzled);
  if (!applied) co_return false;
  if (!*applied || !(*applied)->raised_from) co_return true;
  auto announcing =
      announce_raised_level(context, name_key, (*applied)->identity.identity.nick.str(), level, server_label,
                            (*holder)->key_copy);
  co_await std::move(announcing);
  co_return true;
}

}  // namespace

runtime::Awaitable<LinkHandlerOutcome> apply_registered_account(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message message) {
  if (origin.kind == LinkOriginKind::Routed) co_return LinkHandlerOutcome::Fatal;
  auto dialect_byte = co_await query_link_session_dialect(context, origin.generation);
  const auto dialect = static_cast<links::LinkDialect>(dialect_byte.value_or(0));
  const auto mode = origin.text_flag != 0 ? links::LinkTextMode::Utf8 : links::LinkTextMode::Cp932;
  auto record = links::decode_account_update(message, mode, dialect);
  if (!record) co_return LinkHandlerOutcome::Refused;
  // Console is never granted over a link: no command grants it, and the
  // stored level would raise live terminals to it.
  if (record->level >= kConsoleLevel) {
    write_line("BRELLIX_SERVER_LINK_REGISTERED_SYNC_REFUSED error_id=console-level");
    co_return LinkHandlerOutcome::Refused;
  }
  links::AccountExtensionRead email = links::AccountExtension::NotExtended;
  if (dialect == links::LinkDialect::Brellix) email = links::decode_account_email(message, mode);
  const bool extended = !std::holds_alternative<links::AccountExtension>(email) ||
                        std::get<links::AccountExtension>(email) != links::AccountExtension::NotExtended;
  const auto settings = context->link_settings->borrow();
  if (extended && !settings.sync_registered) co_return LinkHandlerOutcome::NotPassedOn;

  const auto& runtime = context->runtime;
  if (!runtime.database || !runtime.login_auth) co_return LinkHandlerOutcome::Refused;
  const std::string server_label = std::to_string(origin.route_id);
  const bool muzzled = (record->state_bits & 1) != 0;
  const auto level = record->level;
  const std::string nick = record->nick;
  links::WipedBytes credential = record->credential;

  auto store = [database = runtime.database, stored = to_store_record(*record),
                force = settings.accept_remote_users]() mutable
      -> registry::StoreResult<persistence::LinkRegistrationOutcome> {
    auto outcome = persistence::register_link_synced_account(*database, std::move(stored), force);
    if (!outcome) return std::unexpected(registry::StoreFailure{"link account sync failed"});
    return std::move(*outcome);
  };
  record->credential.wipe();
  auto storing = runtime.login_auth->run_store_call(std::move(store));
  auto stored = co_await std::move(storing);
  if (!stored) co_return LinkHandlerOutcome::Refused;
  auto decision = decide(*stored);
  if (stored->record) persistence::wipe_secret(stored->record->password);

  // The recovery address goes with an accepted statement only.
  const auto* address = std::get_if<std::string>(&email);
  const bool clear = std::holds_alternative<links::AccountExtension>(email) &&
                     std::get<links::AccountExtension>(email) == links::AccountExtension::NoAddress;
  if (decision.accepted && decision.account_id && (address || clear)) {
    auto write = [database = runtime.database, id = *decision.account_id,
                  address = address ? std::optional<std::string>(*address) : std::nullopt,
                  server_label]() -> registry::StoreResult<bool> {
      auto changed = persistence::apply_linked_recovery_email(*database, id, address, server_label);
      if (!changed) return std::unexpected(registry::StoreFailure{"recovery e-mail"});
      return *changed;
    };
    auto writing = runtime.login_auth->run_store_call(std::move(write));
    if (!co_await std::move(writing)) {
      write_line("BRELLIX_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=recovery-email");
    }
  }

  bool terminal_failure = false;
  if (decision.check_sessions) {
    auto reconciling = reconcile_terminals(context, nick, std::move(credential), decision.account_id, level, muzzled,
                                           decision.credential_replaced, server_label);
    terminal_failure = !co_await std::move(reconciling);
  }

  if (decision.rebroadcast) {
    auto sending = context->links->broadcast_registered_account(to_link_record(*decision.rebroadcast));
    persistence::wipe_secret(decision.rebroadcast->password);
    if (co_await std::move(sending) != features::LinkedSend::Sent) co_return LinkHandlerOutcome::Refused;
  }
  if (terminal_failure) co_return LinkHandlerOutcome::Refused;
  co_return decision.accepted && origin.kind == LinkOriginKind::Wrapped ? LinkHandlerOutcome::Handled : LinkHandlerOutcome::NotPassedOn;
}

}  // namespace brellix::features
