#include "features/channels/channel_text.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "channels/channel_text.h"
#include "features/accounts/account_operations.h"
#include "features/channels/channel_commands.h"
#include "features/channels/channel_relays.h"
#include "features/command/notice_frames.h"
#include "features/command/sender_check.h"
#include "features/consent/login_consent.h"
#include "features/moderation/chat_flood.h"
#include "features/moderation/operation_steps.h"
#include "features/peering/guild_service.h"
#include "features/points/points.h"
#include "features/text_commands/channel_text_parts.h"
#include "features/text_commands/text_command.h"
#include "observability/event_line.h"
#include "persistence/accounts/passwords.h"
#include "points/point_repository.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "settings/store/settings_control.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

std::string read_invite_alias(const features::CommandRuntime& runtime) {
  if (!runtime.settings) return {};
  auto guard = runtime.settings->invite_alias.read();
  if (!guard) return {};
  return **guard;
}

bool rich_text_allowed(const features::CommandRuntime& runtime) {
  return runtime.settings && runtime.settings->channel_rtf.load(std::memory_order_relaxed);
}

bool shouting_prevented(const ExecutorServices& services) {
  return !services.prevent_shouting || services.prevent_shouting->load(std::memory_order_relaxed);
}

}  // namespace

namespace {

CommandResult command_done(session_command::CommandEnd end) { co_return end; }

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
    return command_done(CommandOutcome::FailedWithoutReply);
  }
  const protocol::Encoding encoding = command.encoding;
  const std::string_view received = parsed->text.view();
  // Entry rule 2: rich text, unless the channels allow it.
  if (!channels::is_rtf_free_or_allowed(received, encoding, rich_text_allowed(runtime))) {
    return command_done(CommandOutcome::Done);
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

namespace {

// The delivery's answer: a status byte (0 delivered, 1 not allowed to
// talk, 2 undecodable, 3 nothing to do) or a poisoned registry.
struct SpeechStatus {
  std::uint8_t status = 0;
  bool poisoned = false;
  std::optional<channels::ChannelTextDelivered> delivered;
};

template <typename T>
SpeechStatus status_of(const channels::TextResult<T>& result) {
  SpeechStatus answer;
  if (result) return answer;
  const auto& failure = result.error();
  if (failure.is_refusal()) {
    answer.status = failure.refusal;
  } else if (failure.error == channels::ChannelMembershipError::LockPoisoned) {
    answer.poisoned = true;
  } else {
    // A text whose cut does not encode cannot be delivered.
    answer.status = 2;
  }
  return answer;
}

void points_degraded(std::string_view error_id) {
  observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id={}", error_id);
}

// Whether a delivered text may earn its speaker a credit: not when the
// fresh copy of the points settings has points off or no credit, which
// answers without a wait, so that such a line takes no frame for the credit.
bool chat_credit_possible(const features::CommandRuntime& runtime) {
  if (!runtime.database || !runtime.login_auth) return false;
  auto copy = points::cached_points_settings(*runtime.database);
  return !copy || (copy->settings.enabled && copy->settings.channel_message_credit != 0);
}

// The chat credit of a delivered text: read the points settings, and with
// points on and a credit set, move it to the speaker's account.
// kept alive by: the calling command, which holds the runtime and awaits this call
runtime::Awaitable<void> credit_channel_message(const features::CommandRuntime& runtime, std::string nick) {
  auto settings = co_await features::load_points_settings(runtime);
  if (!settings || !settings->enabled || settings->channel_message_credit == 0) co_return;
  if (!runtime.database || !runtime.login_auth) co_return;
  auto lookup = features::lookup_registered_account(runtime, nick);
  auto account = co_await std::move(lookup);
  if (!account) {
    points_degraded("move-account-lookup");
    co_return;
  }
  if (!*account) co_return;
  auto call = [repository = points::PointRepository{*runtime.database, nullptr}, id = (*account)->id,
               delta = settings->channel_message_credit]()
      -> registry::StoreResult<points::PointResult<points::PointBalanceChange>> {
    return points::apply_point_delta(repository, id, delta);
  };
  auto move = runtime.login_auth->run_store_call(std::move(call));
  auto applied = co_await std::move(move);
  if (!applied || !*applied) points_degraded("move-apply");
}

std::optional<protocol::SharedBytes> cannot_talk_frame(const features::CommandRuntime& runtime, protocol::Encoding encoding) {
  auto text = texts::render_channel_cannot_talk_bytes(runtime.locale, encoding);
  if (!text) return std::nullopt;
  auto frame = protocol::error_frame(text->view(), runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

}  // namespace

CommandResult deliver_channel_speech(Execution execution, SessionCommand command,
                                     registry::SessionSnapshot sender) {
  const features::CommandRuntime& runtime = execution.runtime;
  const channels::ChannelContext& channels = execution.services.channels;
  const auto* parsed = command.parsed ? std::get_if<protocol::PublicMessage>(&*command.parsed) : nullptr;
  if (parsed == nullptr) {
    co_return CommandOutcome::Done;
  }
  const auto& identity = sender.identity();
  const protocol::Encoding encoding = command.encoding;
  const bool quiet = identity.mode_error;
  const std::uint16_t byte_limit =
      execution.services.channel_policy ? execution.services.channel_policy->max_channel_public_bytes() : 8192;
  const channels::LocalChannelText input{*command.session,  parsed->channel.view(), parsed->text.view(),
                                         command.message.payload.view(), encoding, byte_limit,
                                         identity.muzzled};

  // The talk rules first; a refused text goes straight to the delivery,
  // which refuses it again with its status.
  auto checked = channels::check_channel_text(channels, input);
  auto prepared = status_of(checked);
  if (prepared.poisoned) {
    co_return CommandOutcome::FailedWithoutReply;
  }
  if (checked) {
    features::ChatFloodRequest request{checked->text, identity.nick, checked->channel_name, *command.session, quiet,
                                       encoding};
    auto flood = features::check_chat_flood(runtime, channels, std::move(request), std::chrono::steady_clock::now());
    auto verdict = co_await std::move(flood);
    switch (verdict.kind) {
      case features::ChatFloodVerdict::Kind::Pass:
        break;
      case features::ChatFloodVerdict::Kind::Drop:
        co_return std::move(verdict.replies);
      case features::ChatFloodVerdict::Kind::Muzzled:
        co_return CommandOutcome::Done;
      case features::ChatFloodVerdict::Kind::Failed:
        co_return CommandOutcome::FailedWithoutReply;
    }
  }

  const bool tilde = parsed->text.view().starts_with('~');
  // While consent holds channel text back, a user without a valid consent
  // talks as a muzzled one does.
  channels::LocalChannelText spoken = input;
  if (!spoken.silenced && execution.services.commands.blocking_pool) {
    auto consent = features::consent_blocks_chat(runtime, *execution.services.commands.blocking_pool, identity.nick);
    spoken.silenced = co_await std::move(consent);
  }
  // Speech goes out as the client sent it: the shouting rule only serves
  // the recognition of commands.
  auto delivered = channels::deliver_channel_text(channels, spoken, false);
  auto status = status_of(delivered);
  if (status.poisoned) {
    co_return CommandOutcome::FailedWithoutReply;
  }
  if (status.status == 1) {
    session_command::FrameList frames;
    if (!quiet) {
      if (auto frame = cannot_talk_frame(runtime, encoding)) frames.push_back(std::move(*frame));
    }
    co_return std::move(frames);
  }
  if (!delivered) {
    co_return CommandOutcome::Done;
  }

  // Every local member has the text queued before the points move and the
  // relays start.
  if (!tilde && chat_credit_possible(runtime)) {
    auto credit = credit_channel_message(runtime, identity.nick);
    co_await std::move(credit);
  }
  if (runtime.guild_service) runtime.guild_service->relay_channel_text_to_guild(false, identity.nick, delivered->relay_payload);
  // The links of the servers with members in the channel hear it, no other.
  std::vector<std::string> remote_members;
  if (execution.services.channel_commands)
    remote_members = remote_member_names(*execution.services.channel_commands, delivered->channel_name);
  features::ChannelTextRelay relay{command.message.message_type, identity.nick, std::move(delivered->relay_payload),
                                   std::move(remote_members), false};
  auto links = features::relay_channel_text_to_links(runtime, std::move(relay));
  co_await std::move(links);
  co_return CommandOutcome::Done;
}

}  // namespace brellix::features
