#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "features/command/command_reply.h"
#include "features/command/query_commands.h"
#include "features/command/sender_check.h"
#include "features/messaging/ignore_lists.h"
#include "features/messaging/offline_messages.h"
#include "protocol/private_messages.h"

namespace brellix::commands {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

constexpr std::size_t kIgnoreStreamSlots = 64;

// Passes each frame of the operation's stream on to the session's stream,
// waiting while the session's is full; ends when either side is done.
runtime::Awaitable<void> forward_ignore_frames(effects::ReplyStream frames,
                                               runtime::BoundedSender<session_command::IgnoreListItem> out) {
  for (;;) {
    auto frame = co_await frames.receive();
    if (!frame) break;
    auto slot = co_await out.reserve();
    if (!slot) break;
    std::move(*slot).send(session_command::IgnoreListItem{std::move(*frame), false});
  }
}

void send_ignore_reply(SessionCommand& command, session_command::IgnoreListReply reply) {
  if (auto* sender = std::get_if<session_command::IgnoreListReplySender>(&command.reply)) {
    (void)sender->send(std::move(reply));
    command.reply = std::monostate{};
    return;
  }
  send_empty_reply(command.reply);
}

effects::IgnoreCommandKind kind_of(protocol::IgnoreCommand::Kind kind) {
  switch (kind) {
    case protocol::IgnoreCommand::Kind::Add: return effects::IgnoreCommandKind::Add;
    case protocol::IgnoreCommand::Kind::Remove: return effects::IgnoreCommandKind::Remove;
    case protocol::IgnoreCommand::Kind::Clear: return effects::IgnoreCommandKind::Clear;
    case protocol::IgnoreCommand::Kind::List: break;
  }
  return effects::IgnoreCommandKind::List;
}

}  // namespace

CommandResult run_ignore_list(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  const auto* parsed = command.parsed ? std::get_if<protocol::IgnoreCommand>(&*command.parsed) : nullptr;
  // A gone sender, or no request: the failure mark, and nothing runs.
  if (!parsed || !check_sender(runtime, command).live()) {
    send_ignore_reply(command, {});
    co_return CommandOutcome::Done;
  }
  const auto& cell = execution.services.arms.max_ignore_list_entries;
  const std::uint16_t limit = cell ? cell->load(std::memory_order_relaxed) : std::uint16_t{32};
  auto run = effects::run_ignore_list_command(runtime, *command.session,
                                              effects::IgnoreCommand{kind_of(parsed->kind), parsed->payload},
                                              command.encoding, limit);
  auto stream = co_await std::move(run);
  session_command::IgnoreListReply reply;
  if (stream) {
    auto [sender, receiver] = runtime::make_bounded_queue<session_command::IgnoreListItem>(kIgnoreStreamSlots);
    auto executor = co_await boost::asio::this_coro::executor;
    auto forward = forward_ignore_frames(std::move(*stream), std::move(sender));
    boost::asio::co_spawn(executor, std::move(forward), boost::asio::detached);
    reply.stream = std::move(receiver);
  }
  send_ignore_reply(command, std::move(reply));
  co_return CommandOutcome::Done;
}

CommandResult run_msgserv(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  if (!command.session || !check_sender(runtime, command).live()) {
    send_empty_reply(command.reply);
    co_return CommandOutcome::Done;
  }
  // The payload buffer is released with the command when the arm ends.
  auto run = handlers::run_msgserv_command(runtime, *command.session, command.message.message_type,
                                           std::move(command.message.payload), command.encoding);
  send_frames(command.reply, co_await std::move(run));
  co_return CommandOutcome::Done;
}

}  // namespace brellix::commands
