#include "channels/channel_links.h"

#include <algorithm>
#include <limits>

#include "channels/anonymous_labels.h"
#include "channels/channel_views.h"
#include "channels/nickname.h"
#include "observability/event_line.h"

namespace brellix::channels {
namespace {

using Error = ChannelMembershipError;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

MembershipResult<std::string> link_key(std::string_view channel) {
  if (!is_valid_channel_name(channel)) return fail(Error::Encoding);
  return fold_channel_key(channel);
}

// A channel that remote members brought in: join defaults and the default
// message of the day.
MembershipResult<ChannelEntry*> create_from_presence(RegistryState& state, const std::string& key,
                                                     std::string_view name, ProtocolLocale locale) {
  if (state.next_sequence == kMax) return fail(Error::Storage);
  auto entry = new_dynamic_channel_entry(std::string(name), state.next_sequence++);
  entry.motd = render_default_channel_motd(name, locale);
  return &state.channels.emplace(key, std::move(entry)).first->second;
}

MembershipResult<void> raise_count(ChannelEntry& entry, std::uint64_t link) {
  auto& count = entry.remote_member_counts[link];
  if (count == kMax) return fail(Error::Storage);
  ++count;
  return {};
}

MembershipResult<void> lower_count(ChannelEntry& entry, std::uint64_t link) {
  const auto it = entry.remote_member_counts.find(link);
  if (it == entry.remote_member_counts.end() || it->second == 0) return fail(Error::Storage);
  if (--it->second == 0) entry.remote_member_counts.erase(it);
  return {};
}

}  // namespace

MembershipResult<void> adjust_linked_channel_presence(const ChannelContext& context, std::uint64_t link,
                                                      std::string_view channel, bool joined) {
  auto key = link_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  auto& state = **guard;
  auto it = state.channels.find(*key);
  if (it == state.channels.end()) {
    if (!joined) return {};
    auto created = create_from_presence(state, *key, channel, context.locale);
    if (!created) return std::unexpected(created.error());
    it = state.channels.find(*key);
  }
  auto changed = joined ? raise_count(it->second, link) : lower_count(it->second, link);
  if (!changed) return changed;
  if (is_channel_removable(it->second)) state.channels.erase(it);
  ++state.generation;
  return {};
}

MembershipResult<void> move_linked_channel_presence(const ChannelContext& context, std::uint64_t old_link,
                                                    std::uint64_t new_link, const std::vector<std::string>& channels) {
  if (old_link == new_link) return {};
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  auto& state = **guard;
  for (const auto& name : channels) {
    auto key = link_key(name);
    if (!key) return std::unexpected(key.error());
    const auto it = state.channels.find(*key);
    if (it == state.channels.end()) return fail(Error::Storage);
    if (auto lowered = lower_count(it->second, old_link); !lowered) return lowered;
    if (auto raised = raise_count(it->second, new_link); !raised) return raised;
  }
  ++state.generation;
  return {};
}

MembershipResult<void> forget_link_channel_presence(const ChannelContext& context, std::uint64_t link) {
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  auto& state = **guard;
  bool removed = false;
  for (auto it = state.channels.begin(); it != state.channels.end();) {
    if (it->second.remote_member_counts.erase(link) > 0) {
      removed = true;
      if (is_channel_removable(it->second)) {
        it = state.channels.erase(it);
        continue;
      }
    }
    ++it;
  }
  if (removed) ++state.generation;
  return {};
}

MembershipResult<bool> is_channel_defined_by_link(const ChannelContext& context, std::uint64_t link,
                                                  std::string_view channel) {
  auto key = link_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto it = (*guard)->channels.find(*key);
  return it != (*guard)->channels.end() && it->second.owner_link == link;
}

MembershipResult<ChannelListStanding> query_channel_standing(const ChannelContext& context,
                                                             std::string_view nickname, std::string_view channel) {
  auto key = link_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto it = (*guard)->channels.find(*key);
  if (it == (*guard)->channels.end()) return ChannelListStanding{};
  const auto folded = fold_nickname(nickname);
  const auto named = [&](const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return fold_nickname(n) == folded; });
  };
  ChannelListStanding standing;
  standing.operator_flag = named(it->second.operators);
  standing.voice = !standing.operator_flag && named(it->second.voices);
  return standing;
}

MembershipResult<PreparedChannelState> prepare_linked_channel_membership(
    const ChannelContext& context, std::uint64_t link, const std::vector<LinkChannelDefinition>& definitions,
    const std::vector<RemoteChannelMembership>& memberships, const std::vector<LinkChannelGrant>& operator_grants,
    const std::vector<LinkChannelGrant>& voice_grants, const std::vector<DisplacedChannelMembership>& displaced) {
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  RegistryState working = **guard;
  const std::size_t channels_before = working.channels.size();
  ChannelKeySet touched;
  ChannelKeySet defined;
  bool changed = false;

  for (const auto& user : displaced) {
    for (const auto& name : user.channels) {
      auto key = link_key(name);
      if (!key) return std::unexpected(key.error());
      const auto it = working.channels.find(*key);
      if (it == working.channels.end()) continue;
      if (auto lowered = lower_count(it->second, user.old_link); !lowered) return std::unexpected(lowered.error());
      touched.insert(*key);
      changed = true;
    }
  }
  for (auto& [key, entry] : working.channels) {
    if (entry.remote_member_counts.erase(link) > 0) {
      touched.insert(key);
      changed = true;
    }
  }
  for (const auto& definition : definitions) {
    auto key = link_key(definition.name);
    if (!key) return std::unexpected(key.error());
    defined.insert(*key);
    const std::uint64_t modes = definition.modes;
    if (const auto it = working.channels.find(*key); it != working.channels.end()) {
      ChannelEntry& entry = it->second;
      if (definition.attributes_present) {
        changed = changed || entry.name != definition.name || entry.topic != definition.topic ||
                  (definition.member_limit && *definition.member_limit != entry.member_limit) ||
                  entry.min_level != definition.min_level || entry.modes != modes;
        entry.name = definition.name;
        entry.topic = definition.topic;
        if (definition.member_limit) entry.member_limit = *definition.member_limit;
        entry.min_level = definition.min_level;
        entry.modes = modes;
        entry.registered = (modes & kModeRegistered) != 0;
        entry.is_private = (modes & kModePrivate) != 0;
      }
      if (!entry.stored && definition.anonymous) {
        entry.anonymous = definition.anonymous->has_value();
        entry.anonymous_label = entry.anonymous ? **definition.anonymous : std::string();
      }
      continue;
    }
    if (working.next_sequence == kMax) return fail(Error::Storage);
    ChannelEntry entry = new_dynamic_channel_entry(definition.name, working.next_sequence++);
    entry.topic = definition.topic;
    entry.motd = render_default_channel_motd(definition.name, context.locale);
    entry.member_limit = definition.member_limit.value_or(100);
    entry.min_level = definition.min_level;
    entry.modes = modes;
    entry.registered = (modes & kModeRegistered) != 0;
    entry.is_private = (modes & kModePrivate) != 0;
    if (definition.anonymous && definition.anonymous->has_value()) {
      entry.anonymous = true;
      entry.anonymous_label = **definition.anonymous;
    }
    entry.owner_link = link;
    working.channels.emplace(*key, std::move(entry));
    changed = true;
  }
  for (const auto& user : memberships) {
    for (const auto& name : user.channels) {
      auto key = link_key(name);
      if (!key) return std::unexpected(key.error());
      auto it = working.channels.find(*key);
      if (it == working.channels.end()) {
        auto created = create_from_presence(working, *key, name, context.locale);
        if (!created) return std::unexpected(created.error());
        it = working.channels.find(*key);
      }
      if (auto raised = raise_count(it->second, link); !raised) return std::unexpected(raised.error());
      touched.insert(*key);
      changed = true;
    }
  }
  const auto apply_grants = [&](const std::vector<LinkChannelGrant>& grants, bool voices) -> MembershipResult<void> {
    for (const auto& grant : grants) {
      if (!is_valid_channel_name(grant.channel)) return fail(Error::Encoding);
      const auto key = fold_channel_key(grant.channel);
      const auto folded = fold_nickname(grant.nickname);
      const auto user = std::find_if(memberships.begin(), memberships.end(), [&](const RemoteChannelMembership& m) {
        return fold_nickname(m.nickname) == folded;
      });
      if (user == memberships.end()) continue;
      const bool in_channel = std::any_of(user->channels.begin(), user->channels.end(), [&](const std::string& c) {
        return is_valid_channel_name(c) && fold_channel_key(c) == key;
      });
      const auto it = working.channels.find(key);
      if (!in_channel || it == working.channels.end()) continue;
      if (voices && (it->second.modes & kModeModerated) == 0) continue;
      auto& list = voices ? it->second.voices : it->second.operators;
      if (std::none_of(list.begin(), list.end(), [&](const std::string& n) { return fold_nickname(n) == folded; })) {
        list.push_back(user->nickname);
        changed = true;
      }
    }
    return {};
  };
  if (auto done = apply_grants(operator_grants, false); !done) return std::unexpected(done.error());
  if (auto done = apply_grants(voice_grants, true); !done) return std::unexpected(done.error());
  for (const auto& key : touched) {
    if (defined.contains(key)) continue;
    const auto it = working.channels.find(key);
    if (it != working.channels.end() && is_channel_removable(it->second)) working.channels.erase(it);
  }
  if (changed || working.channels.size() != channels_before) ++working.generation;
  return PreparedChannelState(std::move(*guard), std::move(working));
}

MembershipResult<std::vector<std::pair<std::string, std::vector<std::string>>>> collect_channel_voice_lists(
    const ChannelContext& context, const std::set<std::string>& keys) {
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  std::vector<std::tuple<std::uint64_t, std::string, std::vector<std::string>>> kept;
  for (const auto& [key, entry] : (*guard)->channels) {
    if (entry.stored && keys.contains(key)) kept.emplace_back(entry.sequence, entry.name, entry.voices);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
  for (auto& [sequence, name, voices] : kept) lists.emplace_back(std::move(name), std::move(voices));
  return lists;
}

MembershipResult<std::vector<MemberDelivery>> prepare_channel_presence_notices(
    const ChannelContext& context, const RemotePresence& subject, std::string_view channel, bool joined,
    bool announce_operators, std::string_view server_alias) {
  auto key = link_key(channel);
  if (!key) return std::unexpected(key.error());
  const bool leech_identity = context.leech_identity();
  std::vector<MemberDelivery> deliveries;
  std::uint64_t skipped = 0;
  {
    auto guard = context.registry->lock();
    if (!guard) return std::unexpected(guard.error());
    const auto it = (*guard)->channels.find(*key);
    if (it == (*guard)->channels.end()) return deliveries;
    ChannelEntry& entry = it->second;
    const auto shown = assign_anonymous_label(entry, subject.nickname, subject.level, leech_identity);
    if (!joined) {
      if (const auto label = entry.nick_labels.find(fold_nickname(subject.nickname));
          label != entry.nick_labels.end()) {
        entry.used_numbers.erase(label->second);
        entry.nick_labels.erase(label);
      }
    }
    const PresenceSubject presence{shown, entry.anonymous ? 0 : subject.share_count, subject.hidden,
                                   subject.link_speed};
    const bool operator_notice = joined && is_channel_operator(entry, subject.nickname, subject.level) &&
                                 (announce_operators || subject.level < 2);
    for (const auto& member : entry.members) {
      const bool member_is_operator = is_channel_operator(entry, member.nickname, member.level);
      const bool sees = member.level >= 2 || !subject.hidden;
      if (!sees && !(operator_notice && member_is_operator)) continue;
      MemberDelivery delivery{{}, member.egress, member.session_key};
      bool built = true;
      if (sees) {
        auto frame = encode_channel_member_entry(joined ? kMemberJoined : kMemberLeft, entry.name, presence,
                                                 member.encoding, context.max_payload);
        if (frame) delivery.frames.push_back(std::move(*frame));
        built = frame.has_value();
      }
      if (built && operator_notice && member_is_operator) {
        auto frame = encode_server_channel_message(context.locale, entry.name, server_alias, shown, member.encoding,
                                                   context.max_payload);
        if (frame) delivery.frames.push_back(std::move(*frame));
        built = frame.has_value();
      }
      // A member whose encoding cannot carry the notice is left out, not
      // every member.
      if (!built) {
        ++skipped;
        continue;
      }
      deliveries.push_back(std::move(delivery));
    }
  }
  if (skipped != 0) {
    observability::write_event_line("BRELLIX_CHANNEL_MEMBERSHIP_ENCODING_SKIPPED recipients={}", skipped);
  }
  return deliveries;
}

std::uint8_t insert_member_entry_frames(const ChannelContext& context, MemberListReply& reply, UserLevel viewer_level,
                                       protocol::Encoding encoding, const std::vector<PresenceSubject>& entries) {
  if (!reply.channel) return kMembershipDone;
  if (!reply.open) return code_of(Error::Storage);
  if (!is_valid_channel_name(*reply.channel)) return code_of(Error::InvalidChannel);
  auto guard = context.registry->lock();
  if (!guard) return code_of(Error::LockPoisoned);
  const auto it = (*guard)->channels.find(fold_channel_key(*reply.channel));
  const bool anonymous = it != (*guard)->channels.end() && it->second.anonymous;
  std::vector<protocol::SharedBytes> frames;
  for (const auto& entry : entries) {
    if (entry.hidden && viewer_level < 2) continue;
    PresenceSubject shown = entry;
    if (anonymous) shown.share_count = 0;
    auto frame = encode_channel_member_entry(kMemberListed, *reply.channel, shown, encoding, context.max_payload);
    if (!frame) return code_of(Error::Encoding);
    frames.push_back(std::move(*frame));
  }
  const auto at = std::min(reply.insert_at, reply.frames.size());
  reply.frames.insert(reply.frames.begin() + static_cast<std::ptrdiff_t>(at), frames.begin(), frames.end());
  reply.insert_at = at + frames.size();
  reply.holds_entries = reply.holds_entries || !frames.empty();
  return kMembershipDone;
}

MembershipResult<std::optional<ChannelPeerSnapshot>> snapshot_channel_for_peer(const ChannelContext& context,
                                                                               std::string_view channel) {
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto it = (*guard)->channels.find(*key);
  if (it == (*guard)->channels.end()) return std::optional<ChannelPeerSnapshot>{};
  const ChannelEntry& entry = it->second;
  ChannelPeerSnapshot snapshot{entry.name, entry.topic, {}};
  for (const ChannelMember* member : distinct_members(entry.members)) {
    if (member->level == 5) continue;
    snapshot.members.push_back(PresenceSubject{member->nickname, entry.anonymous ? 0 : member->share_count,
                                               member->cloaked, member->link_speed});
  }
  return std::optional<ChannelPeerSnapshot>(std::move(snapshot));
}

MembershipResult<std::vector<SharedChannel>> list_shared_channels(const ChannelContext& context) {
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  std::vector<SharedChannel> shared;
  for (const auto& [key, entry] : (*guard)->channels) {
    if (!entry.is_private && !entry.anonymous) shared.push_back(SharedChannel{key, entry.name, entry.topic});
  }
  return shared;
}

MembershipResult<std::vector<LinkChannelEntry>> collect_link_channel_list(const ChannelContext& context) {
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  std::vector<LinkChannelEntry> listed;
  listed.reserve((*guard)->channels.size());
  const auto named = [](const std::vector<std::string>& names, const std::string& folded) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return fold_nickname(n) == folded; });
  };
  for (const auto& [key, entry] : (*guard)->channels) {
    LinkChannelEntry channel;
    channel.name = entry.name;
    channel.topic = entry.topic;
    channel.operators = entry.operators;
    channel.voices = entry.voices;
    if (entry.anonymous) channel.anonymous_label = entry.anonymous_label;
    channel.min_level = static_cast<std::int64_t>(entry.min_level);
    channel.modes = entry.modes;
    channel.member_limit = entry.member_limit;
    for (const auto& member : entry.members) {
      const auto folded = fold_nickname(member.nickname);
      LinkChannelMember listed_member{static_cast<std::uint32_t>(member.level), member.nickname, member.nickname, named(entry.operators, folded), false};
      listed_member.voice_flag = !listed_member.operator_flag && named(entry.voices, folded);
      channel.members.push_back(std::move(listed_member));
    }
    listed.push_back(std::move(channel));
  }
  return listed;
}

}  // namespace brellix::channels
