#include "features/messaging/private_messages.h"

#include <string>
#include <utility>
#include <vector>

#include "channels/channel_text.h"
#include "features/command/notice_frames.h"
#include "features/command/user_commands.h"
#include "features/consent/login_consent.h"
#include "features/messaging/private_message_services.h"
#include "features/messaging/offline_messages.h"
#include "features/command/level_names.h"
#include "features/command/service_messages.h"
#include "protocol/text_payload.h"
#include "registry/terminal_preferences.h"
#include "settings/store/settings_control.h"
#include "support/unicode.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

constexpr std::uint16_t kPrivateMessage = 205;
constexpr std::uint16_t kQueueLimitEcho = 609;
constexpr registry::UserLevel kLevelLeech = 0;
constexpr registry::UserLevel kLevelModerator = 2;
constexpr std::string_view kSpacedQueueRequest = "// WantQueue";
constexpr std::string_view kQueueRequest = "//WantQueue";

bool blank(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c >= 0x21) return false;
  }
  return true;
}

// The text checks of a private message, which read nothing of the
// registry: within the byte limit once encoded, not blank, and free of RTF
// unless the settings allow it. `text` is `bytes` read in `encoding`; where
// encoding it again gives those same bytes back (UTF-8, or ASCII), they are
// checked as they are.
bool private_text_acceptable(const features::CommandRuntime& runtime, std::string_view text, std::string_view bytes,
                             protocol::Encoding encoding) {
  std::optional<protocol::SharedBytes> reencoded;
  std::string_view encoded = bytes;
  if (encoding != protocol::Encoding::Utf8 && !protocol::is_ascii(bytes)) {
    auto encoded_text = protocol::encode_text(text, encoding);
    if (!encoded_text) return false;
    reencoded = std::move(*encoded_text);
    encoded = reencoded->view();
  }
  const std::uint64_t byte_limit = runtime.settings ? runtime.settings->private_message_limit.load() : 8192;
  if (encoded.size() > byte_limit) return false;
  if (blank(text)) return false;
  const bool rtf_allowed = runtime.settings && runtime.settings->channel_rtf.load();
  return channels::is_rtf_free_or_allowed(encoded, encoding, rtf_allowed);
}

// A leech's queue request: the accept-failed (609) echo of its payload and the refusal.
registry::EncodedFrames leech_queue_refusal(const features::CommandRuntime& runtime, const protocol::SharedBytes& payload,
                                            protocol::Encoding encoding) {
  registry::EncodedFrames replies;
  if (auto echo = protocol::encode_frame({kQueueLimitEcho, payload}, runtime.max_payload)) {
    replies.push_back(std::move(*echo));
  }
  const std::string role = features::level_display_name(runtime, kLevelLeech);
  const std::string refusal =
      texts::render_protocol_text(texts::Key::QUEUE_LEECH, runtime.locale, {{"role_display_name", role}});
  if (auto frame = protocol::error_text_frame(refusal, encoding, runtime.max_payload)) {
    replies.push_back(std::move(*frame));
  }
  return replies;
}

// The offline reply, naming the target as typed, encoded again only here.
registry::EncodedFrames offline_reply(const features::CommandRuntime& runtime, std::string_view typed,
                                      std::string_view target_bytes, protocol::Encoding encoding, bool quiet,
                                      const std::optional<features::ServerTextSource>& source) {
  auto encoded_typed = protocol::encode_text(typed, encoding);
  const std::string typed_bytes = encoded_typed ? encoded_typed->to_string() : std::string(target_bytes);
  return offline_reply_server_text(runtime, typed_bytes, encoding, quiet, source);
}

// What MsgServ relays of a message stored for an offline target: the
// target's lowercased name and the text; empty when either cannot be encoded.
std::string offline_relay_text(std::string_view typed, const std::string& text, protocol::Encoding encoding) {
  std::string relay_text;
  if (auto lowered = support::lowercase_utf8(typed)) {
    if (auto relay = protocol::encode_text(*lowered + " " + text, encoding)) relay_text = relay->to_string();
  }
  return relay_text;
}

// The refusal of a queue request that the membership gate blocks.
registry::EncodedFrames queue_gate_refusal(const features::CommandRuntime& runtime, protocol::Encoding encoding) {
  registry::EncodedFrames refusal;
  if (auto frame = protocol::error_text_frame(
          texts::lookup_protocol_text(texts::Key::MEMBERSHIP_GATE_REQUIRED, runtime.locale), encoding,
          runtime.max_payload)) {
    refusal.push_back(std::move(*frame));
  }
  return refusal;
}

// A local target's terminals get the message: those the route's pass read,
// or, when the handler waited since, those read again now.
UserDelivery deliver_to_local_target(const features::CommandRuntime& runtime, registry::PrivateMessageRoute& route,
                                     const registry::LocalMessageTarget& local, std::string_view sender_nick,
                                     std::string_view text, bool waited) {
  const auto to = waited ? runtime.egress->recipients_of_user(local.target.name_key) : std::move(route.recipients);
  const auto result =
      runtime.egress->deliver(to, registry::DeliveryPayload::user_text(user_text_message(sender_nick, text), true));
  return result == registry::DeliveryOutcome::NoLiveTerminal ? UserDelivery::Gone : UserDelivery::Refused;
}

// The private message (205) payload for a linked target, in the links'
// encoding: the sender's name, a space and the text; nothing when either cannot
// be encoded.
std::optional<std::string> linked_message_payload(std::string_view sender_nick, std::string_view text) {
  auto name = protocol::encode_text(sender_nick, kLinkEncoding);
  auto body = protocol::encode_text(text, kLinkEncoding);
  if (!name || !body) return std::nullopt;
  std::string payload = name->to_string();
  payload.append(" ").append(body->view());
  return payload;
}

}  // namespace

namespace {

// The offline reply, naming the target as typed.
registry::EncodedFrames offline_of(const features::CommandRuntime& runtime, const PrivateMessageCommand& command,
                                   const PrivateMessageStart& start) {
  return offline_reply(runtime, start.typed, command.message->target.view(), command.encoding,
                       start.route.sender->mode_error, command.source);
}

// After the queue checks: the muzzle, MSG, cloak and ignore rules and the
// copies for the sender's other terminals; the replies that end the
// message, or nothing when it goes on to its delivery.
std::optional<MessageReplies> check_before_delivery(const features::CommandRuntime& runtime,
                                                    const PrivateMessageCommand& command,
                                                    const PrivateMessageStart& start,
                                                    PrivateMessageServices* services) {
  const registry::SessionBrief& sender = *start.route.sender;
  const auto& found = *start.route.target;
  const auto* local = std::get_if<registry::LocalMessageTarget>(&found);
  const auto* linked = std::get_if<registry::RemoteMessageTarget>(&found);
  const std::uint64_t target_level = local ? local->level : linked->level;
  const bool target_cloaked = local ? local->cloaked : linked->cloaked;
  const bool target_msg_off = local ? local->messages_off : linked->messages_off;
  if (sender.muzzled && target_level < kLevelModerator) {
    if (target_msg_off) return registry::EncodedFrames{};
    return catalogue_server_text(runtime, texts::Key::PERMISSION_DENIED_BODY, command.encoding, sender.mode_error,
                                 command.source);
  }
  if (services) {
    services->send_im_copies(command.sender, sender, local ? local->nick : linked->nick, start.typed, start.text);
  }
  if (target_msg_off) return registry::EncodedFrames{};
  if (sender.level < kLevelModerator) {
    if (target_level >= kLevelModerator && target_cloaked) return offline_of(runtime, command, start);
    // A linked target's ignore lists are its own server's.
    if (local && local->ignores_sender) return offline_of(runtime, command, start);
  }
  return std::nullopt;
}

// The delivery to a local target, and the offline reply when it is gone.
MessageReplies deliver_locally(const features::CommandRuntime& runtime, const PrivateMessageCommand& command,
                               PrivateMessageStart& start, bool waited) {
  const auto& local = std::get<registry::LocalMessageTarget>(*start.route.target);
  const auto outcome =
      deliver_to_local_target(runtime, start.route, local, start.route.sender->nick, start.text, waited);
  if (outcome == UserDelivery::Gone) return offline_of(runtime, command, start);
  return registry::EncodedFrames{};
}

}  // namespace

PrivateMessageStep start_private_message(const features::CommandRuntime& runtime,
                                         const PrivateMessageCommand& command, PrivateMessageServices* services) {
  const registry::EncodedFrames none;
  const protocol::Encoding encoding = command.encoding;

  // The text checks read nothing of the registry, so they come first and
  // the sender and the target are then read in one pass. A text that fails
  // them is answered as if the sender had been read first: with an
  // unreadable registry, RegistryUnavailable; otherwise nothing.
  auto silently_dropped = [&]() -> MessageReplies {
    if (!runtime.registry->summarize_session(command.sender)) {
      return std::unexpected(MessageCommandError::RegistryUnavailable);
    }
    return none;
  };
  if (!command.message) return silently_dropped();
  const std::string_view target_bytes = command.message->target.view();
  const std::string_view text_bytes = command.message->text.view();
  auto typed = protocol::decode_text(target_bytes, encoding);
  auto text = protocol::decode_text(text_bytes, encoding);
  if (!typed || !text) return silently_dropped();
  if (!private_text_acceptable(runtime, *text, text_bytes, encoding)) return silently_dropped();

  auto route = runtime.egress->resolve_private_message(command.sender, *typed);
  if (!route) return std::unexpected(MessageCommandError::RegistryUnavailable);
  if (!route->sender) return none;
  if (*text == kSpacedQueueRequest && route->sender->level == kLevelLeech) {
    return leech_queue_refusal(runtime, command.message->payload, encoding);
  }
  if (!route->target) return std::unexpected(MessageCommandError::RegistryUnavailable);

  PrivateMessageStart start{PrivateMessageStart::Rest::UnknownTarget, std::move(*typed), std::move(*text),
                            std::move(*route)};
  const auto& found = *start.route.target;
  if (std::holds_alternative<std::monostate>(found)) return start;
  if (services && (start.text == kQueueRequest || start.text == kSpacedQueueRequest)) {
    start.rest = PrivateMessageStart::Rest::QueueRequest;
    return start;
  }
  if (auto end = check_before_delivery(runtime, command, start, services)) return std::move(*end);
  if (std::holds_alternative<registry::RemoteMessageTarget>(found)) {
    start.rest = PrivateMessageStart::Rest::LinkedTarget;
    return start;
  }
  return deliver_locally(runtime, command, start, false);
}

// kept alive by: the caller, which awaits this call in place (the command executor keeps its runtime for the whole command)
runtime::Awaitable<MessageReplies> finish_private_message(const features::CommandRuntime& runtime,
                                                          PrivateMessageCommand command, PrivateMessageStart start,
                                                          PrivateMessageServices* services,
                                                          RemoteUserDelivery* remote) {
  const registry::EncodedFrames none;
  const protocol::Encoding encoding = command.encoding;
  const registry::SessionBrief sender = *start.route.sender;
  const bool quiet = sender.mode_error;
  const std::string& typed = start.typed;
  const std::string& text = start.text;

  if (start.rest == PrivateMessageStart::Rest::UnknownTarget) {
    // The consent name is no user here: the reply has been taken, and
    // neither stored for later nor answered as gone.
    if (command.consent_reply) co_return none;
    auto guild = runtime.guild;
    if (guild && guild->guild_presence_resolves(typed)) {
      if (sender.muzzled) {
        co_return catalogue_server_text(runtime, texts::Key::PERMISSION_DENIED_BODY, encoding, quiet, command.source);
      }
      if (services) services->send_im_copies(command.sender, sender, typed, typed, text);
      if (co_await guild->relay_private_message_to_guild(sender.nick, typed, text)) {
        co_return none;
      }
      co_return offline_of(runtime, command, start);
    }
    auto reply = offline_of(runtime, command, start);
    if (text == kSpacedQueueRequest) co_return reply;
    if (services) services->send_im_copies(command.sender, sender, typed, typed, text);
    if (!runtime.settings || !runtime.settings->message_service.load()) co_return reply;
    const std::string relay_text = offline_relay_text(typed, text, encoding);
    std::string from = sender.nick;
    std::string to = typed;
    std::string body = text;
    auto relay_payload = protocol::SharedBytes::copy_of(relay_text);
    auto stored = co_await store_offline_private_message(runtime, std::move(from), std::move(to), std::move(body),
                                                         std::move(relay_payload), encoding);
    for (auto& frame : stored) reply.push_back(std::move(frame));
    co_return reply;
  }

  const auto* local = std::get_if<registry::LocalMessageTarget>(&*start.route.target);
  if (start.rest == PrivateMessageStart::Rest::QueueRequest) {
    // The terminals the route's pass read are read again for the delivery:
    // the checks wait.
    auto blocked = services->membership_gate_blocks(command.sender, sender.level);
    if (!blocked) co_return std::unexpected(MessageCommandError::RegistryUnavailable);
    if (*blocked) co_return queue_gate_refusal(runtime, encoding);
    const bool exempt = sender.level >= kLevelModerator || co_await services->is_friend_account(sender.nick);
    bool counted = true;
    if (local) {
      auto watched = registry::user_hotlist_contains(*runtime.registry, local->target.name_key,
                                                     registry::name_key(sender.nick));
      counted = !watched || !*watched;
    }
    auto limit = services->limit_queue_request(sender.nick, exempt, counted, encoding);
    if (auto stop = co_await std::move(limit)) co_return *stop;
    if (auto end = check_before_delivery(runtime, command, start, services)) co_return std::move(*end);
    if (local) co_return deliver_locally(runtime, command, start, true);
  }

  const auto& linked = std::get<registry::RemoteMessageTarget>(*start.route.target);
  const auto payload = linked_message_payload(sender.nick, text);
  if (!payload) co_return none;
  registry::TerminalTarget entry;
  entry.name_key = registry::name_key(linked.nick);
  entry.remote = true;
  entry.remote_name = linked.nick;
  const protocol::Message message{kPrivateMessage, protocol::SharedBytes::copy_of(*payload)};
  const UserDelivery outcome = co_await deliver_user_message(runtime, entry, message, remote);
  if (outcome == UserDelivery::Gone) co_return offline_of(runtime, command, start);
  co_return none;
}

}  // namespace brellix::features

// The session's entry point of a private message (the executor's tag table
// names it, features/command/user_commands.h).
namespace brellix::features {

using session_command::CommandOutcome;
using session_command::ServiceName;
using session_command::SessionCommand;

namespace {

// The service a private message names: its first field compared after
// ASCII lower-casing; nothing for anyone else.
std::optional<ServiceName> service_target(const protocol::Message& message) {
  const auto payload = message.payload.view();
  const auto target = payload.substr(0, payload.find(' '));
  auto is = [target](std::string_view name) {
    if (target.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = target[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) return false;
    }
    return true;
  };
  if (is("operserv")) return ServiceName::OperServ;
  if (is("nickserv")) return ServiceName::NickServ;
  if (is("chanserv")) return ServiceName::ChanServ;
  if (is("msgserv")) return ServiceName::MsgServ;
  return std::nullopt;
}

// The private message (205) as the session parsed it; a command built elsewhere
// without the parsed value is parsed here.
std::optional<protocol::PrivateMessage> private_message_of(SessionCommand& command) {
  if (command.parsed) {
    if (auto* parsed = std::get_if<protocol::PrivateMessage>(&*command.parsed)) return std::move(*parsed);
  }
  auto parsed = protocol::parse_private_message({205, command.message.payload});
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace

namespace {

// What is left of a message once the service check and the consent record
// are behind it: its replies when it ended without waiting, else the rest
// to await, which borrows the call's runtime and services.
using PrivateMessageRun = std::variant<MessageReplies, runtime::Awaitable<MessageReplies>>;

// The handler's form of a message as the session parsed it.
features::PrivateMessageCommand message_command_of(const SessionCommand& command,
                                                   std::optional<protocol::PrivateMessage> parsed) {
  return {command.session.value_or(registry::SessionKey{}), std::move(parsed), command.encoding,
          features::reply_source_of(command)};
}

PrivateMessageRun begin_private_message(PlainCall call, features::PrivateMessageCommand message) {
  const auto& services = call.services.commands;
  auto step = start_private_message(call.runtime, message, services.private_messages.get());
  if (auto* start = std::get_if<PrivateMessageStart>(&step)) {
    return finish_private_message(call.runtime, std::move(message), std::move(*start),
                                  services.private_messages.get(), services.remote_users.get());
  }
  return std::get<MessageReplies>(std::move(step));
}

session_command::DirectReply direct_reply(MessageReplies replies) {
  if (!replies) return std::nullopt;
  return std::move(*replies);
}

runtime::Awaitable<session_command::DirectReply> finish_direct(runtime::Awaitable<MessageReplies> rest) {
  auto replies = co_await std::move(rest);
  co_return direct_reply(std::move(replies));
}

}  // namespace

CommandResult run_private_message(Execution execution, SessionCommand command) {
  if (auto service = service_target(command.message)) {
    features::ServiceInterpreterContext context{execution.runtime, execution.network, nullptr,
                                                execution.services.allow_register->load(std::memory_order_acquire),
                                                execution.frames.invalid_arguments};
    auto run = features::interpret_service_message(context, std::move(command), *service);
    co_return co_await std::move(run);
  }
  const auto& services = execution.services.commands;
  auto parsed = private_message_of(command);
  // A reply to the consent name is recorded, and still delivered as any
  // private message is.
  bool consent_reply = false;
  if (parsed && features::consent_name_of(execution.runtime)) {
    auto target = protocol::decode_text(parsed->target.view(), command.encoding);
    auto text = target ? protocol::decode_text(parsed->text.view(), command.encoding) : std::nullopt;
    if (target && text) {
      auto record = features::record_consent_reply(execution.runtime, services.blocking_pool.get(),
                                                  command.session.value_or(registry::SessionKey{}),
                                                  std::move(*target), std::move(*text));
      consent_reply = co_await std::move(record);
    }
  }
  // Most messages end without waiting, in this task: only the rest of one
  // that must wait takes a task frame of its own.
  auto message = message_command_of(command, std::move(parsed));
  message.consent_reply = consent_reply;
  auto run = begin_private_message(PlainCall{execution.runtime, execution.services}, std::move(message));
  MessageReplies result;
  if (auto* rest = std::get_if<runtime::Awaitable<MessageReplies>>(&run)) {
    result = co_await std::move(*rest);
  } else {
    result = std::get<MessageReplies>(std::move(run));
  }
  if (!result) {
    co_return CommandOutcome::FailedWithoutReply;
  }
  co_return std::move(*result);
}

std::optional<session_command::DirectRun> run_private_message_direct(PlainCall call, SessionCommand& command) {
  if (service_target(command.message)) return std::nullopt;
  if (features::consent_name_of(call.runtime)) return std::nullopt;
  auto run = begin_private_message(call, message_command_of(command, private_message_of(command)));
  if (auto* replies = std::get_if<MessageReplies>(&run)) {
    return session_command::DirectRun(direct_reply(std::move(*replies)));
  }
  return session_command::DirectRun(finish_direct(std::get<runtime::Awaitable<MessageReplies>>(std::move(run))));
}

}  // namespace brellix::features
