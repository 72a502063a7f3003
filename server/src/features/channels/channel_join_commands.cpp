#include <algorithm>
#include <chrono>
#include <utility>

#include "channels/channel_blocking.h"
#include "channels/channel_join.h"
#include "channels/channel_leave.h"
#include "channels/channel_links.h"
#include "channels/channel_views.h"
#include "channels/wire_texts.h"
#include "features/channels/channel_command_handlers.h"
#include "features/channels/channel_commands.h"
#include "features/channels/channel_relays.h"
#include "features/channels/membership_replies.h"
#include "features/command/sender_check.h"
#include "features/command/privileged_actor.h"
#include "features/peering/peering.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "settings/store/settings_control.h"

namespace brellix::features {

using channels::ChannelMembershipError;
using session_command::CommandOutcome;
using session_command::MembershipReply;
using session_command::SessionCommand;

namespace {

bool only_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The member record a join adds, from the sender's live terminal.
channels::ChannelMember member_of(const registry::SessionSnapshot& sender) {
  const auto& identity = sender.identity();
  channels::ChannelMember member;
  member.level = identity.level;
  member.nickname = identity.nick;
  if (const auto address = sender.peer_address.canonical(); !address.is_v6()) member.address = address.v4_value();
  member.cloaked = identity.cloaked;
  member.encoding = identity.encoding;
  member.link_speed = identity.link_speed;
  member.egress = std::make_shared<const channels::MemberEgress>(
      channels::MemberEgress{sender.egress, sender.close_signal()});
  member.session_key = sender.key_copy;
  return member;
}

// The refusal frame of a join code 0 to 4: a 404 in the joiner's encoding.
registry::EncodedFrames join_refusal(const Execution& execution, ChannelMembershipError code, protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  auto text = channels::ProtocolReplyTexts(execution.runtime.locale).join_refusal_text(code, encoding);
  if (!text) return frames;
  if (auto frame = protocol::error_frame(*text, execution.runtime.max_payload)) frames.push_back(std::move(*frame));
  return frames;
}

// The channel's members on linked servers, then those that guild peers report,
// as member list lines (408) for the joiner at the position the join left for
// them, under the rules of the local entries (cloaked users only for a joiner
// of level 2 or more, no share counts in an anonymous channel). A group that
// the joiner's encoding cannot carry whole is left out.
void add_linked_members(const ChannelServices& services, features::GuildService* guild,
                        channels::JoinedChannel& joined, channels::UserLevel level, protocol::Encoding encoding) {
  channels::MemberListReply reply{std::move(joined.own_frames), joined.remote_entry_position, true,
                                  joined.channel_name};
  auto listed = services.remote_users->list_remote_channel_members(joined.channel_name);
  if (listed) {
    std::vector<channels::PresenceSubject> entries;
    for (const auto& member : *listed) {
      auto shown = channels::channel_display_name_for(services.lists.channel, joined.channel_name, member.nick);
      if (!shown) continue;
      entries.push_back({*shown, 0, (member.flags & 0x2) != 0, member.link_speed});
    }
    (void)channels::insert_member_entry_frames(services.lists.channel, reply, level, encoding, entries);
  } else {
    observability::write_event_line("BRELLIX_CHANNEL_JOIN_DEGRADED remote-members");
  }
  if (guild) {
    std::vector<channels::PresenceSubject> entries;
    for (const auto& member : guild->guild_channel_members(joined.channel_name)) {
      entries.push_back({member.name, member.shared, false, member.link_speed});
    }
    (void)channels::insert_member_entry_frames(services.lists.channel, reply, level, encoding, entries);
  }
  joined.own_frames = std::move(reply.frames);
}

}  // namespace

CommandResult run_channel_join(Execution execution, SessionCommand command) {
  const auto services = execution.services.channel_commands;
  auto sender = check_sender(execution.runtime, command);
  if (!services->lists.policy.live || !sender.live()) {
    co_return CommandOutcome::Done;
  }
  const protocol::Encoding encoding = command.encoding;
  std::string requested = command.message.payload.to_string();
  bool exact_name = false;
  if (only_digits(requested)) {
    auto invited = features::take_channel_invitation(*services->invitations, sender.snapshot->identity().nick,
                                                    std::chrono::steady_clock::now());
    if (invited) {
      if (auto bytes = protocol::encode_text(*invited, command.encoding)) {
        requested = bytes->to_string();
        exact_name = true;
      }
    }
  }
  const auto joiner = member_of(*sender.snapshot);

  auto load = channels::load_channel_state_blocking(services->pool.get(), services->lists);
  auto state = co_await std::move(load);
  channels::JoinOutcome outcome = state ? channels::JoinOutcome{} : std::unexpected(state.error());
  if (state) {
    const auto& settings = execution.runtime.settings;
    const bool announce = settings && settings->operators_shown.load(std::memory_order_relaxed);
    if (exact_name) {
      outcome = channels::join_channel_checked(services->lists.channel, *services->lists.policy.live,
                                               state->snapshot, state->policy, requested, joiner, announce,
                                               execution.runtime.server_alias);
    } else {
      const bool prepend = !settings || settings->channel_hash_prefix.load(std::memory_order_relaxed);
      outcome = channels::join_or_create_channel_checked(services->lists.channel, *services->lists.policy.live,
                                                         state->snapshot, state->policy, requested, joiner,
                                                         announce, execution.runtime.server_alias, prepend);
    }
  }
  if (!outcome) {
    if (channels::code_of(outcome.error()) > channels::code_of(ChannelMembershipError::PermissionDenied)) {
      co_return CommandOutcome::FailedWithoutReply;
    }
    MembershipReply reply;
    reply.frames = join_refusal(execution, outcome.error(), encoding);
    co_return reply;
  }
  auto* joined = std::get_if<channels::JoinedChannel>(&*outcome);
  if (joined == nullptr) {
    // Already a member: nothing to tell anyone.
    co_return MembershipReply{};
  }
  add_linked_members(*services, execution.runtime.guild_service.get(), *joined, joiner.level, encoding);
  const auto update = features::update_channel_share_count(execution.runtime, services->lists.channel, joiner.session_key);
  (void)update;

  const bool announced = joined->first_of_nickname && !joined->channel_name.empty();
  std::string channel_name = joined->channel_name;
  MembershipReply reply;
  reply.frames = std::move(joined->own_frames);
  reply.batch = membership_batch(std::move(joined->deliveries));

  if (announced) {
    features::ChannelMembershipChange change{joiner.nickname, channel_name, true, false, false};
    // The operator and voice marks announced are a User's places on the
    // channel's lists; any other level is announced without them.
    if (joiner.level == registry::kLevelUser) {
      auto membership = channels::query_channel_membership(services->lists.channel, channel_name, joiner.nickname,
                                                           joiner.level);
      change.channel_operator = membership.is_operator != 0;
      if (auto view = channels::find_channel_snapshot(services->lists.channel, channel_name); view && *view) {
        const auto& voices = (*view)->voices;
        change.voiced = std::any_of(voices.begin(), voices.end(), [&](const std::string& voice) {
          return registry::name_key(voice) == registry::name_key(joiner.nickname);
        });
      }
    }
    auto broadcast = features::broadcast_channel_membership(execution.runtime, std::move(change));
    co_await std::move(broadcast);
  }
  co_return reply;
}

CommandResult run_channel_part(Execution execution, SessionCommand command) {
  const auto services = execution.services.channel_commands;
  if (!command.session) {
    co_return CommandOutcome::Done;
  }
  const protocol::Encoding encoding = command.encoding;
  // The leaver's name for the announcement, read before the part.
  auto sender = check_sender(execution.runtime, command);
  const std::string nick = sender.live() ? sender.snapshot->identity().nick.str() : std::string();

  auto load = channels::load_registered_channels_blocking(services->pool.get(), services->lists);
  auto snapshot = co_await std::move(load);
  if (!snapshot) co_return CommandOutcome::FailedWithoutReply;
  if (auto installed = channels::apply_registered_channels(services->lists.channel, *snapshot); !installed) {
    co_return CommandOutcome::FailedWithoutReply;
  }
  auto parted = channels::part_channel(services->lists.channel, *command.session, command.message.payload.view(), encoding,
                                       true);
  if (!parted) co_return CommandOutcome::FailedWithoutReply;

  const bool left = parted->parted;
  std::optional<std::string> channel_name = parted->channel_name;
  if (left && parted->announced && channel_name && !nick.empty()) {
    auto broadcast = features::broadcast_channel_membership(
        execution.runtime, features::ChannelMembershipChange{nick, *channel_name, false, false, false});
    co_await std::move(broadcast);
  }
  MembershipReply reply;
  reply.frames = std::move(parted->own_frames);
  reply.batch = membership_batch(std::move(parted->deliveries));

  if (left && channel_name) {
    auto follow_up = services->handlers->follow_up_after_part(execution.runtime, *channel_name, *command.session);
    co_await std::move(follow_up);
  }
  co_return reply;
}

CommandResult run_channel_invite(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return CommandOutcome::FailedWithoutReply;
  const auto* invite = command.parsed ? std::get_if<protocol::ChannelInvite>(&*command.parsed) : nullptr;
  if (invite == nullptr) {
    registry::EncodedFrames frames;
    if (!sender.snapshot->identity().mode_error) {
      if (auto frame = invalid_arguments_frame(execution.frames, command.encoding, execution.runtime.max_payload)) {
        frames.push_back(std::move(*frame));
      }
    }
    co_return std::move(frames);
  }
  auto channel = protocol::decode_text(invite->channel.view(), command.encoding);
  auto target = protocol::decode_text(invite->user.view(), command.encoding);
  auto text = protocol::decode_text(command.message.payload.view(), command.encoding);
  const auto services = execution.services.channel_commands;
  if (!channel || !target || !text) co_return session_command::FrameList{};

  ChannelInvitationRequest request;
  request.channel = std::move(*channel);
  request.target = std::move(*target);
  request.text = std::move(*text);
  request.message_type = command.message.message_type;
  request.sender = *command.session;
  request.sender_name = sender.snapshot->identity().nick;
  request.sender_level = sender.snapshot->identity().level;
  request.reply_source = features::reply_source_of(command);
  request.encoding = command.encoding;
  auto run = services->handlers->invite_user_to_channel(execution.runtime, std::move(request));
  auto frames = co_await std::move(run);
  if (!frames) co_return CommandOutcome::FailedWithoutReply;
  co_return std::move(*frames);
}

CommandResult run_decline_invitation(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return CommandOutcome::FailedWithoutReply;
  features::forget_channel_invitation(*execution.services.channel_commands->invitations,
                                     sender.snapshot->identity().nick, std::chrono::steady_clock::now());
  co_return session_command::FrameList{};
}

}  // namespace brellix::features
