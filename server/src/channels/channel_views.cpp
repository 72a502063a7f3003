#include "channels/channel_views.h"

#include <algorithm>

#include "channels/anonymous_labels.h"
#include "channels/nickname.h"
#include "protocol/text_payload.h"

namespace brellix::channels {
namespace {

// The entry of a valid name under the held guard, or null.
ChannelEntry* lookup(RegistryState& state, std::string_view key) {
  const auto it = state.channels.find(key);
  return it == state.channels.end() ? nullptr : &it->second;
}

MembershipResult<std::string> display_name(const ChannelContext& context, std::string_view channel,
                                           std::string_view user, bool sender) {
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  const bool leech_identity = context.leech_identity();
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const ChannelEntry* entry = lookup(**guard, *key);
  if (entry == nullptr) return std::string(user);
  return member_display_name(*entry, user, sender ? std::string_view("Operator") : std::string_view(entry->anonymous_label),
                             leech_identity);
}

template <typename T>
std::vector<T> sorted_by_sequence(std::vector<std::pair<std::uint64_t, T>> items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> out;
  out.reserve(items.size());
  for (auto& [sequence, item] : items) out.push_back(std::move(item));
  return out;
}

}  // namespace

MembershipResult<std::optional<ChannelBanAuthority>> authorize_channel_operator(const ChannelContext& context,
                                                                                std::string_view nickname,
                                                                                UserLevel level,
                                                                                std::string_view channel) {
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const ChannelEntry* entry = lookup(**guard, *key);
  if (entry == nullptr) return std::optional<ChannelBanAuthority>{};
  if (level < 2 && !is_channel_operator(*entry, nickname, level)) {
    return std::unexpected(ChannelMembershipError::PermissionDenied);
  }
  return ChannelBanAuthority{entry->name, entry->bans, entry->stored};
}

MembershipResult<std::optional<ChannelActorView>> inspect_channel_for_actor(const ChannelContext& context,
                                                                            std::string_view nickname,
                                                                            UserLevel level,
                                                                            std::string_view channel) {
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const ChannelEntry* entry = lookup(**guard, *key);
  if (entry == nullptr) return std::optional<ChannelActorView>{};
  return ChannelActorView{entry->min_level, entry->name, entry->voices, entry->stored,
                          (entry->modes & kModeModerated) != 0, is_channel_operator(*entry, nickname, level)};
}

MembershipResult<std::optional<VisibleChannelName>> visible_channel_name(const ChannelContext& context,
                                                                         std::string_view channel) {
  if (!is_valid_channel_name(channel)) return std::optional<VisibleChannelName>{};
  const auto key = fold_channel_key(channel);
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const ChannelEntry* entry = lookup(**guard, key);
  if (entry == nullptr || entry->is_private || entry->anonymous) return std::optional<VisibleChannelName>{};
  return VisibleChannelName{key, entry->name};
}

MembershipResult<std::string> channel_display_name_for(const ChannelContext& context, std::string_view channel,
                                                       std::string_view user) {
  return display_name(context, channel, user, false);
}

MembershipResult<std::string> channel_sender_name_for(const ChannelContext& context, std::string_view channel,
                                                      std::string_view user) {
  return display_name(context, channel, user, true);
}

MembershipResult<void> remove_idle_channel(const ChannelContext& context, std::string_view channel) {
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto it = (*guard)->channels.find(*key);
  if (it == (*guard)->channels.end() || !it->second.members.empty() || it->second.registered) {
    return std::unexpected(ChannelMembershipError::InvalidChannel);
  }
  (*guard)->channels.erase(it);
  ++(*guard)->generation;
  return {};
}

std::vector<const ChannelMember*> distinct_members(const std::vector<ChannelMember>& members) {
  std::unordered_set<std::string, KeyedStringHash, std::equal_to<>> seen;
  std::vector<const ChannelMember*> kept;
  for (const auto& member : members) {
    if (seen.insert(fold_nickname(member.nickname)).second) kept.push_back(&member);
  }
  return kept;
}

MembershipResult<std::vector<ChannelListEntry>> collect_channel_list(const ChannelContext& context) {
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const bool leech_identity = context.leech_identity();
  std::vector<std::pair<std::uint64_t, ChannelListEntry>> items;
  for (const auto& [key, entry] : (*guard)->channels) {
    auto count = channel_member_count(entry);
    if (!count) return std::unexpected(count.error());
    ChannelListEntry listed{entry.min_level, entry.name, entry.topic, *count, {}, entry.operators, entry.voices,
                            entry.modes, std::nullopt, entry.registered, entry.is_private, entry.member_limit};
    if (entry.anonymous) listed.anonymous_label = entry.anonymous_label;
    for (const ChannelMember* member : distinct_members(entry.members)) {
      const bool low = member->level < 2;
      listed.members.push_back(ChannelListMember{
          member->level, member->nickname, session_display_name(entry, member->session_key, *member, leech_identity),
          low && is_channel_operator(entry, member->nickname, member->level),
          low && (entry.modes & kModeModerated) != 0 &&
              std::any_of(entry.voices.begin(), entry.voices.end(),
                          [&](const std::string& v) { return nicknames_equal_folded(v, member->nickname); })});
    }
    items.emplace_back(entry.sequence, std::move(listed));
  }
  return sorted_by_sequence(std::move(items));
}

MembershipResult<ChannelPage> list_channel_page(const ChannelContext& context, std::optional<std::string_view> cursor,
                                                std::uint16_t page_size) {
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  auto& channels = (*guard)->channels;
  auto it = channels.begin();
  if (cursor) {
    if (!is_valid_channel_name(*cursor)) return std::unexpected(ChannelMembershipError::InvalidChannel);
    it = channels.upper_bound(fold_channel_key(*cursor));
  }
  ChannelPage page;
  for (; it != channels.end() && page.entries.size() <= page_size; ++it) {
    const auto& entry = it->second;
    auto count = channel_member_count(entry);
    if (!count) return std::unexpected(count.error());
    page.entries.push_back(ChannelPageEntry{entry.min_level, entry.name, entry.topic, entry.motd, *count,
                                            entry.operators, entry.voices, entry.bans, entry.modes, entry.member_limit,
                                            entry.stored, entry.is_private, entry.anonymous});
  }
  if (page.entries.size() > page_size) {
    page.entries.resize(page_size);
    if (!page.entries.empty()) page.next_cursor = page.entries.back().name;
  }
  page.channel_count = channels.size();
  page.generation = (*guard)->generation;
  return page;
}

MembershipResult<ChannelMembersAnswer> query_channel_members(const ChannelContext& context, const SessionKey& requester,
                                                             UserLevel level, std::string_view channel, protocol::Encoding encoding) {
  const auto decoded = protocol::decode_text(channel, encoding);
  if (!decoded || !is_valid_channel_name(*decoded)) return std::unexpected(ChannelMembershipError::InvalidChannel);
  const bool leech_identity = context.leech_identity();
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const ChannelEntry* entry = lookup(**guard, fold_channel_key(*decoded));
  if (entry == nullptr) return NoSuchChannel{};
  const bool member = std::any_of(entry->members.begin(), entry->members.end(),
                                  [&](const ChannelMember& m) { return m.session_key == requester; });
  if ((level < 2 && !member) || level < entry->min_level) return MembersRefused{};
  ChannelMembers answer{entry->name, {}, entry->anonymous};
  for (const ChannelMember* m : distinct_members(entry->members)) {
    answer.members.push_back(
        ChannelMemberEntry{session_display_name(*entry, m->session_key, *m, leech_identity), m->session_key, m->cloaked});
  }
  return answer;
}

std::vector<std::string> list_session_channel_names(const ChannelContext& context, const SessionKey& session) {
  std::vector<std::string> names;
  auto guard = context.registry->lock();
  if (!guard) return names;
  const auto joined = (*guard)->session_channels.find(session);
  if (joined == (*guard)->session_channels.end()) return names;
  for (const auto& key : joined->second) {
    if (const ChannelEntry* entry = lookup(**guard, key)) names.push_back(entry->name);
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

MembershipResult<std::vector<std::string>> list_session_channels_ordered(const ChannelContext& context,
                                                                         const SessionKey& session) {
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto joined = (*guard)->session_channels.find(session);
  if (joined == (*guard)->session_channels.end()) return std::unexpected(ChannelMembershipError::StaleSession);
  std::vector<std::pair<std::uint64_t, std::string>> items;
  for (const auto& key : joined->second) {
    if (const ChannelEntry* entry = lookup(**guard, key)) items.emplace_back(entry->sequence, entry->name);
  }
  return sorted_by_sequence(std::move(items));
}

MembershipResult<std::vector<std::string>> order_existing_channel_names(const ChannelContext& context,
                                                                        const std::vector<std::string>& names) {
  ChannelKeySet wanted;
  for (const auto& name : names) {
    if (is_valid_channel_name(name)) wanted.insert(fold_channel_key(name));
  }
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  std::vector<std::pair<std::uint64_t, std::string>> items;
  for (const auto& [key, entry] : (*guard)->channels) {
    if (is_valid_channel_name(entry.name) && wanted.contains(fold_channel_key(entry.name))) {
      items.emplace_back(entry.sequence, entry.name);
    }
  }
  return sorted_by_sequence(std::move(items));
}

MembershipResult<void> set_member_share_count(const ChannelContext& context, const SessionKey& session,
                                              std::uint64_t share_count) {
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto joined = (*guard)->session_channels.find(session);
  if (joined == (*guard)->session_channels.end()) return {};
  for (const auto& key : joined->second) {
    if (ChannelEntry* entry = lookup(**guard, key)) {
      for (auto& member : entry->members) {
        if (member.session_key == session) member.share_count = share_count;
      }
    }
  }
  return {};
}

MembershipResult<std::vector<PresenceSubject>> list_channel_members_for_viewer(const ChannelContext& context,
                                                                               std::string_view channel,
                                                                               UserLevel viewer_level) {
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const ChannelEntry* entry = lookup(**guard, *key);
  if (entry == nullptr) return std::unexpected(ChannelMembershipError::InvalidChannel);
  std::vector<PresenceSubject> listed;
  for (const ChannelMember* member : distinct_members(entry->members)) {
    if (member->cloaked && viewer_level < 2) continue;
    listed.push_back(PresenceSubject{member->nickname, entry->anonymous ? 0 : member->share_count, member->cloaked,
                                     member->link_speed});
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const PresenceSubject& a, const PresenceSubject& b) { return a.shown_name < b.shown_name; });
  return listed;
}

}  // namespace brellix::channels
