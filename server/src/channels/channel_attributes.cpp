#include "channels/channel_attributes.h"

#include <limits>

#include "channels/channel_frames.h"
#include "channels/nickname.h"
#include "protocol/channel_talk.h"
#include "protocol/text_payload.h"

namespace brellix::channels {
namespace {

// Runs `change` on the entry of the name under the mutex; none for a
// missing channel. The generation rises when the channel was found.
template <typename Change>
MembershipResult<std::optional<std::string>> change_entry(const ChannelContext& context, std::string_view channel,
                                                          Change change) {
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto it = (*guard)->channels.find(*key);
  if (it == (*guard)->channels.end()) return std::optional<std::string>{};
  change(it->second);
  ++(*guard)->generation;
  return std::optional<std::string>(it->second.name);
}

bool contains_folded(const std::vector<std::string>& list, std::string_view folded) {
  for (const auto& entry : list) {
    if (fold_nickname(entry) == folded) return true;
  }
  return false;
}

}  // namespace

MembershipResult<std::optional<std::string>> set_channel_modes(const ChannelContext& context, std::string_view channel,
                                                               std::uint64_t modes, bool stored) {
  return change_entry(context, channel, [&](ChannelEntry& entry) {
    entry.modes = modes & kModeMask;
    entry.registered = (modes & kModeRegistered) != 0;
    entry.is_private = (modes & kModePrivate) != 0;
    entry.stored = stored;
  });
}

MembershipResult<std::optional<std::string>> set_channel_min_level(const ChannelContext& context,
                                                                   std::string_view channel, UserLevel level) {
  return change_entry(context, channel, [&](ChannelEntry& entry) { entry.min_level = level; });
}

MembershipResult<std::optional<std::string>> set_channel_member_limit(const ChannelContext& context,
                                                                      std::string_view channel, std::uint16_t limit) {
  return change_entry(context, channel, [&](ChannelEntry& entry) { entry.member_limit = limit; });
}

MembershipResult<std::optional<std::string>> set_live_channel_voices(const ChannelContext& context,
                                                                     std::string_view channel,
                                                                     std::vector<std::string> voices) {
  return change_entry(context, channel, [&](ChannelEntry& entry) { entry.voices = std::move(voices); });
}

MembershipResult<std::optional<std::string>> set_live_channel_bans(const ChannelContext& context,
                                                                   std::string_view channel,
                                                                   std::vector<std::string> bans) {
  return change_entry(context, channel, [&](ChannelEntry& entry) { entry.bans = std::move(bans); });
}

std::uint8_t install_channel_ban_lists(const ChannelContext& context, const ChannelBanMap& bans) {
  auto guard = context.registry->lock();
  if (!guard) return code_of(ChannelMembershipError::LockPoisoned);
  for (auto& [key, entry] : (*guard)->channels) {
    if (!entry.stored) continue;
    const auto it = bans.find(key);
    entry.bans = it == bans.end() ? std::vector<std::string>{} : it->second;
  }
  ++(*guard)->generation;
  return kMembershipDone;
}

MembershipResult<OperatorListResult> update_channel_operator_list(const ChannelContext& context, UserLevel actor_level,
                                                                  std::string_view channel,
                                                                  const std::vector<OperatorRequestItem>& items,
                                                                  bool remove, bool write_through, bool wide) {
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto it = (*guard)->channels.find(*key);
  OperatorListResult result;
  if (it == (*guard)->channels.end()) {
    result.statuses = {1};
    return result;
  }
  ChannelEntry& entry = it->second;
  result.channel_name = entry.name;
  result.stored = entry.stored;
  const bool may_write = write_through || !entry.stored;
  if (actor_level < 2) {
    result.statuses = {2};
    result.operators = entry.operators;
    return result;
  }
  if (entry.min_level >= 2) {
    result.statuses = {7};
    if (!remove) {
      result.operators = entry.operators;
      return result;
    }
    if (may_write && !entry.operators.empty()) {
      entry.operators.clear();
      ++(*guard)->generation;
    }
    return result;
  }
  std::vector<std::string> working = entry.operators;
  for (const auto& item : items) {
    if (item.reject || !is_valid_nickname(item.nickname, wide)) {
      result.statuses.push_back(6);
      continue;
    }
    const auto folded = fold_nickname(item.nickname);
    const auto match = std::find_if(working.begin(), working.end(),
                                    [&](const std::string& op) { return fold_nickname(op) == folded; });
    if (match != working.end()) {
      if (!remove) {
        result.statuses.push_back(3);
      } else if (item.refuse) {
        result.statuses.push_back(5);
      } else {
        working.erase(match);
        result.statuses.push_back(0);
      }
    } else if (remove) {
      result.statuses.push_back(4);
    } else if (item.refuse) {
      result.statuses.push_back(5);
    } else {
      working.push_back(item.nickname);
      result.statuses.push_back(0);
    }
  }
  if (working != entry.operators && may_write) {
    entry.operators = working;
    ++(*guard)->generation;
  }
  result.operators = std::move(working);
  result.computed = true;
  return result;
}

MembershipResult<OperatorListResult> grant_channel_operator(const ChannelContext& context, std::string_view channel,
                                                            std::string_view nickname, bool write_through, bool wide) {
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto it = (*guard)->channels.find(*key);
  OperatorListResult result;
  if (it == (*guard)->channels.end()) {
    result.statuses = {1};
    return result;
  }
  ChannelEntry& entry = it->second;
  result.channel_name = entry.name;
  result.stored = entry.stored;
  result.operators = entry.operators;
  if ((entry.modes & kModeModerated) == 0) {
    result.statuses = {7};
  } else if (!is_valid_nickname(nickname, wide)) {
    result.statuses = {6};
  } else if (contains_folded(entry.operators, fold_nickname(nickname))) {
    result.statuses = {3};
  } else {
    result.operators.emplace_back(nickname);
    result.statuses = {0};
    if (write_through || !entry.stored) {
      entry.operators = result.operators;
      ++(*guard)->generation;
    }
  }
  return result;
}

MembershipResult<std::optional<OperatorTarget>> inspect_operator_target(const ChannelContext& context,
                                                                        std::string_view nickname, UserLevel level,
                                                                        std::string_view channel) {
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto it = (*guard)->channels.find(*key);
  if (it == (*guard)->channels.end()) return std::optional<OperatorTarget>{};
  const ChannelEntry& entry = it->second;
  const auto folded = fold_nickname(nickname);
  bool member = false;
  for (const auto& m : entry.members) member = member || fold_nickname(m.nickname) == folded;
  return OperatorTarget{entry.name, entry.stored, member, is_channel_operator(entry, nickname, level),
                        (entry.modes & kModeModerated) != 0};
}

MembershipResult<std::optional<VoiceTarget>> inspect_voice_target(const ChannelContext& context,
                                                                  std::string_view nickname, std::string_view channel) {
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto it = (*guard)->channels.find(*key);
  if (it == (*guard)->channels.end()) return std::optional<VoiceTarget>{};
  const ChannelEntry& entry = it->second;
  const auto folded = fold_nickname(nickname);
  for (const auto& m : entry.members) {
    if (fold_nickname(m.nickname) == folded) {
      return VoiceTarget{entry.name, m.nickname, (entry.modes & kModeModerated) != 0,
                         contains_folded(entry.voices, folded)};
    }
  }
  return std::optional<VoiceTarget>{};
}

MembershipResult<std::optional<TopicChange>> set_channel_topic(const ChannelContext& context, std::string_view channel,
                                                               std::string_view topic, bool rtf_allowed) {
  if (topic.empty() || (!rtf_allowed && topic.find("{\\rtf") != std::string_view::npos)) {
    return std::optional<TopicChange>{};
  }
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto it = (*guard)->channels.find(*key);
  if (it == (*guard)->channels.end()) return std::optional<TopicChange>{};
  ChannelEntry& entry = it->second;
  if (entry.topic == topic) return std::optional<TopicChange>{};
  entry.topic = std::string(topic);
  TopicChange change{entry.name, {}};
  // One frame per encoding, shared by the members that use it.
  std::optional<std::optional<protocol::SharedBytes>> frames[2];
  for (const auto& member : entry.members) {
    auto& cached = frames[member.encoding == protocol::Encoding::Utf8 ? 1 : 0];
    if (!cached) {
      auto name = protocol::encode_text(entry.name, member.encoding);
      auto text = protocol::encode_text(entry.topic, member.encoding);
      std::optional<protocol::SharedBytes> frame;
      if (name && text) {
        if (auto built = protocol::encode_410_frame(name->view(), text->view(), context.max_payload)) {
          frame = std::move(*built);
        }
      }
      cached.emplace(std::move(frame));
    }
    if (!*cached) continue;
    change.deliveries.push_back(MemberDelivery{{**cached}, member.egress, member.session_key});
  }
  ++(*guard)->generation;
  return std::optional<TopicChange>(std::move(change));
}

namespace {

struct InstalledDefinition {
  bool created = false;
  bool changed = false;  // created, or an existing channel took a new value
};

MembershipResult<InstalledDefinition> install_definition(const ChannelContext& context, std::uint64_t link,
                                                         const LinkedChannelDefinition& definition) {
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  if (!is_valid_channel_name(definition.name)) return std::unexpected(ChannelMembershipError::InvalidChannel);
  auto& state = **guard;
  const auto key = fold_channel_key(definition.name);
  const std::uint64_t modes = definition.modes & kModeMask;
  if (const auto it = state.channels.find(key); it != state.channels.end()) {
    ChannelEntry& entry = it->second;
    bool changed = false;
    if (definition.update_existing) {
      changed = entry.topic != definition.topic ||
                (definition.member_limit && *definition.member_limit != entry.member_limit) ||
                entry.min_level != definition.min_level || entry.modes != modes;
      entry.topic = definition.topic;
      if (definition.member_limit) entry.member_limit = *definition.member_limit;
      entry.min_level = definition.min_level;
      entry.modes = modes;
      entry.registered = (modes & kModeRegistered) != 0;
      entry.is_private = (modes & kModePrivate) != 0;
    }
    if (!entry.stored && definition.anonymous_label) {
      const bool anonymous = definition.anonymous_label->has_value();
      const std::string label = anonymous ? **definition.anonymous_label : std::string();
      changed = changed || entry.anonymous != anonymous || entry.anonymous_label != label;
      entry.anonymous = anonymous;
      entry.anonymous_label = label;
    }
    if (changed) ++state.generation;
    return InstalledDefinition{false, changed};
  }
  if (state.next_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(ChannelMembershipError::Storage);
  }
  ChannelEntry entry = new_dynamic_channel_entry(definition.name, state.next_sequence++);
  entry.owner_link = link;
  entry.min_level = definition.min_level;
  entry.topic = definition.topic;
  entry.motd = render_default_channel_motd(definition.name, context.locale);
  entry.modes = modes;
  entry.registered = (modes & kModeRegistered) != 0;
  entry.is_private = (modes & kModePrivate) != 0;
  entry.member_limit = definition.member_limit.value_or(100);
  if (definition.anonymous_label && definition.anonymous_label->has_value()) {
    entry.anonymous = true;
    entry.anonymous_label = **definition.anonymous_label;
  }
  state.channels.emplace(key, std::move(entry));
  ++state.generation;
  return InstalledDefinition{true, true};
}

}  // namespace

MembershipResult<bool> install_registered_channel(const ChannelContext& context, std::uint64_t link,
                                                  const LinkedChannelDefinition& definition) {
  auto installed = install_definition(context, link, definition);
  if (!installed) return std::unexpected(installed.error());
  return installed->created;
}

MembershipResult<bool> install_link_channel_definition(const ChannelContext& context, std::uint64_t link,
                                                       const LinkedChannelDefinition& definition) {
  auto installed = install_definition(context, link, definition);
  if (!installed) return std::unexpected(installed.error());
  return installed->changed;
}

}  // namespace brellix::channels
