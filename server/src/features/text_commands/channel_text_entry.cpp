// The public channel message (402, 403) as the executor's tag table names
// it: the entry rules every channel text passes (sender check, rich-text
// refusal, shouting, invite alias), then the ">" text command that takes the
// text, or its delivery as speech when none does.
#include <string>
#include <utility>

#include "channels/channel_text.h"
#include "features/channels/channels.h"
#include "features/command/sender_check.h"
#include "features/command/user_commands.h"
#include "features/text_commands/channel_text_parts.h"
#include "features/text_commands/text_command.h"
#include "persistence/accounts/passwords.h"
#include "protocol/text_payload.h"
#include "settings/store/settings_control.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

bool rich_text_allowed(const features::CommandRuntime& runtime) {
  return runtime.settings && runtime.settings->channel_rtf.load(std::memory_order_relaxed);
}

bool shouting_prevented(const ExecutorServices& services) {
  return services.prevent_shouting->load(std::memory_order_relaxed);
}

}  // namespace

namespace {

CommandResult run_channel_text_command(Execution execution, SessionCommand command, registry::SessionSnapshot sender,
                                       std::string text, protocol::Encoding encoding, TextCommand row) {
  TextCommandInput input{std::move(command), std::move(sender), std::move(text), encoding, row};
  auto run = run_text_command(execution, input);
  co_return co_await std::move(run);
}

}  // namespace

// Not a coroutine: the entry rules need no wait, and a line of speech, the
// common case, goes on to its delivery's frame without one of its own here.
CommandResult run_channel_text(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  // Entry rule 1: a sender that is gone, closing or behind a poisoned lock
  // gets nothing.
  auto sender = check_sender(runtime, command);
  const auto* parsed = command.parsed ? std::get_if<protocol::PublicMessage>(&*command.parsed) : nullptr;
  if (!sender.live() || parsed == nullptr) {
    return runtime::ready<session_command::CommandEnd>(CommandOutcome::FailedWithoutReply);
  }
  const protocol::Encoding encoding = command.encoding;
  const std::string_view received = parsed->text.view();
  // Entry rule 2: rich text, unless the channels allow it.
  if (!channels::is_rtf_free_or_allowed(received, encoding, rich_text_allowed(runtime))) {
    return runtime::ready<session_command::CommandEnd>(CommandOutcome::Done);
  }
  // Entry rules 3 and 4: the text the commands read. Speech goes out as
  // received.
  std::string text =
      filter_shouting(received, sender.snapshot->identity().level, shouting_prevented(execution.services), encoding);
  if (text.starts_with('>')) {
    auto rewritten = rewrite_invite_alias(text, read_invite_alias(runtime), encoding);
    persistence::wipe_secret(text);
    text = std::move(rewritten);
  }

  const bool channel_decodes = protocol::decode_text(parsed->channel.view(), command.encoding).has_value();
  const TextCommand row = recognize_text_command(text, encoding, channel_decodes);
  if (row == TextCommand::Speech) {
    persistence::wipe_secret(text);
    return deliver_channel_speech(execution, std::move(command), *sender.snapshot);
  }
  return run_channel_text_command(execution, std::move(command), std::move(*sender.snapshot), std::move(text), encoding,
                                  row);
}

}  // namespace brellix::features
