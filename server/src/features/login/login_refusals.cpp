#include "features/login/login_refusals.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/command/category_notices.h"
#include "features/command/executor_patterns.h"
#include "features/command/login_redirect.h"
#include "features/command/notice_frames.h"
#include "features/login/login_replies.h"
#include "features/login/login_services.h"
#include "features/login/login_unregistered_records.h"
#include "observability/admin_action.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "registry/login_auth.h"
#include "registry/session_registry.h"
#include "texts/protocol_text.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::RegisteredLoginRejection;

namespace {

using Fallback = LoginRun::Fallback;
using Reason = LoginAbortReason;

// The user-mode categories of a banned connection attempt: a ban set by an
// operator, and one set by a linked server.
constexpr std::uint32_t kCategoryBanConnect = 0x20;
constexpr std::uint32_t kCategoryServerBanConnect = 0x80;

// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> refuse_unregistered(LoginRun& run,
                                                       registry::login_outcome::UnregisteredRejected refused) {
  // Recorded as a refused unregistered login, not as a rejected one.
  run.trace->disarm();
  registry::UnregisteredLoginNotice notice{refused.username, refused.client_software, refused.origin_server,
                                           refused.client_version, run.address};
  auto records = run.execution.services.login->unregistered_records->record(
      run.execution.runtime, std::move(notice), run.request->identity.session_id.text());
  co_await std::move(records);
  if (!run.execution.frames.only_registered_login) co_return run.reject(RegisteredLoginRejection::AccountNotFound);
  co_return run.reject_with_frame(*run.execution.frames.only_registered_login,
                                  RegisteredLoginRejection::AccountNotFound);
}

// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> refuse_banned(LoginRun& run, registry::login_outcome::Banned banned) {
  run.trace->set_reason(Reason::Banned);
  const auto& runtime = run.execution.runtime;
  std::optional<protocol::SharedBytes> frame;
  if (auto payload = texts::render_banned_login_bytes(runtime.locale, banned.ban.reason, run.encoding)) {
    if (auto framed = protocol::login_error_frame(payload->view(), runtime.max_payload)) frame = std::move(*framed);
  }
  if (!frame) frame = run.execution.frames.invalid_login;
  // Sent directly: a banned address is not put on the recent-client list.
  bool delivered = frame ? run.send(session_command::LoginRejectedWithNotice{std::move(*frame),
                                                                             RegisteredLoginRejection::InvalidLogin})
                         : run.send(session_command::LoginRejected{RegisteredLoginRejection::InvalidLogin});
  if (!delivered) co_return CommandOutcome::FailedWithoutReply;

  // The operators are told, under the category of who set the ban.
  const std::string source = run.name + "!" + banned.client_address;
  const std::string target = banned.ban.user_pattern + "!" + banned.ban.address_pattern;
  const bool set_by_server = login_ascii_lower(banned.ban.admin).starts_with("server:");
  const std::uint32_t category = set_by_server ? kCategoryServerBanConnect : kCategoryBanConnect;
  const std::string notice = texts::render_ban_connection_wallop(runtime.locale, source, target, banned.ban.reason);
  auto record = observability::new_admin_action(observability::NoticeKind::BanConnect,
                                                observability::NoticeSourceKind::Server, runtime.server_name, source);
  observability::add_admin_action_field(record, observability::NoticeField::Ban, target);
  observability::add_admin_action_field(record, observability::NoticeField::Reason, banned.ban.reason);
  (void)features::send_user_mode_notice(features::notice_context_from_session(runtime), true, category,
                                       runtime.registry->collect_operator_notice_recipients(category), notice,
                                       "BRELLIX_BAN_CONNECTION_NOTICE_DEGRADED", std::move(record));

  auto relay = features::read_link_relay(runtime);
  if (relay) {
    const std::string payload = run.name + " " + banned.client_address;
    auto broadcast = relay->broadcast_privileged_text(8030, runtime.server_name, payload, false);
    auto done = co_await std::move(broadcast);
    if (!done) {
      observability::write_event_line("OPENNAP_PRIVILEGED_LINK_BROADCAST_DEGRADED error={} message_type=8030",
                                      features::describe(done.error()));
    }
  }
  if (runtime.login_auth) {
    auto attempt = runtime.login_auth->record_ban_sync_attempt(banned.ban.id, run.name, banned.client_address,
                                                               static_cast<std::int64_t>(run.now_unix));
    if (!co_await std::move(attempt)) observability::write_event_line("OPENNAP_BAN_ATTEMPT_DEGRADED persistence");
  }
  co_return session_command::login_rejected(RegisteredLoginRejection::InvalidLogin);
}

// A login reconnecting too fast gets the RECONNECT text and, when the
// server-link settings ask for it, ahead of it the address of a linked
// server with room for it (a redirect, message 821); the code stays 0.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> refuse_reconnecting(LoginRun& run) {
  const auto& runtime = run.execution.runtime;
  std::optional<protocol::SharedBytes> frame;
  if (auto payload = texts::render_reconnect_bytes(runtime.locale, run.encoding)) {
    if (auto framed = protocol::login_error_frame(payload->view(), runtime.max_payload)) frame = std::move(*framed);
  }
  if (!frame) co_return run.reject(RegisteredLoginRejection::InvalidLogin);
  auto* services = run.execution.services.login.get();
  if (services->redirect_on_reconnect_cooldown()) {
    auto ask = services->linked_servers->linked_server_user_counts();
    const std::vector<LinkedServerLoad> servers = co_await std::move(ask);
    if (const auto picked = pick_redirect_server(servers)) {
      frame = prepend_redirect_frame(std::move(*frame), &servers[*picked], run.encoding, runtime.max_payload);
    }
  }
  co_return run.reject_with_frame(std::move(*frame), RegisteredLoginRejection::InvalidLogin);
}

}  // namespace

CommandOutcome refuse_server_full(LoginRun& run, std::uint64_t local_users) {
  run.trace->set_reason(Reason::ServerFull);
  auto input = run.refusal_input();
  auto sent = features::refuse_login_server_full(run.execution.runtime, std::move(input), local_users);
  return sent ? session_command::login_rejected(*sent) : CommandOutcome::FailedWithoutReply;
}

// Key 48 with the count of local users, code 0; a registry failure ends the
// login without a verdict.
CommandOutcome refuse_rate_limited(LoginRun& run) {
  run.trace->set_reason(Reason::ServerFull);
  auto count = run.execution.runtime.registry->count_terminals();
  if (!count) return CommandOutcome::FailedWithoutReply;
  return run.reject_with_payload(texts::render_new_login_rate_limit_bytes(run.execution.runtime.locale, *count, run.encoding),
                                 RegisteredLoginRejection::InvalidLogin, Fallback::NoFrame);
}

// The verdict for a decision that is not an activation.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> refuse_for_decision(LoginRun& run, registry::LoginCheckOutcome& decision) {
  namespace outcome = registry::login_outcome;
  const auto& runtime = run.execution.runtime;
  const auto locale = runtime.locale;
  if (std::holds_alternative<outcome::StorageFailed>(decision)) {
    run.trace->abort("authenticate", Reason::AccountStorageFailed,
                     registry::describe(registry::LoginAuthError::Storage));
    co_return run.reject_for_server_fault();
  }
  if (auto* refused = std::get_if<outcome::UnregisteredRejected>(&decision)) {
    auto refuse = refuse_unregistered(run, *refused);
    co_return co_await std::move(refuse);
  }
  if (auto* banned = std::get_if<outcome::Banned>(&decision)) {
    auto refuse = refuse_banned(run, *banned);
    co_return co_await std::move(refuse);
  }
  if (auto* preset = std::get_if<outcome::PresetRejected>(&decision)) {
    run.trace->set_reason(Reason::Client);
    co_return run.reject_with_text(preset->texts.fixed, RegisteredLoginRejection::InvalidLogin, Fallback::NoFrame);
  }
  if (std::holds_alternative<outcome::SameAddressLimit>(decision)) {
    run.trace->set_reason(Reason::ConnectionLimit);
    co_return run.reject_with_payload(texts::render_too_many_same_ip_bytes(locale, run.encoding),
                                      RegisteredLoginRejection::InvalidLogin, Fallback::NoFrame);
  }
  if (std::holds_alternative<outcome::NewLoginRateLimit>(decision)) co_return refuse_rate_limited(run);
  if (std::holds_alternative<outcome::ReconnectTooFast>(decision)) {
    run.trace->set_reason(Reason::ReconnectCooldown);
    auto refuse = refuse_reconnecting(run);
    co_return co_await std::move(refuse);
  }
  if (std::holds_alternative<outcome::CommonPasswordRejected>(decision)) {
    run.trace->set_reason(Reason::CommonPassword);
    co_return run.reject_with_payload(texts::render_invalid_login_password_bytes(locale, run.encoding),
                                      RegisteredLoginRejection::WrongPassword, Fallback::Prepared);
  }
  if (std::holds_alternative<outcome::InvalidClientSoftware>(decision)) {
    run.trace->set_reason(Reason::Client);
    co_return run.reject_with_payload(texts::render_invalid_software_bytes(locale, run.encoding),
                                      RegisteredLoginRejection::InvalidLogin, Fallback::Prepared);
  }
  if (std::holds_alternative<outcome::AccessDenied>(decision)) {
    run.trace->set_reason(Reason::AccessRestricted);
    if (!run.execution.frames.invalid_login) co_return run.reject(RegisteredLoginRejection::InvalidLogin);
    co_return run.reject_with_frame(*run.execution.frames.invalid_login, RegisteredLoginRejection::InvalidLogin);
  }
  auto& rejected = std::get<outcome::AccountRejected>(decision);
  if (rejected.reason == outcome::RejectReason::AccountDisabled) {
    run.trace->set_reason(Reason::AccountDisabled);
    co_return run.reject(RegisteredLoginRejection::AccountDisabled);
  }
  run.trace->set_reason(Reason::WrongPassword);
  if (!run.execution.frames.invalid_login) co_return run.reject(RegisteredLoginRejection::WrongPassword);
  co_return run.reject_with_frame(*run.execution.frames.invalid_login, RegisteredLoginRejection::WrongPassword);
}

}  // namespace brellix::features
