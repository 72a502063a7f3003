#include <chrono>
#include <utility>

#include "channels/channel_text.h"
#include "features/channels/channel_commands.h"
#include "features/channels/channel_relays.h"
#include "features/command/chat_flood.h"
#include "features/command/sender_check.h"
#include "features/consent/login_consent.h"
#include "features/peering/peering.h"
#include "observability/event_line.h"
#include "protocol/channel_talk.h"
#include "protocol/text_payload.h"
#include "settings/store/settings_control.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

std::vector<std::string> remote_member_names(const ChannelServices& services, std::string_view channel) {
  std::vector<std::string> names;
  auto members = services.remote_users->list_remote_channel_members(channel);
  if (!members) {
    observability::write_event_line("OPENNAP_CHANNEL_TEXT_LINK_DEGRADED remote-snapshot");
    return names;
  }
  for (auto& member : *members) names.push_back(std::move(member.nick));
  return names;
}

std::expected<std::optional<ChannelDeliveryGuard>, registry::Poisoned> lock_channel_delivery(
    const CommandRuntime& runtime) {
  std::optional<ChannelDeliveryGuard> held;
  auto lock = runtime.registry ? runtime.registry->admission_lock() : nullptr;
  if (!lock) return held;
  auto guard = lock->lock();
  if (!guard) return std::unexpected(registry::Poisoned{});
  held.emplace(std::move(*guard));
  return held;
}

CommandResult run_channel_membership_query(Execution execution, SessionCommand command) {
  std::optional<protocol::SharedBytes> answer;
  const auto services = execution.services.channel_commands;
  auto channel = protocol::decode_text(command.channel.view(), command.encoding);
  if (channel && command.session) {
    // An invalid name counts as no membership.
    auto stored = channels::channel_name_if_member(services->lists.channel, *channel, *command.session);
    if (stored && *stored) answer = protocol::SharedBytes::copy_of(**stored);
  }
  co_return session_command::ChannelTextAnswer{std::move(answer)};
}

CommandResult run_channel_emote(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return CommandOutcome::FailedWithoutReply;
  const auto& snapshot = *sender.snapshot;
  const auto* emote = command.parsed ? std::get_if<protocol::QuotedTextMessage>(&*command.parsed) : nullptr;
  // The quoted text is never shorter than its two quotes.
  if (emote == nullptr || (emote->target.empty() && emote->quoted_text.size() <= 2)) {
    co_return route_rendered(execution, command, snapshot, texts::render_wrong_number_of_arguments_bytes);
  }
  const auto services = execution.services.channel_commands;
  const protocol::Encoding encoding = command.encoding;
  const auto& settings = execution.runtime.settings;
  const bool rtf = settings && settings->channel_rtf.load(std::memory_order_relaxed);
  const auto& live = services->lists.policy.live;
  const channels::LocalChannelText text{*command.session,
                                        emote->target.view(),
                                        emote->quoted_text.view(),
                                        command.message.payload.view(),
                                        encoding,
                                        live ? live->max_channel_public_bytes() : std::uint16_t{8192},
                                        snapshot.identity().muzzled};
  auto checked = channels::prepare_channel_emote_relay(services->lists, text.session, text.channel, text.text,
                                                      text.relay_payload, text.encoding, text.silenced, rtf);
  if (!checked) {
    if (!checked.error().is_refusal()) co_return CommandOutcome::FailedWithoutReply;
    if (checked.error().refusal == 3) co_return session_command::FrameList{};
  } else {
    features::ChatFloodRequest request{checked->text, snapshot.identity().nick.str(), checked->channel_name,
                                       *command.session, snapshot.identity().mode_error, encoding};
    auto flood = features::check_chat_flood(execution.runtime, services->lists.channel, std::move(request),
                                            std::chrono::steady_clock::now());
    auto verdict = co_await std::move(flood);
    using Verdict = features::ChatFloodVerdict::Kind;
    if (verdict.kind == Verdict::Failed) co_return CommandOutcome::FailedWithoutReply;
    if (verdict.kind != Verdict::Pass) co_return std::move(verdict.replies);
  }
  const bool prevent_shouting = execution.services.prevent_shouting->load(std::memory_order_relaxed);
  // While consent holds channel text back, a user without a valid consent
  // is answered as a muzzled one.
  channels::LocalChannelText emoted = text;
  if (!emoted.silenced) {
    auto consent = features::consent_blocks_chat(execution.runtime, execution.services.commands.blocking_pool.get(),
                                                 snapshot.identity().nick.str());
    emoted.silenced = co_await std::move(consent);
  }
  std::vector<std::string> names;
  auto delivered = [&]() -> std::optional<channels::TextResult<channels::ChannelTextDelivered>> {
    auto held = lock_channel_delivery(execution.runtime);
    if (!held) return std::nullopt;
    auto result = channels::deliver_channel_emote(services->lists.channel, emoted, prevent_shouting);
    if (result) names = remote_member_names(*services, result->channel_name);
    return result;
  }();
  if (!delivered) co_return CommandOutcome::FailedWithoutReply;
  if (!*delivered) {
    if (!delivered->error().is_refusal()) co_return CommandOutcome::FailedWithoutReply;
    if (delivered->error().refusal == 1) {
      co_return route_rendered(execution, command, snapshot, texts::render_channel_cannot_talk_bytes);
    }
    co_return session_command::FrameList{};
  }
  // The guild peers that share the channel hear the emote first.
  if (const auto& guild = execution.runtime.guild_service) {
    guild->relay_channel_text_to_guild(true, snapshot.identity().nick, (*delivered)->relay_payload);
  }
  // Then only the links of servers with members in the channel.
  auto relay = features::relay_channel_text_to_links(
      execution.runtime, features::ChannelTextRelay{824, snapshot.identity().nick.str(),
                                                    std::move((*delivered)->relay_payload), std::move(names), false});
  co_await std::move(relay);
  co_return session_command::FrameList{};
}

CommandResult run_channel_ops_text(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return CommandOutcome::FailedWithoutReply;
  const auto& snapshot = *sender.snapshot;
  const bool variant = command.message.message_type == 8118;
  std::string_view channel;
  std::string_view body;
  if (command.parsed) {
    if (const auto* quoted = std::get_if<protocol::QuotedTextMessage>(&*command.parsed)) {
      channel = quoted->target.view();
      body = quoted->quoted_text.view();
      // The quotes around the text do not count as text.
      if (body.size() >= 2) body = body.substr(1, body.size() - 2);
    } else if (const auto* wallop = std::get_if<protocol::ChannelWallop>(&*command.parsed)) {
      channel = wallop->channel.view();
      body = wallop->text.view();
    }
  }
  if (channel.empty() || body.empty()) {
    co_return route_rendered(execution, command, snapshot, texts::render_wrong_number_of_arguments_bytes);
  }
  const auto services = execution.services.channel_commands;
  const bool plain_label = services->plain_wallop_label;
  const channels::OperatorText text{snapshot.identity().nick,
                                    snapshot.identity().level,
                                    snapshot.identity().cloaked,
                                    channel,
                                    body,
                                    command.message.payload.view(),
                                    command.encoding,
                                    variant,
                                    plain_label};
  auto delivered = variant ? channels::deliver_channel_ops_emote(services->lists, text)
                           : channels::deliver_channel_ops_message(services->lists, text);
  if (!delivered) {
    if (!delivered.error().is_refusal()) co_return CommandOutcome::FailedWithoutReply;
    switch (delivered.error().refusal) {
      case 1: co_return route_rendered(execution, command, snapshot, texts::render_no_such_channel_bytes);
      case 2:
        co_return route_rendered(execution, command, snapshot, texts::render_permission_denied_body_bytes);
      default: co_return session_command::FrameList{};
    }
  }
  auto relay = features::relay_channel_text_to_links(
      execution.runtime, features::ChannelTextRelay{command.message.message_type, snapshot.identity().nick.str(),
                                                    std::move(delivered->relay_payload), {}, true});
  co_await std::move(relay);
  co_return session_command::FrameList{};
}

}  // namespace brellix::features
