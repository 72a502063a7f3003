#include "features/login/login_replies.h"

#include <utility>

#include "features/command/message_delivery.h"
#include "protocol/text_payload.h"
#include "settings/store/settings_control.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using session_command::RegisteredLoginRejection;

constexpr std::uint64_t kModeSameNick = 0x8000000;
constexpr std::uint16_t kDuplicateLoginSignal = 748;
constexpr registry::UserLevel kLevelModerator = 2;

bool reconnect_cooldown_on(const features::CommandRuntime& runtime) {
  if (!runtime.settings) return true;
  auto limits = runtime.settings->connection_limits.read();
  if (!limits) return true;
  return (*limits)->reconnect_cooldown_enabled;
}

// `encoded` is the refusal's catalogue payload in the client's encoding;
// absent when the text could not be encoded.
LoginRefusalResult refuse_with_payload(const features::CommandRuntime& runtime, LoginRefusalInput input,
                                       const texts::Payload& encoded, RegisteredLoginRejection reason) {
  if (!encoded) return send_login_refusal(std::move(input.reply), RegisteredLoginRejection::Infrastructure);
  auto frame = protocol::login_error_frame(encoded->view(), runtime.max_payload);
  if (!frame) return send_login_refusal(std::move(input.reply), RegisteredLoginRejection::Infrastructure);
  return send_login_refusal_with_frame(runtime, std::move(input), std::move(*frame), reason);
}

}  // namespace

LoginRefusalResult refuse_login_access_denied(const features::CommandRuntime& runtime, LoginRefusalInput input) {
  auto text = texts::render_login_access_denied_bytes(runtime.locale, input.encoding);
  return refuse_with_payload(runtime, std::move(input), text, RegisteredLoginRejection::InvalidLogin);
}

LoginRefusalResult refuse_login_server_full(const features::CommandRuntime& runtime, LoginRefusalInput input,
                                            std::uint64_t local_users) {
  auto text = texts::render_new_login_rate_limit_bytes(runtime.locale, local_users, input.encoding);
  return refuse_with_payload(runtime, std::move(input), text, RegisteredLoginRejection::Infrastructure);
}

LoginRefusalResult refuse_login_duplicate_username(const features::CommandRuntime& runtime, LoginRefusalInput input) {
  auto text = texts::render_duplicate_username_rejection_bytes(runtime.locale, input.encoding);
  return refuse_with_payload(runtime, std::move(input), text, RegisteredLoginRejection::DuplicateUsername);
}

LoginRefusalResult refuse_login_unusable_username(const features::CommandRuntime& runtime, LoginRefusalInput input,
                                                  std::string_view username) {
  auto text = texts::render_unusable_username_login_rejection_bytes(runtime.locale, username, input.encoding);
  return refuse_with_payload(runtime, std::move(input), text, RegisteredLoginRejection::InvalidLogin);
}

LoginRefusalResult send_login_refusal_with_frame(const features::CommandRuntime& runtime, LoginRefusalInput input,
                                                 protocol::SharedBytes frame, RegisteredLoginRejection reason) {
  if (input.recent_addresses && reconnect_cooldown_on(runtime)) {
    input.recent_addresses->remember(input.address, input.now_unix);
  }
  if (!input.reply.send(session_command::LoginRejectedWithNotice{std::move(frame), reason})) return std::nullopt;
  return reason;
}

LoginRefusalResult send_login_refusal(session_command::LoginReplySender reply, RegisteredLoginRejection reason) {
  if (!reply.send(session_command::LoginRejected{reason})) return std::nullopt;
  return reason;
}

runtime::Awaitable<void> notify_duplicate_login_attempt(features::CommandRuntime runtime,
                                                        DuplicateLoginAttempt attempt, RemoteUserDelivery* remote) {
  const bool privileged = attempt.holder_level >= kLevelModerator;
  const std::string address = attempt.address.text();
  for (const auto& terminal : runtime.egress->expand_user_terminals(attempt.holder)) {
    if (!privileged) {
      const protocol::Message signal{kDuplicateLoginSignal, {}};
      co_await deliver_user_message(runtime, terminal, signal, remote);
      continue;
    }
    const bool local = !terminal.remote && terminal.snapshot;
    const bool same_nick_off =
        local ? (terminal.snapshot->identity().user_mode & kModeSameNick) != 0 : attempt.remote_same_nick_off;
    if (same_nick_off) continue;
    const protocol::Encoding encoding = local ? terminal.snapshot->identity().encoding : attempt.remote_encoding;
    auto encoded = texts::render_duplicate_login_attempt_bytes(runtime.locale, attempt.client_info, address, encoding);
    if (!encoded) continue;
    const auto notice = protocol::error_message(std::move(*encoded));
    co_await deliver_user_message(runtime, terminal, notice, remote);
  }
}

}  // namespace brellix::features
