#include "features/accounts/password_changes.h"

#include <utility>

#include "features/accounts/account_operations.h"
#include "features/accounts/register_user.h"
#include "features/command/category_notices.h"
#include "features/command/notice_frames.h"
#include "features/command/user_commands.h"
#include "features/command/privileged_actor.h"
#include "features/command/operation_steps.h"
#include "observability/admin_action.h"
#include "observability/event_line.h"
#include "persistence/accounts/password_change.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/held_passwords.h"
#include "registry/login_auth.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "texts/composite_renderers.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {
namespace {

using texts::Key;
using Kind = OwnPasswordChange::Kind;

inline constexpr std::uint64_t kCategoryChange = 0x100;

void session_state_degraded() { observability::write_event_line("BRELLIX_PASSWORD_CHANGE_DEGRADED session-state"); }

enum class StoreOutcome : std::uint8_t { Stored, AlreadyStored, AccountState, InvalidPassword, Infrastructure };

// The account's new password on the blocking pool.
runtime::Awaitable<StoreOutcome> store_password_change(features::CommandRuntime runtime,
                                                       registry::AccountId account,
                                                       std::string password) {
  if (!runtime.login_auth || !runtime.database) co_return StoreOutcome::Infrastructure;
  auto work = [database = runtime.database, account, password = std::move(password)]()
      -> registry::LoginAuthResult<StoreOutcome> {
    auto changed = persistence::change_registered_password(*database, account, password, false);
    if (changed) return *changed ? StoreOutcome::AlreadyStored : StoreOutcome::Stored;
    switch (changed.error().kind) {
      case persistence::PersistenceErrorKind::AccountNotFound: return StoreOutcome::AccountState;
      case persistence::PersistenceErrorKind::InvalidPassword: return StoreOutcome::InvalidPassword;
      default: return StoreOutcome::Infrastructure;
    }
  };
  auto outcome = co_await runtime.login_auth->run_password_work(std::move(work));
  co_return outcome ? *outcome : StoreOutcome::Infrastructure;
}

registry::EncodedFrames text_reply(const features::CommandRuntime& runtime, Key key,
                                   std::initializer_list<texts::TextParam> params, bool reply, protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  if (!reply) return frames;
  auto text = protocol::encode_text(features::render_text(runtime, key, params), encoding);
  if (!text) return frames;
  if (auto frame = protocol::error_frame(text->view(), runtime.max_payload)) frames.push_back(std::move(*frame));
  return frames;
}

registry::EncodedFrames payload_reply(const features::CommandRuntime& runtime, const texts::Payload& text, bool reply) {
  registry::EncodedFrames frames;
  if (!reply || !text) return frames;
  if (auto frame = protocol::error_frame(text->view(), runtime.max_payload)) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace

bool is_storable_password(std::string_view password) {
  if (password.size() > 1024) return false;
  for (unsigned char byte : password) {
    if (byte < 32 || byte == 127) return false;
  }
  return true;
}

PasswordReplyFrames prepare_password_frames(const features::CommandRuntime& runtime) {
  PasswordReplyFrames frames;
  // Built in CP932 for the protocol language; a text that cannot be framed
  // leaves its frame empty and is then never sent.
  auto build = [&](const texts::Payload& text) -> protocol::SharedBytes {
    if (!text) return {};
    auto frame = protocol::error_frame(text->view(), runtime.max_payload);
    return frame ? std::move(*frame) : protocol::SharedBytes{};
  };
  frames.refusal = build(texts::render_wrong_number_of_arguments_bytes(runtime.locale, protocol::Encoding::Cp932));
  frames.confirmation = build(texts::render_set_pass_changed_cp932(runtime.locale));
  return frames;
}

runtime::Awaitable<OwnPasswordChange> change_own_password(features::CommandRuntime runtime,
                                                          registry::SessionKey key, protocol::SharedBytes password,
                                                          protocol::Encoding encoding) {
  OwnPasswordChange result;
  if (!runtime.registry) co_return result;
  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot || !*snapshot) co_return result;
  const auto identity = (*snapshot)->identity();
  result.reply = !identity.mode_error;
  const std::string_view bytes = password.view();
  if (!features::meets_password_minimum_length(runtime, bytes, encoding) ||
      !features::is_password_allowed(runtime, bytes, identity.nick, encoding) || !is_storable_password(bytes)) {
    result.kind = Kind::Refused;
    co_return result;
  }
  if (identity.account_id) {
    auto fresh = runtime.registry->snapshot_session(key);
    if (!fresh || !*fresh || (*fresh)->identity().account_id != identity.account_id) {
      session_state_degraded();
      co_return result;
    }
    auto written = registry::replace_account_password_on_terminals(*runtime.registry, key, *identity.account_id,
                                                                    registry::make_secret(bytes));
    if (!written) {
      session_state_degraded();
      co_return result;
    }
    std::string stored_password(bytes);
    const auto stored = co_await store_password_change(runtime, *identity.account_id, std::move(stored_password));
    switch (stored) {
      case StoreOutcome::Stored: break;
      // The account already had this password: nothing to confirm or relay.
      case StoreOutcome::AlreadyStored: co_return result;
      case StoreOutcome::AccountState:
        observability::write_event_line("BRELLIX_PASSWORD_CHANGE_DEGRADED account-state");
        co_return result;
      case StoreOutcome::InvalidPassword: result.kind = Kind::Refused; co_return result;
      case StoreOutcome::Infrastructure:
        observability::write_event_line("BRELLIX_PASSWORD_CHANGE_DEGRADED infrastructure");
        co_return result;
    }
    features::send_reply_line(runtime, identity.nick);
  } else {
    auto changed = registry::change_unregistered_password(*runtime.registry, key, registry::make_secret(bytes));
    if (!changed || *changed == registry::PasswordChange::Registered) {
      session_state_degraded();
      co_return result;
    }
    if (*changed == registry::PasswordChange::Unchanged) co_return result;
  }
  result.kind = Kind::Changed;
  result.name = identity.nick;
  co_return result;
}

runtime::Awaitable<void> relay_password_change(features::CommandRuntime runtime, std::string name,
                                               protocol::SharedBytes password, protocol::Encoding encoding) {
  auto relay = features::read_link_relay(runtime);
  if (!relay) co_return;
  auto text = protocol::decode_text(password.view(), encoding);
  if (!text) {
    observability::write_event_line("BRELLIX_PASSWORD_CHANGE_LINK_DEGRADED error=EncodingUnavailable");
    co_return;
  }
  auto sent = co_await relay->broadcast_privileged_text(701, name, *text, false);
  if (!sent) {
    observability::write_event_line("BRELLIX_PASSWORD_CHANGE_LINK_DEGRADED error={}", features::describe(sent.error()));
  }
}

runtime::Awaitable<registry::EncodedFrames> alter_user_password(features::CommandRuntime runtime,
                                                                ActorIdentity actor, bool reply, protocol::Encoding encoding,
                                                                std::optional<AlterPasswordRequest> request,
                                                                PasswordReplyFrames frames) {
  registry::EncodedFrames replies;
  auto refusal = [&]() {
    if (reply && !frames.refusal.empty()) replies.push_back(frames.refusal);
  };
  if (actor.level < registry::kLevelAdmin) {
    co_return payload_reply(runtime, texts::render_permission_denied_body_bytes(runtime.locale, encoding), reply);
  }
  if (!request) {
    refusal();
    co_return replies;
  }
  auto target_name = protocol::decode_text(request->target.view(), encoding);
  if (!target_name) co_return text_reply(runtime, Key::UNDECODABLE_ARGUMENTS, {}, reply, encoding);
  auto relay = features::read_link_relay(runtime);
  if (relay) {
    auto attached = co_await relay->list_link_attached_users();
    if (features::find_link_attached(attached, *target_name)) {
      co_return payload_reply(runtime, texts::render_permission_denied_body_bytes(runtime.locale, encoding), reply);
    }
  }
  if (!runtime.egress) co_return replies;
  auto target = runtime.egress->resolve_named_target(*target_name);
  if (!target) co_return replies;
  auto account = co_await features::lookup_registered_account(runtime, *target_name);
  if (!account) co_return replies;

  const auto* local = std::get_if<registry::LocalNamedTarget>(&*target);
  const auto* remote = std::get_if<registry::RemoteNamedTarget>(&*target);
  std::optional<std::uint64_t> level;
  if (local) level = local->level;
  if (remote) level = remote->level;
  if (!level && *account) level = static_cast<std::uint64_t>((*account)->level);
  if (!level) {
    // The offline text around the name, cut to the payload limit.
    if (!reply) co_return replies;
    auto payload = texts::render_private_message_offline_bytes(runtime.locale, *target_name, encoding);
    if (payload) {
      std::string_view bytes = payload->view();
      if (bytes.size() > runtime.max_payload) co_return replies;
      if (auto frame = protocol::error_frame(bytes, runtime.max_payload)) replies.push_back(std::move(*frame));
    }
    co_return replies;
  }
  if (*level >= actor.level) {
    co_return payload_reply(runtime, texts::render_alter_pass_target_denied_bytes(runtime.locale, encoding), reply);
  }
  const std::string_view password = request->password.view();
  if (!is_storable_password(password)) {
    refusal();
    co_return replies;
  }
  if (!features::target_session_matches(runtime, actor.actor, actor.name, actor.level)) co_return replies;

  const std::string stored_name = local ? local->target.snapshot->identity().nick.str()
                                  : remote ? remote->nick
                                           : (*account)->username;
  if (local && !local->target.snapshot->identity().account_id) {
    if (!registry::replace_unregistered_password(*runtime.registry, local->target.key, registry::make_secret(password))) {
      co_return replies;
    }
  }
  if (*account) {
    registry::AccountId id{};
    if ((*account)->id.size() != id.size()) co_return replies;
    std::copy((*account)->id.begin(), (*account)->id.end(), id.begin());
    std::string stored_password(password);
    auto stored = co_await store_password_change(runtime, id, std::move(stored_password));
    if (stored != StoreOutcome::Stored && stored != StoreOutcome::AlreadyStored) co_return replies;
    if (actor.actor.is_local()) features::send_reply_line(runtime, stored_name);
    if (local && local->target.snapshot->identity().account_id) {
      if (!registry::replace_account_password_on_terminals(*runtime.registry, local->target.key, id,
                                                           registry::make_secret(password))) {
        co_return replies;
      }
    }
  }
  if (actor.actor.is_local()) {
    auto brief = runtime.registry->summarize_session(*actor.actor.session);
    if (!brief || !*brief || (*brief)->nick != actor.name || (*brief)->level != actor.level) co_return replies;
  }
  auto notice = texts::render_alter_pass_wallop(runtime.locale, actor.name, stored_name);
  auto record = observability::new_admin_action(observability::NoticeKind::PasswordChange,
                                                observability::NoticeSourceKind::Actor, actor.name, stored_name);
  features::send_privileged_target_notice(runtime, kCategoryChange, notice, std::move(record));
  if (relay) {
    (void)co_await relay->broadcast_privileged_command(753, actor.name, request->payload, encoding,
                                                       !actor.actor.is_local());
  }
  co_return replies;
}

}  // namespace brellix::features

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

// A session's own password change (701, or the same change through a service
// or a channel text command): the answer by its route, then the relay.
CommandResult run_change_own_password(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  const protocol::Encoding encoding = command.encoding;
  const protocol::SharedBytes* password =
      command.parsed ? std::get_if<protocol::SharedBytes>(&*command.parsed) : nullptr;
  if (!command.session || !password) {
    // The session engine sends a malformed password change as the
    // invalid-arguments kind; a command without its field is answered the
    // same way.
    session_command::FrameList frames;
    if (execution.frames.invalid_arguments) frames.push_back(*execution.frames.invalid_arguments);
    co_return std::move(frames);
  }
  auto change_run = features::change_own_password(runtime, *command.session, *password, encoding);
  auto change = co_await std::move(change_run);
  using Kind = features::OwnPasswordChange::Kind;
  session_command::FrameList frames;
  if (change.kind == Kind::Refused && change.reply && execution.frames.invalid_arguments) {
    frames.push_back(*execution.frames.invalid_arguments);
  } else if (change.kind == Kind::Changed) {
    if (auto source = features::reply_source_of(command)) {
      // The route carries the text in the sender's encoding.
      if (auto text = texts::payload_of(protocol::encode_text(texts::lookup_protocol_text(texts::Key::SET_PASS_CHANGED, runtime.locale),
                                                command.encoding))) {
        frames = features::build_server_text_frames(runtime, !change.reply, source, text->view(), encoding);
      }
    } else if (change.reply && execution.frames.password_changed) {
      frames.push_back(*execution.frames.password_changed);
    }
  }
  if (change.kind == Kind::Changed) {
    // The change is committed before the relay: a failed relay (logged by
    // the relay) undoes nothing, and the answer stands.
    auto relay = features::relay_password_change(runtime, std::move(change.name), command.message.payload, encoding);
    co_await std::move(relay);
  }
  co_return frames;
}

}  // namespace brellix::features
