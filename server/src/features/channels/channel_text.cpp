#include "features/channels/channel_text.h"

#include <optional>
#include <string>
#include <utility>

#include "channels/channel_text.h"
#include "features/channels/channel_speech.h"
#include "features/command/command_reply.h"
#include "features/command/notice_frames.h"
#include "features/command/sender_check.h"
#include "features/text_commands/channel_text_parts.h"
#include "features/text_commands/text_command.h"
#include "persistence/accounts/passwords.h"
#include "protocol/text_payload.h"
#include "settings/store/settings_control.h"

namespace brellix::commands {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

std::string read_invite_alias(const effects::CommandRuntime& runtime) {
  if (!runtime.settings) return {};
  auto guard = runtime.settings->invite_alias.read();
  if (!guard) return {};
  return **guard;
}

bool rich_text_allowed(const effects::CommandRuntime& runtime) {
  return runtime.settings && runtime.settings->channel_rtf.load(std::memory_order_relaxed);
}

bool shouting_prevented(const ExecutorServices& services) {
  return !services.prevent_shouting || services.prevent_shouting->load(std::memory_order_relaxed);
}

}  // namespace

CommandResult run_channel_text(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  // Entry rule 1: a sender that is gone, closing or behind a poisoned lock
  // gets nothing.
  auto sender = check_sender(runtime, command);
  const auto* parsed = command.parsed ? std::get_if<protocol::PublicMessage>(&*command.parsed) : nullptr;
  if (!sender.live() || parsed == nullptr) {
    drop_reply(command.reply);
    co_return CommandOutcome::FailedWithoutReply;
  }
  const protocol::Encoding encoding = command.encoding;
  const std::string_view received = parsed->text.view();
  // Entry rule 2: rich text, unless the channels allow it.
  if (!channels::is_rtf_free_or_allowed(received, encoding, rich_text_allowed(runtime))) {
    send_empty_reply(command.reply);
    co_return CommandOutcome::Done;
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
    auto speech = deliver_channel_speech(execution, std::move(command), *sender.snapshot);
    co_return co_await std::move(speech);
  }
  TextCommandInput input{std::move(command), std::move(*sender.snapshot), std::move(text), encoding, row};
  auto run = run_text_command(execution, input);
  co_return co_await std::move(run);
}

}  // namespace brellix::commands
