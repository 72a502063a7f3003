#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>

#include "features/command/command_reply.h"
#include "features/command/notice_frames.h"
#include "features/command/sender_check.h"
#include "features/command/user_commands.h"
#include "features/consent/login_consent.h"
#include "features/messaging/private_messages.h"
#include "features/messaging/user_messages.h"
#include "features/messaging/wallops.h"
#include "features/moderation/moderation.h"
#include "features/text_commands/service_interpreter.h"
#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/private_messages.h"
#include "protocol/text_payload.h"
#include "registry/login_check.h"
#include "registry/peer_address.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::commands {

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

// The 205 as the session parsed it; a command built elsewhere without the
// parsed value is parsed here.
std::optional<protocol::PrivateMessage> private_message_of(SessionCommand& command) {
  if (command.parsed) {
    if (auto* parsed = std::get_if<protocol::PrivateMessage>(&*command.parsed)) return std::move(*parsed);
  }
  auto parsed = protocol::parse_private_message({205, command.message.payload});
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

handlers::UserMessageCommand user_message_of(const SessionCommand& command) {
  return {command.session.value_or(registry::SessionKey{}), command.message, command.encoding,
          handlers::reply_source_of(command)};
}

// Frames from an operation that answers a list or fails: the list is the
// reply; a failure drops the reply unsent.
CommandOutcome answer(SessionCommand& command, std::optional<registry::EncodedFrames> frames) {
  if (!frames) {
    drop_reply(command.reply);
    return CommandOutcome::FailedWithoutReply;
  }
  send_frames(command.reply, std::move(*frames));
  return CommandOutcome::Done;
}

template <typename Result>
std::optional<registry::EncodedFrames> frames_of(Result result) {
  if (!result) return std::nullopt;
  return std::move(*result);
}

// The frame's sender check for the arms whose operations read the sender
// themselves: a sender that is gone or ending gets an empty list, and no
// operation runs for it.
bool answered_gone_sender(const Execution& execution, SessionCommand& command) {
  if (check_sender(execution.runtime, command).live()) return false;
  send_empty_reply(command.reply);
  return true;
}

registry::PeerAddress registry_address(const session_command::PeerAddress& peer) {
  if (peer.family == session_command::PeerAddress::Family::V4) {
    return registry::PeerAddress::v4(peer.bytes[0], peer.bytes[1], peer.bytes[2], peer.bytes[3]);
  }
  return registry::PeerAddress::v6(peer.bytes);
}

}  // namespace

CommandResult run_private_message(Execution execution, SessionCommand command) {
  if (auto service = service_target(command.message)) {
    const auto& allow_register = execution.services.allow_register;
    handlers::ServiceInterpreterContext context{execution.runtime, execution.network, nullptr,
                                                allow_register && allow_register->load(std::memory_order_acquire),
                                                nullptr};
    auto run = handlers::interpret_service_message(context, std::move(command), *service);
    co_return co_await std::move(run);
  }
  const auto& services = execution.services.arms;
  if (!services.private_messages) {
    co_return answer_without_service(command);
  }
  auto parsed = private_message_of(command);
  // A reply to the consent name is recorded, and still delivered as any
  // private message is.
  if (parsed && services.blocking_pool && effects::consent_name_of(execution.runtime)) {
    auto target = protocol::decode_text(parsed->target.view(), command.encoding);
    auto text = target ? protocol::decode_text(parsed->text.view(), command.encoding) : std::nullopt;
    if (target && text) {
      auto record = effects::record_consent_reply(execution.runtime, *services.blocking_pool,
                                                  command.session.value_or(registry::SessionKey{}),
                                                  std::move(*target), std::move(*text));
      co_await std::move(record);
    }
  }
  handlers::PrivateMessageCommand message{command.session.value_or(registry::SessionKey{}), std::move(parsed),
                                          command.encoding, handlers::reply_source_of(command)};
  auto run = handlers::handle_private_message(execution.runtime, std::move(message), services.private_messages.get(),
                                              services.remote_users.get());
  auto result = co_await std::move(run);
  co_return answer(command, frames_of(std::move(result)));
}

CommandResult run_anonymous_private_message(Execution execution, SessionCommand command) {
  if (answered_gone_sender(execution, command)) co_return CommandOutcome::Done;
  auto run = handlers::send_anonymous_private_message(execution.runtime, user_message_of(command),
                                                      execution.services.arms.remote_users.get());
  auto result = co_await std::move(run);
  co_return answer(command, frames_of(std::move(result)));
}

CommandResult run_client_wallop(Execution execution, SessionCommand command) {
  if (answered_gone_sender(execution, command)) co_return CommandOutcome::Done;
  auto executor = co_await boost::asio::this_coro::executor;
  auto result = effects::send_client_wallop(execution.runtime, executor, command.session.value_or(registry::SessionKey{}),
                                            command.message.payload, command.encoding);
  co_return answer(command, frames_of(std::move(result)));
}

CommandResult run_client_announcement(Execution execution, SessionCommand command) {
  if (answered_gone_sender(execution, command)) co_return CommandOutcome::Done;
  auto executor = co_await boost::asio::this_coro::executor;
  auto result = effects::send_client_announcement(execution.runtime, executor,
                                                  command.session.value_or(registry::SessionKey{}),
                                                  command.message.payload, command.encoding);
  co_return answer(command, frames_of(std::move(result)));
}

CommandResult run_user_ping(Execution execution, SessionCommand command) {
  if (answered_gone_sender(execution, command)) co_return CommandOutcome::Done;
  auto run = handlers::relay_user_ping(execution.runtime, user_message_of(command),
                                       execution.services.arms.remote_users.get());
  auto result = co_await std::move(run);
  co_return answer(command, frames_of(std::move(result)));
}

CommandResult run_data_port_error(Execution execution, SessionCommand command) {
  if (answered_gone_sender(execution, command)) co_return CommandOutcome::Done;
  auto run = handlers::relay_data_port_error(execution.runtime, user_message_of(command),
                                             execution.services.arms.remote_users.get());
  auto result = co_await std::move(run);
  co_return answer(command, frames_of(std::move(result)));
}

CommandResult run_redirect_or_cycle(Execution execution, SessionCommand command) {
  auto run = handlers::redirect_or_cycle_user(execution.runtime, user_message_of(command),
                                              execution.services.arms.remote_users.get());
  auto frames = co_await std::move(run);
  send_frames(command.reply, std::move(frames));
  co_return CommandOutcome::Done;
}

CommandResult run_repeated_login(Execution execution, SessionCommand command) {
  const auto& switch_cell = execution.services.remember_recent_addresses;
  if (switch_cell && switch_cell->load(std::memory_order_relaxed) && execution.runtime.login_auth) {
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
  send_frames(command.reply, std::move(frames));
  co_return CommandOutcome::Done;
}

}  // namespace brellix::commands
