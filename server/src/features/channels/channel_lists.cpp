#include "features/channels/channel_lists.h"

#include <variant>

#include "channels/channel_views.h"
#include "protocol/channel_membership.h"
#include "protocol/text_payload.h"
#include "registry/session_key.h"
#include "registry/user_egress.h"

namespace brellix::effects {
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

}  // namespace brellix::effects
