#include <utility>

#include "features/command/command_reply.h"
#include "features/command/query_commands.h"
#include "features/command/sender_check.h"
#include "features/server_admin/motd_commands.h"
#include "observability/event_line.h"

namespace brellix::commands {

using session_command::CommandOutcome;
using session_command::SessionCommand;

ArmResult run_motd_request(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (sender.poisoned) observability::write_event_line("BRELLIX_MOTD_DEGRADED error_id=session-lookup");
  if (!sender.live()) {
    send_frames(command.reply, {});
    co_return CommandOutcome::Done;
  }
  // The operation appends this context to its own event lines.
  std::string label = "user=" + observability::bounded_client_text(sender.snapshot->identity().nick) +
                      " ip=" + sender.snapshot->peer_address.text();
  auto build = handlers::build_motd_reply(execution.runtime, std::move(*sender.snapshot), std::move(label),
                                          execution.services.arms.statistics.get());
  auto frames = co_await std::move(build);
  send_frames(command.reply, std::move(frames));
  co_return CommandOutcome::Done;
}

}  // namespace brellix::commands
