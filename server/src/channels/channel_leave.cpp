#include "channels/channel_leave.h"

#include "channels/anonymous_labels.h"
#include "channels/channel_frames.h"
#include "channels/channel_log_entry.h"
#include "channels/nickname.h"
#include "observability/event_line.h"
#include "protocol/text_payload.h"

namespace brellix::channels {
namespace {

using observability::ChannelLogEntry;
using observability::ChannelLogEntryKind;

std::optional<protocol::SharedBytes> part_ack(std::string_view channel, protocol::Encoding encoding, std::uint64_t max_payload) {
  auto bytes = protocol::encode_text(channel, encoding);
  if (!bytes) return std::nullopt;
  auto frame = protocol::encode_typed_frame(401, bytes->view(), max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

// Another record of the channel (other than `index`) carries the nickname.
bool has_duplicate(const ChannelEntry& entry, std::size_t index) {
  const auto folded = fold_nickname(entry.members[index].nickname);
  for (std::size_t i = 0; i < entry.members.size(); ++i) {
    if (i != index && fold_nickname(entry.members[i].nickname) == folded) return true;
  }
  return false;
}

PresenceSubject leaver_subject(const ChannelEntry& entry, const ChannelMember& leaver, bool leech_identity) {
  return PresenceSubject{session_display_name(entry, leaver.session_key, leaver, leech_identity),
                         entry.anonymous ? 0 : leaver.share_count, leaver.cloaked, leaver.link_speed};
}

// 407 frames for the members told about the leaver at `index`.
void tell_members(const ChannelContext& context, const ChannelEntry& entry, std::size_t index,
                  const PresenceSubject& subject, std::vector<MemberDelivery>& deliveries, std::uint64_t& skipped) {
  const auto& leaver = entry.members[index];
  // The same frame for every member of one encoding: built once each.
  std::optional<std::optional<protocol::SharedBytes>> frames[2];
  for (std::size_t i = 0; i < entry.members.size(); ++i) {
    const auto& member = entry.members[i];
    if (i == index || member.session_key == leaver.session_key) continue;
    if (leaver.cloaked && member.level < 2) continue;
    auto& frame = frames[member.encoding == protocol::Encoding::Utf8 ? 1 : 0];
    if (!frame) {
      frame.emplace(encode_channel_member_entry(kMemberLeft, entry.name, subject, member.encoding, context.max_payload));
    }
    if (!*frame) {
      ++skipped;
      continue;
    }
    deliveries.push_back(MemberDelivery{{**frame}, member.egress, member.session_key});
  }
}

void log_skipped(std::uint64_t skipped) {
  if (skipped != 0) {
    observability::write_event_line("BRELLIX_CHANNEL_MEMBERSHIP_ENCODING_SKIPPED recipients={}", skipped);
  }
}

void log_departure(const ChannelContext& context, const ChannelEntry& entry, const PresenceSubject& subject) {
  record_channel_log_entry(context, entry.name, subject.shown_name, ChannelLogEntry{ChannelLogEntryKind::Parted, {}});
}

}  // namespace

MembershipResult<PartResult> part_channel(const ChannelContext& context, const SessionKey& session,
                                          std::string_view channel, protocol::Encoding encoding, bool own_frame) {
  PartResult result;
  const auto decoded = protocol::decode_text(channel, encoding);
  if (!decoded || !is_valid_channel_name(*decoded)) return result;
  const auto key = fold_channel_key(*decoded);
  const bool leech_identity = context.leech_identity();
  {
    auto guard = context.registry->lock();
    if (!guard) return std::unexpected(guard.error());
    RegistryState& state = **guard;
    const auto it = state.channels.find(key);
    if (it == state.channels.end()) return result;
    ChannelEntry& entry = it->second;
    std::size_t index = entry.members.size();
    for (std::size_t i = 0; i < entry.members.size(); ++i) {
      if (entry.members[i].session_key == session) {
        index = i;
        break;
      }
    }
    if (index == entry.members.size()) return result;
    const bool duplicate = has_duplicate(entry, index);
    const auto subject = leaver_subject(entry, entry.members[index], leech_identity);
    if (!duplicate) {
      log_departure(context, entry, subject);
      tell_members(context, entry, index, subject, result.deliveries, result.skipped);
    }
    if (own_frame) {
      if (auto ack = part_ack(entry.name, entry.members[index].encoding, context.max_payload)) {
        result.own_frames.push_back(std::move(*ack));
      } else {
        ++result.skipped;
      }
    }
    result.channel_name = entry.name;
    release_session_label(entry, session);
    entry.members.erase(entry.members.begin() + static_cast<std::ptrdiff_t>(index));
    if (is_channel_removable(entry)) state.channels.erase(it);
    if (auto joined = state.session_channels.find(session); joined != state.session_channels.end()) {
      joined->second.erase(key);
    }
    ++state.generation;
    result.parted = true;
    result.announced = !duplicate;
  }
  log_skipped(result.skipped);
  return result;
}

MembershipResult<SessionCleanup> remove_session_memberships(const ChannelContext& context, const SessionKey& session) {
  SessionCleanup cleanup;
  std::uint64_t skipped = 0;
  const bool leech_identity = context.leech_identity();
  {
    auto guard = context.registry->lock();
    if (!guard) return std::unexpected(guard.error());
    RegistryState& state = **guard;
    SessionChannelKeys joined;
    if (auto it = state.session_channels.find(session); it != state.session_channels.end()) joined = it->second;
    for (const auto& key : joined) {
      const auto it = state.channels.find(key);
      if (it == state.channels.end()) continue;
      const ChannelEntry& entry = it->second;
      std::size_t index = entry.members.size();
      for (std::size_t i = 0; i < entry.members.size(); ++i) {
        if (entry.members[i].session_key == session) {
          index = i;
          break;
        }
      }
      if (index == entry.members.size()) continue;
      const auto folded = fold_nickname(entry.members[index].nickname);
      bool duplicate = false;
      for (const auto& member : entry.members) {
        if (member.session_key != session && fold_nickname(member.nickname) == folded) duplicate = true;
      }
      if (duplicate) continue;
      cleanup.channels_left.push_back(entry.name);
      const auto subject = leaver_subject(entry, entry.members[index], leech_identity);
      log_departure(context, entry, subject);
      // A name the leaver's own encoding cannot carry is reported as skipped
      // too, although that frame goes nowhere.
      if (!encode_channel_member_entry(kMemberLeft, entry.name, subject, entry.members[index].encoding,
                                       context.max_payload)) {
        cleanup.skipped = true;
      }
      tell_members(context, entry, index, subject, cleanup.deliveries, skipped);
    }
    state.session_channels.erase(session);
    for (const auto& key : joined) {
      const auto it = state.channels.find(key);
      if (it == state.channels.end()) continue;
      ChannelEntry& entry = it->second;
      release_session_label(entry, session);
      std::erase_if(entry.members, [&](const ChannelMember& member) { return member.session_key == session; });
      if (entry.members.empty() && is_channel_removable(entry)) state.channels.erase(it);
    }
    ++state.generation;
  }
  cleanup.skipped = cleanup.skipped || skipped != 0;
  log_skipped(skipped);
  return cleanup;
}

MembershipResult<DroppedChannel> drop_channel_parting_members(const ChannelContext& context, std::string_view channel,
                                                              bool drop) {
  auto key = membership_key(channel);
  if (!key) return std::unexpected(key.error());
  const bool leech_identity = context.leech_identity();
  DroppedChannel dropped;
  {
    auto guard = context.registry->lock();
    if (!guard) return std::unexpected(guard.error());
    RegistryState& state = **guard;
    const auto it = state.channels.find(*key);
    if (it == state.channels.end()) return std::unexpected(ChannelMembershipError::InvalidChannel);
    ChannelEntry& entry = it->second;
    dropped.channel_name = entry.name;
    const std::vector<SessionKey> order = [&] {
      std::vector<SessionKey> keys;
      for (const auto& member : entry.members) keys.push_back(member.session_key);
      return keys;
    }();
    for (const auto& session : order) {
      std::size_t index = entry.members.size();
      for (std::size_t i = 0; i < entry.members.size(); ++i) {
        if (entry.members[i].session_key == session) {
          index = i;
          break;
        }
      }
      if (index == entry.members.size()) continue;
      const bool duplicate = has_duplicate(entry, index);
      const auto subject = leaver_subject(entry, entry.members[index], leech_identity);
      if (!duplicate) log_departure(context, entry, subject);
      const auto& leaver = entry.members[index];
      if (auto ack = part_ack(entry.name, leaver.encoding, context.max_payload)) {
        dropped.deliveries.push_back(MemberDelivery{{std::move(*ack)}, leaver.egress, leaver.session_key});
      } else {
        ++dropped.skipped;
      }
      if (!duplicate) tell_members(context, entry, index, subject, dropped.deliveries, dropped.skipped);
      const std::string nickname = leaver.nickname;
      entry.members.erase(entry.members.begin() + static_cast<std::ptrdiff_t>(index));
      if (auto joined = state.session_channels.find(session); joined != state.session_channels.end()) {
        joined->second.erase(*key);
      }
      if (!duplicate) dropped.parted_nicknames.push_back(nickname);
    }
    for (auto& [session, joined] : state.session_channels) joined.erase(*key);
    entry.remote_member_counts.clear();
    if (drop) state.channels.erase(it);
    ++state.generation;
  }
  log_skipped(dropped.skipped);
  return dropped;
}

}  // namespace brellix::channels
