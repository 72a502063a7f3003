#include "channels/channel_notices.h"

#include <algorithm>

#include "channels/anonymous_labels.h"
#include "channels/channel_frames.h"
#include "channels/nickname.h"
#include "protocol/channel_talk.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::channels {
namespace {

using texts::Key;

// A 403 "channel Server text" for one member; none when the member's
// encoding cannot carry it or it does not fit.
std::optional<protocol::SharedBytes> server_notice(const ChannelContext& context, const ChannelEntry& entry,
                                                   const ChannelMember& member, std::string_view text) {
  auto text_bytes = protocol::encode_text(text, member.encoding);
  auto channel_bytes = protocol::encode_text(entry.name, member.encoding);
  if (!text_bytes || !channel_bytes) return std::nullopt;
  auto frame = protocol::encode_public_message_frame(channel_bytes->view(), "Server", text_bytes->view(),
                                                     context.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

// As server_notice, with the line already rendered in the member's encoding.
std::optional<protocol::SharedBytes> server_notice_bytes(const ChannelContext& context, const ChannelEntry& entry,
                                                         const ChannelMember& member, const texts::Payload& line) {
  auto channel_bytes = protocol::encode_text(entry.name, member.encoding);
  if (!line || !channel_bytes) return std::nullopt;
  auto frame = protocol::encode_public_message_frame(channel_bytes->view(), "Server", line->view(),
                                                     context.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

// The common opening: name check, key, leech flag, lock; `build` runs on the
// entry when it exists.
template <typename Build>
MembershipResult<std::vector<MemberDelivery>> with_channel(const ChannelContext& context, std::string_view channel,
                                                           Build build) {
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  const bool leech_identity = context.leech_identity();
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  std::vector<MemberDelivery> deliveries;
  const auto it = (*guard)->channels.find(*key);
  if (it != (*guard)->channels.end()) build(it->second, leech_identity, deliveries);
  return deliveries;
}

// Kick, level and limit: every member; level 0-1 members see a cloaked
// actor as "Operator".
template <typename Render>
MembershipResult<std::vector<MemberDelivery>> notify_all(const ChannelContext& context, std::string_view channel,
                                                         std::string_view actor, bool actor_cloaked, Render render) {
  return with_channel(context, channel, [&](ChannelEntry& entry, bool leech, std::vector<MemberDelivery>& out) {
    const auto shown_actor = member_display_name(entry, actor, "Operator", leech);
    for (const auto& member : entry.members) {
      const std::string_view actor_name =
          actor_cloaked && member.level < 2 ? std::string_view("Operator") : std::string_view(shown_actor);
      if (auto frame = server_notice(context, entry, member, render(entry, actor_name, leech))) {
        out.push_back(MemberDelivery{{std::move(*frame)}, member.egress, member.session_key});
      }
    }
  });
}

std::optional<std::size_t> member_index(const ChannelEntry& entry, const SessionKey& session) {
  for (std::size_t i = 0; i < entry.members.size(); ++i) {
    if (entry.members[i].session_key == session) return i;
  }
  return std::nullopt;
}

}  // namespace

MembershipResult<std::vector<MemberDelivery>> notify_channel_kick(const ChannelContext& context,
                                                                  std::string_view channel, std::string_view actor,
                                                                  bool actor_cloaked, std::string_view target,
                                                                  std::string_view reason) {
  return notify_all(context, channel, actor, actor_cloaked, [&](const ChannelEntry& entry, std::string_view actor_name,
                                                                bool leech) {
    const auto shown_target = member_display_name(entry, target, entry.anonymous_label, leech);
    return texts::render_protocol_text(Key::CHANNEL_KICK, context.locale,
                                       {{"actor", actor_name}, {"channel", entry.name}, {"reason", reason},
                                        {"target", shown_target}});
  });
}

MembershipResult<std::vector<MemberDelivery>> notify_channel_level_change(const ChannelContext& context,
                                                                          std::string_view channel,
                                                                          std::string_view actor, bool actor_cloaked,
                                                                          std::string_view level_text) {
  return notify_all(context, channel, actor, actor_cloaked,
                    [&](const ChannelEntry& entry, std::string_view actor_name, bool) {
                      return texts::render_protocol_text(
                          Key::CHANNEL_LEVEL, context.locale,
                          {{"actor", actor_name}, {"channel", entry.name}, {"level", level_text}});
                    });
}

MembershipResult<std::vector<MemberDelivery>> notify_channel_limit_change(const ChannelContext& context,
                                                                          std::string_view channel,
                                                                          std::string_view actor, bool actor_cloaked,
                                                                          std::uint16_t limit) {
  const auto limit_text = std::to_string(limit);
  return notify_all(context, channel, actor, actor_cloaked,
                    [&](const ChannelEntry& entry, std::string_view actor_name, bool) {
                      return texts::render_protocol_text(
                          Key::CHANNEL_LIMIT_WALLOP, context.locale,
                          {{"actor", actor_name}, {"channel", entry.name}, {"limit", limit_text}});
                    });
}

MembershipResult<std::vector<MemberDelivery>> notify_channel_topic_change(const ChannelContext& context,
                                                                          std::string_view channel,
                                                                          std::string_view level_text,
                                                                          std::string_view actor,
                                                                          std::string_view topic) {
  return notify_all(context, channel, actor, false, [&](const ChannelEntry& entry, std::string_view actor_name, bool) {
    return texts::render_protocol_text(
        Key::CHANNEL_TOPIC, context.locale,
        {{"actor", actor_name}, {"channel", entry.name}, {"level", level_text}, {"topic", topic}});
  });
}

MembershipResult<std::vector<MemberDelivery>> notify_channel_voice_change(const ChannelContext& context,
                                                                          std::string_view channel,
                                                                          std::string_view actor,
                                                                          std::string_view target, bool voiced,
                                                                          bool by_server) {
  return with_channel(context, channel, [&](ChannelEntry& entry, bool leech, std::vector<MemberDelivery>& out) {
    const std::string shown_actor = by_server ? std::string(actor) : member_display_name(entry, actor, "Operator", leech);
    const auto shown_target = member_display_name(entry, target, entry.anonymous_label, leech);
    for (const auto& member : entry.members) {
      if (!is_channel_operator(entry, member.nickname, member.level)) continue;
      const auto text = texts::render_voice_change_bytes(context.locale, shown_actor, shown_target, voiced, by_server,
                                                         member.encoding);
      if (auto frame = server_notice_bytes(context, entry, member, text)) {
        out.push_back(MemberDelivery{{std::move(*frame)}, member.egress, member.session_key});
      }
    }
  });
}

MembershipResult<void> broadcast_channel_public_notice(const ChannelContext& context, std::string_view channel,
                                                       std::string_view flooder, bool tell_flooder) {
  auto built = with_channel(context, channel, [&](ChannelEntry& entry, bool leech, std::vector<MemberDelivery>& out) {
    const auto folded = fold_nickname(flooder);
    const auto shown = member_display_name(entry, flooder, entry.anonymous_label, leech);
    const auto others = texts::render_protocol_text(Key::FLOOD_MUZZLE_MEMBER, context.locale, {{"username", shown}});
    const std::string own(texts::lookup_protocol_text(Key::FLOOD_MUZZLE_TARGET, context.locale));
    const auto add = [&](const ChannelMember& member, std::string_view text) {
      if (auto frame = server_notice(context, entry, member, text)) {
        out.push_back(MemberDelivery{{std::move(*frame)}, member.egress, member.session_key});
      }
    };
    if (tell_flooder) {
      for (const auto& member : entry.members) {
        if (fold_nickname(member.nickname) == folded) add(member, own);
      }
    }
    for (const auto& member : entry.members) {
      if (!tell_flooder || fold_nickname(member.nickname) != folded) add(member, others);
    }
  });
  if (!built) return std::unexpected(built.error());
  deliver_member_frames(std::move(*built), ChannelNotificationKind::ChannelPublic);
  return {};
}

MembershipResult<void> broadcast_channel_notice_text(const ChannelContext& context, std::string_view channel,
                                                     std::string_view text) {
  auto built = with_channel(context, channel, [&](ChannelEntry& entry, bool, std::vector<MemberDelivery>& out) {
    for (const auto& member : entry.members) {
      if (auto frame = server_notice(context, entry, member, text)) {
        out.push_back(MemberDelivery{{std::move(*frame)}, member.egress, member.session_key});
      }
    }
  });
  if (!built) return std::unexpected(built.error());
  deliver_member_frames(std::move(*built), ChannelNotificationKind::ChannelPublic);
  return {};
}

MembershipResult<void> notify_server_channel_operator(const ChannelContext& context, std::string_view user,
                                                      std::string_view channel, std::string_view server_alias) {
  auto built = with_channel(context, channel, [&](ChannelEntry& entry, bool leech, std::vector<MemberDelivery>& out) {
    const auto folded = fold_nickname(user);
    const auto shown = member_display_name(entry, user, entry.anonymous_label, leech);
    for (const auto& member : entry.members) {
      const bool self = fold_nickname(member.nickname) == folded;
      auto frame = encode_server_channel_message(context.locale, entry.name, server_alias,
                                                 self ? std::nullopt : std::optional<std::string_view>(shown),
                                                 member.encoding, context.max_payload);
      if (frame) out.push_back(MemberDelivery{{std::move(*frame)}, member.egress, member.session_key});
    }
  });
  if (!built) return std::unexpected(built.error());
  deliver_member_frames(std::move(*built), ChannelNotificationKind::ChannelMembership);
  return {};
}

std::uint8_t project_member_level(const ChannelContext& context, std::string_view nickname, UserLevel level) {
  auto guard = context.registry->lock();
  if (!guard) return code_of(ChannelMembershipError::LockPoisoned);
  const auto folded = fold_nickname(nickname);
  for (auto& [key, entry] : (*guard)->channels) {
    for (auto& member : entry.members) {
      if (fold_nickname(member.nickname) == folded) member.level = level;
    }
  }
  return kMembershipDone;
}

MembershipResult<std::vector<MemberDelivery>> refresh_channels_after_level_change(
    const ChannelContext& context, const std::vector<std::string>& channels, const LevelChangeSubject& subject,
    std::optional<SessionKey> session, UserLevel old_level, UserLevel new_level) {
  std::vector<MemberDelivery> deliveries;
  if (!subject.cloaked || (old_level < 2) == (new_level < 2)) return deliveries;
  const std::uint16_t type = new_level >= 2 ? kMemberLeft : kMemberJoined;
  const UserLevel lower = new_level < 2 ? new_level : old_level;
  const bool leech_identity = context.leech_identity();
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto folded = fold_nickname(subject.nickname);
  for (const auto& name : channels) {
    if (!is_valid_channel_name(name)) continue;
    const auto it = (*guard)->channels.find(fold_channel_key(name));
    if (it == (*guard)->channels.end()) continue;
    ChannelEntry& entry = it->second;
    std::string shown = subject.nickname;
    // The member's count as the channel shows it, kept current by the share
    // events; the subject's for a member the channel has no record of.
    std::uint64_t share_count = subject.share_count;
    if (session) {
      const ChannelMember* record = nullptr;
      if (auto index = member_index(entry, *session)) record = &entry.members[*index];
      for (std::size_t i = 0; record == nullptr && i < entry.members.size(); ++i) {
        if (fold_nickname(entry.members[i].nickname) == folded) record = &entry.members[i];
      }
      if (record != nullptr) {
        ChannelMember copy = *record;
        copy.level = lower;
        shown = session_display_name(entry, record->session_key, copy, leech_identity);
        share_count = record->share_count;
      }
    } else {
      shown = assign_anonymous_label(entry, subject.nickname, lower, leech_identity);
    }
    const PresenceSubject presence{shown, entry.anonymous ? 0 : share_count, true, subject.link_speed};
    for (const auto& member : entry.members) {
      if (is_channel_operator(entry, member.nickname, member.level)) continue;
      if (fold_nickname(member.nickname) == folded && !(session && member.session_key == *session)) continue;
      if (auto frame = encode_channel_member_entry(type, entry.name, presence, member.encoding, context.max_payload)) {
        deliveries.push_back(MemberDelivery{{std::move(*frame)}, member.egress, member.session_key});
      }
    }
  }
  return deliveries;
}

MembershipResult<std::vector<MemberDelivery>> apply_cloak_channel_visibility(const ChannelContext& context,
                                                                             const SessionKey& session, bool cloaked) {
  const bool leech_identity = context.leech_identity();
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  auto& state = **guard;
  const auto joined = state.session_channels.find(session);
  if (joined == state.session_channels.end()) return std::unexpected(ChannelMembershipError::StaleSession);
  std::vector<MemberDelivery> deliveries;
  std::optional<std::string> folded;
  for (const auto& key : joined->second) {
    const auto it = state.channels.find(key);
    if (it == state.channels.end()) continue;
    if (auto index = member_index(it->second, session)) {
      folded = fold_nickname(it->second.members[*index].nickname);
      break;
    }
  }
  if (!folded) return deliveries;
  std::vector<std::string> keys(joined->second.begin(), joined->second.end());
  for (const auto& [key, entry] : state.channels) {
    if (joined->second.contains(key)) continue;
    if (std::any_of(entry.members.begin(), entry.members.end(),
                    [&](const ChannelMember& m) { return fold_nickname(m.nickname) == *folded; })) {
      keys.push_back(key);
    }
  }
  const auto sequence_of = [&](const std::string& key) {
    const auto it = state.channels.find(key);
    return it == state.channels.end() ? UINT64_MAX : it->second.sequence;
  };
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const std::string& a, const std::string& b) { return sequence_of(a) < sequence_of(b); });
  const std::uint16_t type = cloaked ? kMemberLeft : kMemberJoined;
  for (const auto& key : keys) {
    const auto it = state.channels.find(key);
    if (it == state.channels.end()) continue;
    ChannelEntry& entry = it->second;
    for (auto& member : entry.members) {
      if (fold_nickname(member.nickname) == *folded) member.cloaked = cloaked;
    }
    for (const auto& own : entry.members) {
      if (fold_nickname(own.nickname) != *folded) continue;
      const PresenceSubject presence{session_display_name(entry, own.session_key, own, leech_identity),
                                     entry.anonymous ? 0 : own.share_count, cloaked, own.link_speed};
      for (const auto& member : entry.members) {
        if (member.level >= 2 || fold_nickname(member.nickname) == *folded) continue;
        if (auto frame = encode_channel_member_entry(type, entry.name, presence, member.encoding, context.max_payload)) {
          deliveries.push_back(MemberDelivery{{std::move(*frame)}, member.egress, member.session_key});
        }
      }
    }
  }
  return deliveries;
}

MembershipResult<std::vector<MemberDelivery>> apply_linked_cloak_channel_visibility(
    const ChannelContext& context, const std::vector<std::string>& channels, const LinkedMemberEntry& user,
    UserLevel level, bool cloaked) {
  const bool leech_identity = context.leech_identity();
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  auto& state = **guard;
  std::vector<std::string> keys;
  for (const auto& name : channels) {
    if (is_valid_channel_name(name)) keys.push_back(fold_channel_key(name));
  }
  const auto sequence_of = [&](const std::string& key) {
    const auto it = state.channels.find(key);
    return it == state.channels.end() ? UINT64_MAX : it->second.sequence;
  };
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const std::string& a, const std::string& b) { return sequence_of(a) < sequence_of(b); });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const std::uint16_t type = cloaked ? kMemberLeft : kMemberJoined;
  std::vector<MemberDelivery> deliveries;
  for (const auto& key : keys) {
    const auto it = state.channels.find(key);
    if (it == state.channels.end()) continue;
    ChannelEntry& entry = it->second;
    const PresenceSubject presence{assign_anonymous_label(entry, user.nickname, level, leech_identity),
                                   entry.anonymous ? 0 : user.share_count, cloaked, user.link_speed};
    for (const auto& member : entry.members) {
      if (member.level >= 2) continue;
      if (auto frame = encode_channel_member_entry(type, entry.name, presence, member.encoding, context.max_payload)) {
        deliveries.push_back(MemberDelivery{{std::move(*frame)}, member.egress, member.session_key});
      }
    }
  }
  return deliveries;
}

}  // namespace brellix::channels
