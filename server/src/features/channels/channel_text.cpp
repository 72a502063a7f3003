#include "features/channels/channel_text.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "channels/channel_text.h"
#include "features/accounts/accounts.h"
#include "features/channels/channel_commands.h"
#include "features/channels/channel_relays.h"
#include "features/command/chat_flood.h"
#include "features/command/notice_frames.h"
#include "features/command/operation_steps.h"
#include "features/command/sender_check.h"
#include "features/consent/login_consent.h"
#include "features/peering/peering.h"
#include "features/points/points.h"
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

namespace {

// What a line of speech needs of its command and of its sender's snapshot,
// so that neither is kept whole in the frames of its delivery.
struct SpeechLine {
  registry::SessionKey session;
  protocol::PublicMessage parsed;
  protocol::SharedBytes payload;
  std::string nick;
  std::uint16_t message_type = 0;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  bool quiet = false;  // the sender switched ERROR off
  bool muzzled = false;
};

// The talk rules and the flood check: the end of a line that stops here
// (refused by the flood check, muzzled, or a failure), or nothing when it
// goes on to its delivery. A text the rules refuse goes on too: the
// delivery refuses it again with its status.
runtime::Awaitable<std::optional<session_command::CommandEnd>> pass_talk_rules(
    // kept alive by: speak's frame, which owns the execution, the line and the text and awaits this call
    const Execution& execution, const SpeechLine& line, const channels::LocalChannelText& input) {
  using End = std::optional<session_command::CommandEnd>;
  const channels::ChannelContext& channels = execution.services.channels;
  auto checked = channels::check_channel_text(channels, input);
  if (status_of(checked).poisoned) co_return End(CommandOutcome::FailedWithoutReply);
  if (!checked) co_return End();
  features::ChatFloodRequest request{checked->text, line.nick, checked->channel_name, line.session, line.quiet,
                                     line.encoding};
  auto flood =
      features::check_chat_flood(execution.runtime, channels, std::move(request), std::chrono::steady_clock::now());
  auto verdict = co_await std::move(flood);
  switch (verdict.kind) {
    case features::ChatFloodVerdict::Kind::Pass:
      break;
    case features::ChatFloodVerdict::Kind::Drop:
      co_return End(std::move(verdict.replies));
    case features::ChatFloodVerdict::Kind::Muzzled:
      co_return End(CommandOutcome::Done);
    case features::ChatFloodVerdict::Kind::Failed:
      co_return End(CommandOutcome::FailedWithoutReply);
  }
  co_return End();
}

// After the delivery: the speaker's credit, then the guild peers and the
// links of the servers with members in the channel.
CommandResult relay_speech(Execution execution, std::uint16_t message_type, std::string nick,
                           channels::ChannelTextDelivered delivered, std::vector<std::string> remote_members,
                           bool tilde) {
  const features::CommandRuntime& runtime = execution.runtime;
  if (!tilde && chat_credit_possible(runtime)) {
    auto credit = credit_channel_message(runtime, nick);
    co_await std::move(credit);
  }
  if (runtime.guild_service) runtime.guild_service->relay_channel_text_to_guild(false, nick, delivered.relay_payload);
  // The links of the servers with members in the channel hear it, no other.
  features::ChannelTextRelay relay{message_type, std::move(nick), std::move(delivered.relay_payload),
                                   std::move(remote_members), false};
  auto links = features::relay_channel_text_to_links(runtime, std::move(relay));
  co_await std::move(links);
  co_return CommandOutcome::Done;
}

CommandResult speak(Execution execution, SpeechLine line) {
  const features::CommandRuntime& runtime = execution.runtime;
  const channels::ChannelContext& channels = execution.services.channels;
  const std::uint16_t byte_limit = execution.services.channel_policy->max_channel_public_bytes();
  channels::LocalChannelText spoken{line.session,        line.parsed.channel.view(), line.parsed.text.view(),
                                    line.payload.view(), line.encoding,              byte_limit,
                                    line.muzzled};
  {
    auto rules = pass_talk_rules(execution, line, spoken);
    if (auto end = co_await std::move(rules)) co_return std::move(*end);
  }

  const bool tilde = line.parsed.text.view().starts_with('~');
  // While consent holds channel text back, a user without a valid consent
  // talks as a muzzled one does.
  if (!spoken.silenced) {
    auto consent = features::consent_blocks_chat(runtime, execution.services.commands.blocking_pool.get(), line.nick);
    spoken.silenced = co_await std::move(consent);
  }
  // Speech goes out as the client sent it: the shouting rule only serves
  // the recognition of commands.
  std::vector<std::string> remote_members;
  auto locked = [&]() -> std::optional<channels::TextResult<channels::ChannelTextDelivered>> {
    auto held = lock_channel_delivery(runtime);
    if (!held) return std::nullopt;
    auto result = channels::deliver_channel_text(channels, spoken, false);
    if (result)
      remote_members = remote_member_names(*execution.services.channel_commands, result->channel_name);
    return result;
  }();
  if (!locked) co_return CommandOutcome::FailedWithoutReply;
  auto& delivered = *locked;
  auto status = status_of(delivered);
  if (status.poisoned) {
    co_return CommandOutcome::FailedWithoutReply;
  }
  if (status.status == 1) {
    session_command::FrameList frames;
    if (!line.quiet) {
      if (auto frame = cannot_talk_frame(runtime, line.encoding)) frames.push_back(std::move(*frame));
    }
    co_return std::move(frames);
  }
  if (!delivered) {
    co_return CommandOutcome::Done;
  }
  // Every local member has the text queued before the points move and the
  // relays start.
  auto relays = relay_speech(execution, line.message_type, std::move(line.nick), std::move(*delivered),
                             std::move(remote_members), tilde);
  co_return co_await std::move(relays);
}

}  // namespace

// Not a coroutine: the line takes from the command and the snapshot only
// what its delivery reads.
CommandResult deliver_channel_speech(Execution execution, SessionCommand command,
                                     registry::SessionSnapshot sender) {
  const auto* parsed = command.parsed ? std::get_if<protocol::PublicMessage>(&*command.parsed) : nullptr;
  if (parsed == nullptr || !command.session) return runtime::ready<session_command::CommandEnd>(CommandOutcome::Done);
  const auto& identity = sender.identity();
  SpeechLine line{*command.session,
                  *parsed,
                  command.message.payload,
                  identity.nick.str(),
                  command.message.message_type,
                  command.encoding,
                  identity.mode_error,
                  identity.muzzled};
  return speak(execution, std::move(line));
}

}  // namespace brellix::features
