#include "features/messaging/user_messages.h"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/command/notice_frames.h"
#include "features/command/sender_check.h"
#include "features/command/user_commands.h"
#include "features/messaging/private_messages.h"
#include "features/command/wallops.h"
#include "features/command/privileged_actor.h"
#include "features/peering/peering.h"
#include "observability/event_line.h"
#include "protocol/browse_relay.h"
#include "protocol/channel_moderation.h"
#include "protocol/channel_talk.h"
#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/private_messages.h"
#include "protocol/text_payload.h"
#include "registry/login_check.h"
#include "registry/peer_address.h"
#include "registry/terminal_preferences.h"
#include "settings/store/settings_control.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

constexpr std::uint16_t kPrivateMessage = 205;
constexpr registry::UserLevel kLevelModerator = 2;
constexpr registry::UserLevel kLevelElite = 4;
constexpr std::string_view kAnonymousSender = "Server ";

bool blank(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c >= 0x21) return false;
  }
  return true;
}

protocol::Encoding recipient_encoding(const registry::TerminalTarget& terminal) {
  if (terminal.remote || !terminal.snapshot) return kLinkEncoding;
  return terminal.snapshot->identity().encoding;
}

// Text bytes from one encoding into another; unchanged when both agree.
std::optional<std::string> convert_text(std::string_view bytes, protocol::Encoding from_encoding, protocol::Encoding to_encoding) {
  if (from_encoding == to_encoding) return std::string(bytes);
  auto text = protocol::decode_text(bytes, from_encoding);
  if (!text) return std::nullopt;
  auto encoded = protocol::encode_text(*text, to_encoding);
  if (!encoded) return std::nullopt;
  return encoded->to_string();
}

using Route = std::variant<std::monostate, registry::LocalUserRoute, registry::RemoteUserRoute>;

}  // namespace

runtime::Awaitable<MessageReplies> relay_user_ping(features::CommandRuntime runtime, UserMessageCommand command,
                                                   RemoteUserDelivery* remote) {
  auto brief = runtime.registry->summarize_session(command.sender);
  if (!brief) co_return std::unexpected(MessageCommandError::RegistryUnavailable);
  if (!*brief) co_return registry::EncodedFrames{};
  const auto& sender = **brief;
  const bool quiet = sender.mode_error;

  auto ping = protocol::parse_751_752(command.message);
  if (!ping) co_return registry::EncodedFrames{};
  const std::uint16_t type = ping->message_type;
  const std::string target_bytes = ping->user.to_string();
  auto offline = [&] { return offline_reply_frame(runtime, target_bytes, command.encoding, quiet); };

  auto target = protocol::decode_text(target_bytes, command.encoding);
  if (!target) co_return offline();
  if (type == 751 && sender.level < kLevelModerator) {
    auto ignored = registry::user_ignores_name(*runtime.registry, registry::name_key(*target), sender.nick);
    if (!ignored) co_return std::unexpected(MessageCommandError::RegistryUnavailable);
    if (*ignored) co_return offline();
  }
  const bool to_server = is_server_name(*target);
  if (type == 752 && to_server) co_return registry::EncodedFrames{};

  auto route = runtime.egress->resolve_user_route(*target);
  if (!route) co_return std::unexpected(MessageCommandError::RegistryUnavailable);
  if (std::holds_alternative<std::monostate>(*route)) {
    if (to_server) co_return registry::EncodedFrames{};
    std::optional<std::string_view> argument;
    if (ping->rest) argument = ping->rest->view();
    if (features::relay_ping_from_session(runtime, sender.nick, *target, type, argument, command.encoding)) {
      co_return registry::EncodedFrames{};
    }
    co_return offline();
  }

  std::optional<UserDelivery> combined;
  bool encoding_failed = false;
  for (const auto& terminal : runtime.egress->expand_user_terminals(route_target(*route))) {
    const protocol::Encoding encoding = recipient_encoding(terminal);
    auto name = protocol::encode_text(sender.nick, encoding);
    if (!name) {
      encoding_failed = true;
      continue;
    }
    std::optional<std::string> argument;
    if (ping->rest) {
      auto text = protocol::decode_text(ping->rest->view(), command.encoding);
      if (!text) continue;
      auto encoded = protocol::encode_text(*text, encoding);
      if (!encoded) {
        encoding_failed = true;
        continue;
      }
      argument = encoded->to_string();
    }
    auto message = protocol::encode_751_752_message(type, name->view(), argument);
    if (!message) continue;
    combined = combine_deliveries(combined, co_await deliver_user_message(runtime, terminal, *message, remote));
  }
  if (!combined && encoding_failed) co_return std::unexpected(MessageCommandError::EncodingFailed);
  if (!combined || *combined == UserDelivery::Gone) {
    if (to_server) co_return registry::EncodedFrames{};
    co_return offline();
  }
  co_return registry::EncodedFrames{};
}

runtime::Awaitable<MessageReplies> relay_data_port_error(features::CommandRuntime runtime,
                                                         UserMessageCommand command, RemoteUserDelivery* remote) {
  auto brief = runtime.registry->summarize_session(command.sender);
  if (!brief) co_return std::unexpected(MessageCommandError::RegistryUnavailable);
  if (!*brief) co_return registry::EncodedFrames{};
  const auto& sender = **brief;

  auto report = protocol::parse_626(command.message);
  if (!report) co_return registry::EncodedFrames{};
  const std::string target_bytes = report->user.to_string();
  auto target = protocol::decode_text(target_bytes, command.encoding);
  if (!target) co_return offline_reply_frame(runtime, target_bytes, command.encoding, sender.mode_error);

  auto route = runtime.egress->resolve_user_route(*target);
  if (!route) observability::write_event_line("BRELLIX_DATA_PORT_ERROR_RELAY_DEGRADED error_id=target-lookup");
  if (route && !std::holds_alternative<std::monostate>(*route)) {
    std::optional<UserDelivery> combined;
    const auto terminals = runtime.egress->expand_user_terminals(route_target(*route));
    for (const auto& terminal : terminals) {
      const protocol::Encoding encoding = recipient_encoding(terminal);
      auto name = protocol::encode_text(sender.nick, encoding);
      if (!name) continue;
      std::optional<std::string> extra;
      if (report->rest) {
        extra = convert_text(report->rest->view(), command.encoding, encoding);
        if (!extra) continue;
      }
      auto message = protocol::encode_626_message(name->view(), extra);
      combined = combine_deliveries(combined, co_await deliver_user_message(runtime, terminal, message, remote));
    }
    // Every entry skipped, or a delivery that did not find the user gone.
    if (!combined && !terminals.empty()) {
      co_return registry::EncodedFrames{};
    }
    if (combined && *combined != UserDelivery::Gone) co_return registry::EncodedFrames{};
  }

  if (is_server_name(*target)) co_return registry::EncodedFrames{};
  std::optional<std::string_view> extra;
  if (report->rest) extra = report->rest->view();
  if (features::relay_ping_from_session(runtime, sender.nick, *target, 626, extra, command.encoding)) {
    co_return registry::EncodedFrames{};
  }
  auto name = protocol::encode_text(*target, command.encoding);
  if (!name) co_return registry::EncodedFrames{};
  co_return offline_reply_frame(runtime, name->view(), command.encoding, false);
}

runtime::Awaitable<registry::EncodedFrames> redirect_or_cycle_user(features::CommandRuntime runtime,
                                                                   UserMessageCommand command,
                                                                   RemoteUserDelivery* remote) {
  auto snapshot = runtime.registry->snapshot_session(command.sender);
  if (!snapshot || !*snapshot) co_return registry::EncodedFrames{};
  const auto& sender = (*snapshot)->identity();
  const protocol::Encoding encoding = command.encoding;
  // Every reply of this command is suppressed by the sender's ERROR opt-out.
  auto reply = [&](texts::Key key) -> registry::EncodedFrames {
    if (sender.mode_error) return {};
    return catalogue_server_text(runtime, key, encoding, false, command.source);
  };
  if (sender.level < kLevelElite) co_return reply(texts::Key::PERMISSION_DENIED_BODY);

  const std::uint16_t type = command.message.message_type;
  auto request = type == 822 ? protocol::parse_822(command.message) : protocol::parse_821(command.message);
  if (!request) co_return reply(texts::Key::WRONG_NUMBER_OF_ARGUMENTS);
  auto target = protocol::decode_text(request->first.view(), encoding);
  if (!target) co_return registry::EncodedFrames{};

  auto found = runtime.egress->resolve_named_target(*target);
  if (!found) co_return registry::EncodedFrames{};
  registry::TerminalTarget entry;
  std::uint64_t target_level = 0;
  if (auto* local = std::get_if<registry::LocalNamedTarget>(&*found)) {
    entry = local->target;
    target_level = local->level;
  } else if (auto* linked = std::get_if<registry::RemoteNamedTarget>(&*found)) {
    entry.name_key = registry::name_key(linked->stored_name);
    entry.remote = true;
    entry.remote_name = linked->stored_name;
    target_level = linked->level;
  } else {
    if (sender.mode_error) co_return registry::EncodedFrames{};
    auto name = protocol::encode_text(*target, encoding);
    if (!name) co_return registry::EncodedFrames{};
    co_return offline_reply_server_text(runtime, name->view(), encoding, false, command.source);
  }
  if (target_level >= sender.level) co_return reply(texts::Key::PERMISSION_DENIED_BODY);

  const protocol::Message forwarded{type, request->rest};
  for (const auto& terminal : runtime.egress->expand_user_terminals(entry)) {
    co_await deliver_user_message(runtime, terminal, forwarded, remote);
  }
  co_return registry::EncodedFrames{};
}

runtime::Awaitable<MessageReplies> send_anonymous_private_message(features::CommandRuntime runtime,
                                                                  UserMessageCommand command,
                                                                  RemoteUserDelivery* remote) {
  auto brief = runtime.registry->summarize_session(command.sender);
  if (!brief) co_return std::unexpected(MessageCommandError::RegistryUnavailable);
  if (!*brief) co_return registry::EncodedFrames{};
  const auto& sender = **brief;
  const protocol::Encoding encoding = command.encoding;
  const bool quiet = sender.mode_error;
  if (sender.level < kLevelElite) {
    co_return catalogue_server_text(runtime, texts::Key::PERMISSION_DENIED_BODY, encoding, quiet, command.source);
  }
  if (blank(command.message.payload.view())) {
    co_return catalogue_server_text(runtime, texts::Key::SHARE_INVALID_ARGUMENTS, encoding, quiet, command.source);
  }
  // A target without a text is a blank text.
  auto request = protocol::split_target_and_text(command.message);
  if (!request) co_return registry::EncodedFrames{};
  const std::string target_bytes = request->target.to_string();
  const std::string_view text_bytes = request->text.view();
  if (blank(text_bytes)) co_return registry::EncodedFrames{};
  auto offline = [&] { return offline_reply_server_text(runtime, target_bytes, encoding, quiet, command.source); };

  auto target = protocol::decode_text(target_bytes, encoding);
  if (!target) co_return offline();
  auto route = runtime.egress->resolve_private_message_target(*target);
  if (!route) co_return std::unexpected(MessageCommandError::RegistryUnavailable);
  if (std::holds_alternative<std::monostate>(*route)) co_return offline();

  const auto* local = std::get_if<registry::LocalMessageTarget>(&*route);
  const auto* linked = std::get_if<registry::RemoteMessageTarget>(&*route);
  const std::uint64_t target_level = local ? local->level : linked->level;
  if (target_level >= kLevelModerator) {
    co_return catalogue_server_text(runtime, texts::Key::PERMISSION_DENIED_BODY, encoding, quiet, command.source);
  }
  const auto limit = runtime.settings ? runtime.settings->private_message_limit.load() : runtime.max_payload;
  if (text_bytes.size() > limit) co_return registry::EncodedFrames{};

  const protocol::Encoding target_encoding = local ? local->encoding : kLinkEncoding;
  auto text = protocol::decode_text(text_bytes, encoding);
  if (!text) co_return registry::EncodedFrames{};
  auto encoded = protocol::encode_text(*text, target_encoding);
  if (!encoded) co_return registry::EncodedFrames{};
  const std::size_t room =
      runtime.max_payload < kAnonymousSender.size() ? 0 : runtime.max_payload - kAnonymousSender.size();
  const std::string cut(encoded->view().substr(0, features::truncate_to_char_boundary(encoded->view(), room, target_encoding)));
  if (blank(cut)) co_return registry::EncodedFrames{};

  UserDelivery outcome = UserDelivery::Gone;
  if (local) {
    auto shown = protocol::decode_text(cut, target_encoding);
    if (!shown) co_return registry::EncodedFrames{};
    const auto to = runtime.egress->recipients_of_user(local->target.name_key);
    switch (runtime.egress->deliver(to, registry::DeliveryPayload::user_text(user_text_message("Server", *shown), false))) {
      case registry::DeliveryOutcome::Delivered:
        outcome = UserDelivery::Local;
        break;
      case registry::DeliveryOutcome::NoLiveTerminal:
        outcome = UserDelivery::Gone;
        break;
      case registry::DeliveryOutcome::EncodingFailed:
        outcome = UserDelivery::EncodingFailed;
        break;
      case registry::DeliveryOutcome::Refused:
        outcome = UserDelivery::Refused;
        break;
    }
  } else {
    registry::TerminalTarget entry;
    entry.name_key = registry::name_key(linked->nick);
    entry.remote = true;
    entry.remote_name = linked->nick;
    std::string payload(kAnonymousSender);
    payload += cut;
    const protocol::Message message{kPrivateMessage, protocol::SharedBytes::copy_of(payload)};
    outcome = co_await deliver_user_message(runtime, entry, message, remote);
  }
  if (outcome == UserDelivery::Gone) co_return offline();
  if (outcome == UserDelivery::PayloadTooLarge) {
    observability::write_event_line("OPENNAP_ANONYMOUS_PRIVATE_MESSAGE_FAILED error_id=payload-too-large");
    co_return std::unexpected(MessageCommandError::PayloadTooLarge);
  }
  co_return registry::EncodedFrames{};
}

}  // namespace brellix::features

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

features::UserMessageCommand user_message_of(const SessionCommand& command) {
  return {command.session.value_or(registry::SessionKey{}), command.message, command.encoding,
          features::reply_source_of(command)};
}

// Frames from an operation that answers a list or fails: the list is the
// answer; a failure ends the command without one.
session_command::CommandEnd answer(std::optional<registry::EncodedFrames> frames) {
  if (!frames) return CommandOutcome::FailedWithoutReply;
  return std::move(*frames);
}

template <typename Result>
std::optional<registry::EncodedFrames> frames_of(Result result) {
  if (!result) return std::nullopt;
  return std::move(*result);
}

// The frame's sender check for the commands whose operations read the sender
// themselves: a sender that is gone or ending gets an empty list, and no
// operation runs for it.
bool sender_gone(const Execution& execution, const SessionCommand& command) {
  return !check_sender(execution.runtime, command).live();
}

registry::PeerAddress registry_address(const session_command::PeerAddress& peer) {
  if (peer.family == session_command::PeerAddress::Family::V4) {
    return registry::PeerAddress::v4(peer.bytes[0], peer.bytes[1], peer.bytes[2], peer.bytes[3]);
  }
  return registry::PeerAddress::v6(peer.bytes);
}

}  // namespace

CommandResult run_anonymous_private_message(Execution execution, SessionCommand command) {
  if (sender_gone(execution, command)) co_return CommandOutcome::Done;
  auto run = features::send_anonymous_private_message(execution.runtime, user_message_of(command),
                                                      execution.services.commands.remote_users.get());
  auto result = co_await std::move(run);
  co_return answer(frames_of(std::move(result)));
}

CommandResult run_client_wallop(Execution execution, SessionCommand command) {
  if (sender_gone(execution, command)) co_return CommandOutcome::Done;
  auto executor = co_await boost::asio::this_coro::executor;
  auto result = features::send_client_wallop(execution.runtime, executor, command.session.value_or(registry::SessionKey{}),
                                            command.message.payload, command.encoding);
  co_return answer(frames_of(std::move(result)));
}

CommandResult run_client_announcement(Execution execution, SessionCommand command) {
  if (sender_gone(execution, command)) co_return CommandOutcome::Done;
  auto executor = co_await boost::asio::this_coro::executor;
  auto result = features::send_client_announcement(execution.runtime, executor,
                                                  command.session.value_or(registry::SessionKey{}),
                                                  command.message.payload, command.encoding);
  co_return answer(frames_of(std::move(result)));
}

CommandResult run_user_ping(Execution execution, SessionCommand command) {
  if (sender_gone(execution, command)) co_return CommandOutcome::Done;
  auto run = features::relay_user_ping(execution.runtime, user_message_of(command),
                                       execution.services.commands.remote_users.get());
  auto result = co_await std::move(run);
  co_return answer(frames_of(std::move(result)));
}

CommandResult run_data_port_error(Execution execution, SessionCommand command) {
  if (sender_gone(execution, command)) co_return CommandOutcome::Done;
  auto run = features::relay_data_port_error(execution.runtime, user_message_of(command),
                                             execution.services.commands.remote_users.get());
  auto result = co_await std::move(run);
  co_return answer(frames_of(std::move(result)));
}

CommandResult run_redirect_or_cycle(Execution execution, SessionCommand command) {
  auto run = features::redirect_or_cycle_user(execution.runtime, user_message_of(command),
                                              execution.services.commands.remote_users.get());
  auto frames = co_await std::move(run);
  co_return std::move(frames);
}

CommandResult run_repeated_login(Execution execution, SessionCommand command) {
  const auto& switch_cell = execution.services.remember_recent_addresses;
  if (switch_cell->load(std::memory_order_relaxed) && execution.runtime.login_auth) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    execution.runtime.login_auth->recent_addresses()->remember(registry_address(command.peer),
                                                              static_cast<std::uint64_t>(now));
  }
  session_command::FrameList frames;
  const auto text = texts::lookup_protocol_text(texts::Key::ALREADY_LOGGED_IN, execution.runtime.locale);
  if (auto payload = texts::payload_of(protocol::encode_text(text, command.encoding))) {
    if (auto frame = protocol::encode_frame({0, std::move(*payload)}, execution.runtime.max_payload)) {
      frames.push_back(std::move(*frame));
    }
  }
  co_return std::move(frames);
}

}  // namespace brellix::features
