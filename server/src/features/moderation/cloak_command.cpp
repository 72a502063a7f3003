#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

#include "features/command/command_reply.h"
#include "features/command/notice_frames.h"
#include "features/command/sender_check.h"
#include "features/command/user_commands.h"
#include "features/moderation/cloak.h"
#include "features/moderation/moderation.h"
#include "observability/event_line.h"
#include "registry/terminal_changes.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::commands {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// "1" cloaks, "0" uncloaks, anything else (nothing included) toggles.
std::uint8_t requested_cloak(const protocol::SharedBytes& argument) {
  if (argument.view() == "1") return 1;
  if (argument.view() == "0") return 0;
  return 2;
}

}  // namespace

ArmResult run_cloak(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  const auto request = requested_cloak(command.message.payload);
  std::optional<registry::RegistryResult<registry::CloakOutcome>> changed;
  // The registry's cloak change still finds a withdrawn terminal (one whose
  // session is ending); such a sender is stale here, as for every other arm,
  // so an ending session neither changes its state nor tells anyone.
  if (command.session && runtime.registry && check_sender(runtime, command).live()) {
    changed = registry::set_terminal_cloak(*runtime.registry, *command.session, request);
  }
  if (!changed || !*changed || std::holds_alternative<registry::cloak_outcome::NotFound>(**changed)) {
    observability::write_event_line("BRELLIX_CLOAK_DEGRADED stale-owner");
    send_empty_reply(command.reply);
    co_return CommandOutcome::Done;
  }
  const protocol::Encoding encoding = command.encoding;
  if (auto* done = std::get_if<registry::cloak_outcome::Changed>(&**changed)) {
    auto own = runtime.registry->snapshot_session(*command.session);
    if (own && *own) {
      auto executor = co_await boost::asio::this_coro::executor;
      // The sender's own notice goes to its terminal with its siblings'.
      effects::cloak_sibling_terminals(runtime, executor, **own, done->cloaked);
    } else {
      observability::write_event_line("BRELLIX_CLOAK_DEGRADED stale-owner");
    }
    send_empty_reply(command.reply);
    co_return CommandOutcome::Done;
  }
  // The reply goes out in the sender's encoding.
  const texts::Payload text = std::holds_alternative<registry::cloak_outcome::Unchanged>(**changed)
                                  ? texts::render_cloak_error_bytes(runtime.locale, request == 1, encoding)
                                  : texts::render_cloak_permission_denied_bytes(runtime.locale, runtime.server_alias, encoding);
  // An absent summary counts as not quiet.
  bool quiet = false;
  if (auto brief = runtime.registry->summarize_session(*command.session); brief && *brief) quiet = (*brief)->mode_error;
  send_frames(command.reply, text ? effects::build_server_text_frames(runtime, quiet, handlers::reply_source_of(command),
                                                                      text->view(), encoding)
                                  : registry::EncodedFrames{});
  co_return CommandOutcome::Done;
}

}  // namespace brellix::commands
