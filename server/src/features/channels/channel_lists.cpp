#include "features/channels/channel_lists.h"

#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "channels/channel_blocking.h"
#include "channels/channel_views.h"
#include "features/channels/channel_commands.h"
#include "features/command/privileged_actor.h"
#include "features/command/sender_check.h"
#include "features/command/shown_share_counts.h"
#include "features/peering/peering.h"
#include "observability/event_line.h"
#include "protocol/channel_membership.h"
#include "protocol/channel_talk.h"
#include "protocol/text_payload.h"
#include "registry/session_key.h"
#include "registry/user_egress.h"

namespace brellix::features {
namespace {

void prune(PendingInvitations::Table& table, runtime::SteadyTime now) {
  std::erase_if(table, [now](const auto& item) { return now - item.second.stored > kInvitationLifetime; });
}

}  // namespace

channels::MembershipResult<std::vector<protocol::SharedBytes>> build_channel_list_frames(
    const channels::ChannelContext& channels, protocol::Encoding encoding) {
  auto entries = channels::collect_channel_list(channels);
  if (!entries) return std::unexpected(entries.error());
  const auto failed = std::unexpected(channels::ChannelMembershipError::Encoding);
  std::vector<protocol::SharedBytes> frames;
  frames.reserve(entries->size() + 1);
  for (const auto& entry : *entries) {
    auto name = protocol::encode_text(entry.name, encoding);
    auto topic = protocol::encode_text(entry.topic, encoding);
    if (!name || !topic) return failed;
    auto frame = protocol::encode_828_frame(name->view(), entry.member_count, entry.is_private ? 1 : 0,
                                            static_cast<std::uint8_t>(entry.min_level), entry.member_limit, topic->view(),
                                            channels.max_payload);
    if (!frame) return failed;
    frames.push_back(std::move(*frame));
  }
  auto end = protocol::encode_empty_827_frame(channels.max_payload);
  if (!end) return failed;
  frames.push_back(std::move(*end));
  return frames;
}

channels::MembershipResult<std::vector<std::pair<std::string, std::uint64_t>>> list_channel_names_and_counts(
    const channels::ChannelContext& channels) {
  auto entries = channels::collect_channel_list(channels);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::pair<std::string, std::uint64_t>> names;
  names.reserve(entries->size());
  for (auto& entry : *entries) names.emplace_back(std::move(entry.name), entry.member_count);
  return names;
}

void remember_channel_invitation(PendingInvitations& invitations, std::string_view user, std::string channel,
                                 runtime::SteadyTime now) {
  auto table = invitations.table().lock();
  if (!table) return;
  prune(**table, now);
  (**table)[registry::name_key(user)] = PendingInvitations::Entry{std::move(channel), now};
}

std::optional<std::string> take_channel_invitation(PendingInvitations& invitations, std::string_view user,
                                                   runtime::SteadyTime now) {
  auto table = invitations.table().lock();
  if (!table) return std::nullopt;
  prune(**table, now);
  auto found = (*table)->find(registry::name_key(user));
  if (found == (*table)->end()) return std::nullopt;
  auto channel = std::move(found->second.channel);
  (*table)->erase(found);
  return channel;
}

void forget_channel_invitation(PendingInvitations& invitations, std::string_view user, runtime::SteadyTime now) {
  auto table = invitations.table().lock();
  if (!table) return;
  const auto key = registry::name_key(user);
  std::erase_if(**table, [&](const auto& item) {
    return item.first == key || now - item.second.stored > kInvitationLifetime;
  });
}

void remember_linked_channel_invitation(const CommandRuntime& runtime, PendingInvitations& invitations,
                                        std::string_view user, std::string channel, runtime::SteadyTime now) {
  if (!runtime.egress) return;
  auto route = runtime.egress->resolve_user_route(user);
  if (!route) return;
  const auto* local = std::get_if<registry::LocalUserRoute>(&*route);
  if (!local) return;
  remember_channel_invitation(invitations, local->nick, std::move(channel), now);
}

}  // namespace brellix::features

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// The frame of one listing line already in the sender's encoding, from the
// route the list was asked through: "Server" in the channel (403) or the
// service pseudo-user (205).
std::optional<channels::ServerTextFrameBuilder> route_line_builder(const SessionCommand& command,
                                                                   std::uint64_t max_payload) {
  if (!command.reply_route) return std::nullopt;
  std::string prefix;
  std::uint16_t type = 403;
  if (const auto* service = std::get_if<session_command::ServiceName>(&command.reply_route->target)) {
    type = 205;
    prefix = std::string(features::service_nick(static_cast<features::ServiceNick>(static_cast<std::uint8_t>(*service))));
    prefix += ' ';
  } else {
    auto channel = protocol::encode_text(std::get<protocol::SharedBytes>(command.reply_route->target).view(), command.encoding);
    if (!channel) return channels::ServerTextFrameBuilder([](std::string_view) { return std::nullopt; });
    prefix = channel->to_string() + " Server ";
  }
  return channels::ServerTextFrameBuilder(
      [type, prefix = std::move(prefix), max_payload](std::string_view encoded) -> std::optional<protocol::SharedBytes> {
        auto frame = protocol::encode_typed_frame(type, prefix + std::string(encoded), max_payload);
        if (!frame) return std::nullopt;
        return std::move(*frame);
      });
}

}  // namespace

CommandResult run_channel_list(Execution execution, SessionCommand command) {
  const auto services = execution.services.channel_commands;
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return session_command::FrameList{};
  auto run = channels::run_channel_list_command(services->pool.get(), services->lists,
                                                sender.snapshot->identity().level, command.encoding,
                                                route_line_builder(command, execution.runtime.max_payload));
  auto frames = co_await std::move(run);
  co_return frames ? std::move(*frames) : registry::EncodedFrames{};
}

CommandResult run_full_channel_list(Execution execution, SessionCommand command) {
  const auto services = execution.services.channel_commands;
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return session_command::FrameList{};
  const bool all_for_users = services->list_all_for_users->load(std::memory_order_relaxed);
  if (!all_for_users && sender.snapshot->identity().level < registry::kLevelModerator) {
    auto run = run_channel_list(execution, std::move(command));
    co_return co_await std::move(run);
  }
  const protocol::Encoding encoding = command.encoding;
  if (command.reply_route) {
    registry::EncodedFrames frames;
    auto summary = features::list_channel_names_and_counts(services->lists.channel);
    if (summary) {
      for (const auto& [name, count] : *summary) {
        auto line = route_text_always(execution, command, "[" + std::to_string(count) + "] " + name);
        for (auto& frame : line) frames.push_back(std::move(frame));
      }
    }
    for (auto& frame : route_text_always(execution, command, ".")) frames.push_back(std::move(frame));
    co_return std::move(frames);
  }
  auto frames = features::build_channel_list_frames(services->lists.channel, encoding);
  if (!frames || frames->empty()) {
    observability::write_event_line("BRELLIX_FULL_CHANNEL_LIST_DEGRADED snapshot");
  }
  co_return frames ? std::move(*frames) : registry::EncodedFrames{};
}

CommandResult run_channel_member_names(Execution execution, SessionCommand command) {
  const auto services = execution.services.channel_commands;
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return session_command::FrameList{};
  const auto& requester = *sender.snapshot;
  const auto level = requester.identity().level;
  const protocol::Encoding encoding = command.encoding;
  const auto* channel = command.parsed ? std::get_if<protocol::SharedBytes>(&*command.parsed) : nullptr;
  if (channel == nullptr) {
    co_return route_rendered(execution, command, requester, texts::render_share_invalid_arguments_bytes);
  }
  auto answer = channels::query_channel_members(services->lists.channel, requester.key_copy, level, channel->view(),
                                                encoding);
  if (!answer && answer.error() != channels::ChannelMembershipError::InvalidChannel) {
    observability::write_event_line("BRELLIX_CHANNEL_NAMES_LIST_DEGRADED snapshot");
    co_return session_command::FrameList{};
  }
  if (!answer || std::holds_alternative<channels::NoSuchChannel>(*answer)) {
    co_return route_rendered(execution, command, requester, texts::render_no_such_channel_bytes);
  }
  if (std::holds_alternative<channels::MembersRefused>(*answer)) {
    co_return route_rendered(execution, command, requester, texts::render_permission_denied_body_bytes);
  }
  auto& listed = std::get<channels::ChannelMembers>(*answer);
  const bool hide_counts = listed.anonymous;
  const auto max_payload = execution.runtime.max_payload;

  auto degraded = [] {
    observability::write_event_line("BRELLIX_CHANNEL_NAMES_LIST_DEGRADED authoritative-snapshot");
    return session_command::FrameList{};
  };
  auto channel_bytes = protocol::encode_text(listed.channel_name, command.encoding);
  if (!channel_bytes) co_return degraded();
  // The members with a live terminal, then their users' share counts in one
  // read of the share store.
  std::vector<std::pair<const channels::ChannelMemberEntry*, registry::SessionSnapshot>> live;
  for (const auto& member : listed.members) {
    if (member.cloaked && level < registry::kLevelModerator) continue;
    auto terminal = execution.runtime.registry->snapshot_session(member.session_key);
    if (!terminal) co_return degraded();
    if (!*terminal) continue;
    live.emplace_back(&member, std::move(**terminal));
  }
  std::optional<registry::ShareCountMap> counts;
  if (!hide_counts && !live.empty()) {
    std::vector<registry::SessionKey> keys;
    for (const auto& entry : live) keys.push_back(entry.second.key_copy);
    auto read = features::read_shown_share_counts(execution.runtime.registry, &services->pool.get(), std::move(keys));
    counts = co_await std::move(read);
  }
  registry::EncodedFrames frames;
  std::set<std::string> seen;
  for (const auto& [member, terminal] : live) {
    const auto& identity = terminal.identity();
    auto name = protocol::encode_text(member->shown_name, command.encoding);
    if (!name) co_return degraded();
    seen.insert(registry::name_key(identity.nick));
    seen.insert(registry::name_key(member->shown_name));
    const std::uint64_t shared =
        hide_counts ? 0 : features::shown_share_count(counts, terminal.key_copy);
    auto frame = protocol::encode_names_entry_frame(channel_bytes->view(), name->view(), shared, identity.link_speed,
                                                    max_payload);
    if (!frame) co_return degraded();
    frames.push_back(std::move(*frame));
  }
  auto remote = services->remote_users->list_remote_channel_members(listed.channel_name);
  if (!remote) {
    observability::write_event_line("BRELLIX_CHANNEL_NAMES_LIST_DEGRADED remote-snapshot");
  } else {
    for (const auto& member : *remote) {
      if ((member.flags & 0x2) != 0 && level < registry::kLevelModerator) continue;
      if (!seen.insert(registry::name_key(member.nick)).second) continue;
      auto shown = channels::channel_display_name_for(services->lists.channel, listed.channel_name, member.nick);
      if (!shown) co_return degraded();
      auto name = protocol::encode_text(*shown, command.encoding);
      if (!name) co_return degraded();
      // The remote record carries no file count of its own: listed as 0.
      auto frame = protocol::encode_names_entry_frame(channel_bytes->view(), name->view(), 0, member.link_speed,
                                                      max_payload);
      if (!frame) co_return degraded();
      frames.push_back(std::move(*frame));
    }
  }
  // Then the users of guild peers in the channel, under their names here.
  if (execution.runtime.guild_service) {
    for (const auto& member : execution.runtime.guild_service->guild_channel_members(listed.channel_name)) {
      if (!seen.insert(registry::name_key(member.name)).second) continue;
      auto name = protocol::encode_text(member.name, command.encoding);
      if (!name) co_return degraded();
      auto frame = protocol::encode_names_entry_frame(channel_bytes->view(), name->view(),
                                                      hide_counts ? 0 : member.shared, member.link_speed, max_payload);
      if (!frame) co_return degraded();
      frames.push_back(std::move(*frame));
    }
  }
  auto end = protocol::encode_empty_830_frame(max_payload);
  if (!end) co_return degraded();
  frames.push_back(std::move(*end));
  co_return std::move(frames);
}

}  // namespace brellix::features
