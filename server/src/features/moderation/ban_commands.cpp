#include <utility>

#include "features/command/command_reply.h"
#include "features/command/notice_frames.h"
#include "features/command/user_commands.h"
#include "features/moderation/ban_list.h"
#include "features/moderation/bans.h"
#include "protocol/text_payload.h"

namespace brellix::commands {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// The ban-list handler's changes go to the ban command operation, which
// stores them, tells the operators and relays them.
class BanOperation final : public handlers::BanCommandRunner {
 public:
  runtime::Awaitable<registry::EncodedFrames> run_ban_command(handlers::BanCommandRequest request) override {
    auto& command = request.command;
    if (!command.message) co_return registry::EncodedFrames{};
    // A payload that is not text in the sender's encoding changes nothing.
    auto text = protocol::decode_text(command.message->payload.view(), command.encoding);
    if (!text) co_return registry::EncodedFrames{};
    effects::BanCommandRequest change{command.actor_name,    std::move(*text),
                                      std::move(command.runtime), request.default_duration,
                                      command.message->message_type, command.encoding,
                                      false};
    auto run = effects::run_ban_command(std::move(change));
    auto result = co_await std::move(run);
    co_return std::move(result.replies);
  }
};

}  // namespace

ArmResult run_ban_family(Execution execution, SessionCommand command) {
  // No snapshot here: the handler checks its sender itself.
  auto reply = std::exchange(command.reply, std::monostate{});
  BanOperation operation;
  auto run = handlers::run_ban_list(effects::clone_command_runtime(execution.runtime), std::move(command), &operation);
  auto frames = co_await std::move(run);
  send_frames(reply, std::move(frames));
  co_return CommandOutcome::Done;
}

}  // namespace brellix::commands
