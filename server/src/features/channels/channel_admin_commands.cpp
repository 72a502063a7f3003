#include <utility>

#include "channels/channel_blocking.h"
#include "features/channels/channel_commands.h"
#include "features/channels/channel_notices.h"
#include "features/channels/channel_relays.h"
#include "features/channels/linked_channel_changes.h"
#include "features/command/guild_port.h"
#include "features/command/notice_frames.h"
#include "features/command/sender_check.h"
#include "protocol/channel_membership.h"
#include "protocol/text_payload.h"
#include "runtime/scheduler.h"
#include "settings/store/settings_control.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// Drop and clear: the channel and the reason, decoded; nothing when either
// does not decode.
struct ChannelAndReason {
  std::string channel;
  std::string reason;
};
std::optional<ChannelAndReason> channel_and_reason(const SessionCommand& command, const protocol::WordAndRest& parsed) {
  auto channel = protocol::decode_text(parsed.word.view(), command.encoding);
  auto reason = protocol::decode_text(parsed.rest.view(), command.encoding);
  if (!channel || !reason) return std::nullopt;
  return ChannelAndReason{std::move(*channel), std::move(*reason)};
}

bool valid_new_channel_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 && name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

}  // namespace

CommandResult run_channel_drop(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return CommandOutcome::FailedWithoutReply;
  const auto& snapshot = *sender.snapshot;
  const auto level = snapshot.identity().level;
  if (level < registry::kLevelModerator) {
    co_return route_rendered(execution, command, snapshot, texts::render_permission_denied_body_bytes);
  }
  const auto* parsed = command.parsed ? std::get_if<protocol::WordAndRest>(&*command.parsed) : nullptr;
  if (parsed == nullptr) {
    co_return route_rendered(execution, command, snapshot, texts::render_wrong_number_of_arguments_bytes);
  }
  auto fields = channel_and_reason(command, *parsed);
  const auto services = execution.services.channel_commands;
  if (!fields) co_return session_command::FrameList{};

  auto run =
      channels::drop_channel_blocking(services->pool.get(), services->lists, level, fields->channel, services->users);
  auto outcome = co_await std::move(run);
  if (!outcome) co_return CommandOutcome::FailedWithoutReply;
  if (std::holds_alternative<channels::ChannelDropNotFound>(*outcome)) {
    co_return route_rendered(execution, command, snapshot, texts::render_no_such_channel_bytes);
  }
  if (std::holds_alternative<channels::ChannelDropNotPermitted>(*outcome)) {
    co_return route_rendered(execution, command, snapshot, texts::render_permission_denied_body_bytes);
  }
  auto& dropped = std::get<channels::DroppedChannel>(*outcome);
  deliver_member_notices(std::move(dropped.deliveries));
  for (const auto& nick : dropped.parted_nicknames) {
    auto announce = features::broadcast_channel_membership(
        execution.runtime, features::ChannelMembershipChange{nick, dropped.channel_name, false, false, false});
    co_await std::move(announce);
  }
  const std::string actor = snapshot.identity().nick.str();
  features::send_channel_drop_notice(execution.runtime, actor, dropped.channel_name, fields->reason);
  if (auto payload = protocol::decode_text(command.message.payload.view(), command.encoding)) {
    auto relay = features::relay_channel_text_to_links(
        execution.runtime, features::ChannelTextRelay{10207, actor, std::move(*payload), {}, true});
    co_await std::move(relay);
  }
  co_return session_command::FrameList{};
}

CommandResult run_channel_clear(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return CommandOutcome::FailedWithoutReply;
  const auto& snapshot = *sender.snapshot;
  const auto level = snapshot.identity().level;
  if (level < registry::kLevelModerator) {
    co_return route_rendered(execution, command, snapshot, texts::render_permission_denied_body_bytes);
  }
  const auto* parsed = command.parsed ? std::get_if<protocol::WordAndRest>(&*command.parsed) : nullptr;
  if (parsed == nullptr) {
    co_return route_rendered(execution, command, snapshot, texts::render_wrong_number_of_arguments_bytes);
  }
  auto fields = channel_and_reason(command, *parsed);
  const auto services = execution.services.channel_commands;
  if (!fields) co_return session_command::FrameList{};

  features::LinkedChannels linked{services->lists.channel, services->channel_write_lock, services->remote_users};
  features::ClearBundle bundle;
  bundle.context = features::notice_context_from_session(execution.runtime);
  bundle.locale = execution.runtime.locale;
  bundle.actor = snapshot.identity().nick;
  bundle.reason = fields->reason;
  bundle.link_broadcast = features::channel_clear_link_broadcast(execution.runtime);
  if (auto guild = execution.runtime.guild) {
    bundle.guild_parts = [guild](std::vector<std::string> parted, std::string channel) {
      guild->refresh_presence_after_channel_clear(parted, channel);
    };
  }
  const auto actor_level = static_cast<std::uint8_t>(std::min<registry::UserLevel>(level, 5));
  auto job = [linked = std::move(linked), bundle = std::move(bundle), actor_level, channel = fields->channel] {
    return features::clear_channel_local(linked, actor_level, channel, bundle);
  };
  auto run = runtime::run_blocking(services->pool.get(), std::move(job));
  auto finished = co_await std::move(run);
  if (!finished || !*finished) co_return CommandOutcome::FailedWithoutReply;
  const auto& outcome = **finished;
  if (std::holds_alternative<features::ChannelNotFound>(outcome)) {
    co_return route_rendered(execution, command, snapshot, texts::render_no_such_channel_bytes);
  }
  if (std::holds_alternative<features::ClearDenied>(outcome)) {
    co_return route_rendered(execution, command, snapshot, texts::render_permission_denied_body_bytes);
  }
  features::ChannelPayloadRelay relay;
  relay.message_type = 820;
  relay.sender = snapshot.identity().nick;
  relay.payload = command.message.payload;
  relay.prefix_length = command.message.payload.size();
  relay.encoding = command.encoding;
  auto relayed = features::relay_channel_payload_to_links(execution.runtime, std::move(relay));
  co_await std::move(relayed);
  co_return session_command::FrameList{};
}

CommandResult run_channel_add(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return CommandOutcome::FailedWithoutReply;
  const auto& snapshot = *sender.snapshot;
  // Every answer of this command is an error frame (404), left out for a quiet
  // sender.
  auto say_text = [&](std::string_view text) {
    registry::EncodedFrames frames;
    if (snapshot.identity().mode_error) return frames;
    if (auto bytes = protocol::encode_text(text, command.encoding)) {
      if (auto frame = protocol::error_frame(bytes->view(), execution.runtime.max_payload)) {
        frames.push_back(std::move(*frame));
      }
    }
    return frames;
  };
  auto say = [&](texts::Key key) { return say_text(texts::render_protocol_text(key, execution.runtime.locale, {})); };
  // The one "permission denied" text: a pack's text goes out as written.
  if (snapshot.identity().level < registry::kLevelModerator) {
    co_return say_text(texts::lookup_protocol_text(texts::Key::PERMISSION_DENIED_BODY, execution.runtime.locale));
  }
  auto name = protocol::decode_text(command.message.payload.view(), command.encoding);
  if (!name || !valid_new_channel_name(*name)) co_return say(texts::Key::ADD_CHANNEL_INVALID_ARGUMENTS);
  const auto services = execution.services.channel_commands;
  const auto& settings = execution.runtime.settings;
  const bool prepend = !settings || settings->channel_hash_prefix.load(std::memory_order_relaxed);
  auto run = channels::register_channel_blocking(services->pool.get(), services->lists, *name, prepend);
  auto added = co_await std::move(run);
  if (!added) co_return say(texts::Key::ADD_CHANNEL_INVALID_ARGUMENTS);
  if (std::holds_alternative<channels::ChannelAlreadyExists>(*added)) co_return session_command::FrameList{};
  if (std::holds_alternative<channels::ChannelLimitReached>(*added)) co_return say(texts::Key::TOO_MANY_CHANNELS);
  const auto& stored = std::get<channels::ChannelRegistered>(*added).channel_name;
  const std::string actor = snapshot.identity().nick.str();
  features::send_channel_created_notice(execution.runtime,
                                       static_cast<std::uint8_t>(std::min<registry::UserLevel>(snapshot.identity().level, 5)),
                                       actor, stored);
  // A stored name the sender's encoding cannot carry is not relayed; the
  // channel stands.
  auto encoded = protocol::encode_text(stored, command.encoding);
  if (!encoded) co_return session_command::FrameList{};
  features::ChannelPayloadRelay relay;
  relay.message_type = 8114;
  relay.sender = actor;
  relay.payload = *encoded;
  relay.prefix_length = encoded->size();
  relay.encoding = command.encoding;
  auto relayed = features::relay_channel_payload_to_links(execution.runtime, std::move(relay));
  co_await std::move(relayed);
  co_return session_command::FrameList{};
}

}  // namespace brellix::features
