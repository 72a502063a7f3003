#include "channels/channel_join.h"

#include <limits>

#include "channels/anonymous_labels.h"
#include "channels/channel_frames.h"
#include "channels/channel_log_entry.h"
#include "channels/nickname.h"
#include "observability/event_line.h"
#include "protocol/channel_talk.h"
#include "protocol/text_payload.h"
#include "support/unicode.h"
#include "texts/protocol_text.h"

namespace brellix::channels {
namespace {

std::unexpected<ChannelMembershipError> refuse(ChannelMembershipError e) { return std::unexpected(e); }

std::optional<std::string> decode_name(std::string_view bytes, protocol::Encoding encoding) {
  return protocol::decode_text(bytes, encoding);
}

std::optional<protocol::SharedBytes> typed_frame(std::uint16_t type, std::string_view channel, protocol::Encoding encoding,
                                                 std::uint64_t max_payload) {
  auto bytes = protocol::encode_text(channel, encoding);
  if (!bytes) return std::nullopt;
  auto frame = protocol::encode_typed_frame(type, bytes->view(), max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::optional<protocol::SharedBytes> topic_frame(std::string_view channel, std::string_view topic, protocol::Encoding encoding,
                                                 std::uint64_t max_payload) {
  auto channel_bytes = protocol::encode_text(channel, encoding);
  auto topic_bytes = protocol::encode_text(topic, encoding);
  if (!channel_bytes || !topic_bytes) return std::nullopt;
  auto frame = protocol::encode_410_frame(channel_bytes->view(), topic_bytes->view(), max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string dotted_quad(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

void log_skipped_membership(std::uint64_t skipped) {
  if (skipped != 0) {
    observability::write_event_line("BRELLIX_CHANNEL_MEMBERSHIP_ENCODING_SKIPPED recipients={}", skipped);
  }
}

}  // namespace

bool wildcard_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || ascii_lower(pattern[p]) == ascii_lower(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool channel_ban_matches(const std::vector<std::string>& bans, std::string_view nickname,
                         std::optional<std::uint32_t> address) {
  for (const auto& mask : bans) {
    const auto bang = mask.find('!');
    const std::string_view name_mask = bang == std::string::npos ? std::string_view(mask) : std::string_view(mask).substr(0, bang);
    const std::string_view address_mask = bang == std::string::npos ? std::string_view("*") : std::string_view(mask).substr(bang + 1);
    if (name_mask != "*" && wildcard_matches(name_mask, nickname)) return true;
    if (address_mask != "*" && address && wildcard_matches(address_mask, dotted_quad(*address))) return true;
  }
  return false;
}

std::vector<const ChannelMember*> distinct_members_except(const std::vector<ChannelMember>& members,
                                                          std::string_view nickname) {
  const auto excluded = fold_nickname(nickname);
  std::unordered_set<std::string, KeyedStringHash, std::equal_to<>> seen;
  std::vector<const ChannelMember*> listed;
  for (const auto& member : members) {
    auto folded = fold_nickname(member.nickname);
    if (folded == excluded) continue;
    if (seen.insert(std::move(folded)).second) listed.push_back(&member);
  }
  return listed;
}

namespace {

// What the joiner may do in the channel, once admitted.
struct JoinAdmission {
  bool joiner_is_operator = false;
  // The joiner's nickname is a member already (by another session).
  bool nickname_present = false;
};

// The checks of a join into `entry`, or of the creation of a new channel
// when `entry` is null: the level and the bans, the member limit and the
// joiner's channel count, or the creation rules and the channel total.
MembershipResult<JoinAdmission> admit_joiner(const RegistryState& state, const ChannelEntry* entry,
                                             const ChannelMember& joiner, const ChannelRuntimePolicy& policy,
                                             const JoinRequest& request, std::size_t joined_count) {
  const UserLevel level = joiner.level;
  JoinAdmission admission{level >= 2, false};
  if (entry != nullptr) {
    if (level < entry->min_level) return refuse(ChannelMembershipError::PermissionDenied);
    if (level < 2 && channel_ban_matches(entry->bans, joiner.nickname, joiner.address)) {
      return refuse(ChannelMembershipError::PermissionDenied);
    }
    admission.joiner_is_operator = is_channel_operator(*entry, joiner.nickname, level);
    const auto folded = fold_nickname(joiner.nickname);
    for (const auto& member : entry->members) {
      if (fold_nickname(member.nickname) == folded) {
        admission.nickname_present = true;
        break;
      }
    }
    std::uint64_t limit = entry->member_limit;
    if (entry->anonymous) limit = std::min<std::uint64_t>(limit, policy.anonymous_user_cap);
    if (!admission.joiner_is_operator) {
      if (!admission.nickname_present && !joiner.limit_exempt) {
        auto count = channel_member_count(*entry);
        if (!count) return std::unexpected(count.error());
        if (*count >= limit) return refuse(ChannelMembershipError::ChannelFull);
      }
      if (joined_count >= policy.max_channels_per_user) return refuse(ChannelMembershipError::TooManyChannels);
    }
  } else {
    if (!request.may_create || (level < 2 && !policy.allow_dynamic_create)) {
      return refuse(ChannelMembershipError::DynamicCreateDenied);
    }
    if (state.channels.size() >= policy.max_channels_total) return refuse(ChannelMembershipError::TooManyChannels);
    if (level < 2 && joined_count >= policy.max_channels_per_user) {
      return refuse(ChannelMembershipError::TooManyChannels);
    }
    if (state.next_sequence == std::numeric_limits<std::uint64_t>::max()) {
      return refuse(ChannelMembershipError::Storage);
    }
  }
  return admission;
}

// How the joiner is announced in the channel `name`.
struct JoinNotice {
  const std::string& name;
  const PresenceSubject& joiner_entry;
  const std::string& joiner_shown;
  // The channel's operators also get the server's notice of the join.
  bool operator_notice = false;
  std::string_view server_alias;
};

// The members' notices of the join: the joined entry, and the server's
// notice for operators; a cloaked joiner is shown to operators only. The
// notices are the same for every member of one encoding: built once each.
// A member whose encoding cannot carry a frame is counted in `skipped`.
void add_member_notices(const ChannelContext& context, const ChannelEntry& entry, const ChannelMember& joiner,
                        const JoinNotice& notice, JoinedChannel& joined, std::uint64_t& skipped) {
  std::optional<std::optional<protocol::SharedBytes>> joined_frame[2];
  std::optional<std::optional<protocol::SharedBytes>> notice_frame[2];
  for (const auto& member : entry.members) {
    const bool member_is_operator = is_channel_operator(entry, member.nickname, member.level);
    const bool hidden_from = joiner.cloaked && member.level < 2;
    if (hidden_from && !(notice.operator_notice && member_is_operator)) continue;
    MemberDelivery delivery{{}, member.egress, member.session_key};
    bool built = true;
    const std::size_t encoding = member.encoding == protocol::Encoding::Utf8 ? 1 : 0;
    if (!hidden_from) {
      auto& frame = joined_frame[encoding];
      if (!frame) {
        frame.emplace(encode_channel_member_entry(kMemberJoined, notice.name, notice.joiner_entry, member.encoding,
                                                  context.max_payload));
      }
      if (*frame) delivery.frames.push_back(**frame);
      built = frame->has_value();
    }
    if (built && notice.operator_notice && member_is_operator) {
      auto& frame = notice_frame[encoding];
      if (!frame) {
        frame.emplace(encode_server_channel_message(context.locale, notice.name, notice.server_alias,
                                                    notice.joiner_shown, member.encoding, context.max_payload));
      }
      if (*frame) delivery.frames.push_back(**frame);
      built = frame->has_value();
    }
    if (!built) {
      ++skipped;
      continue;
    }
    joined.deliveries.push_back(std::move(delivery));
  }
}

// The channel's texts as the joiner is shown them.
struct JoinTexts {
  const std::string& topic;
  const std::string& motd;
  bool anonymous = false;
  bool leech_identity = false;
};

// The joiner's own frames: the 405, the members, its own entry, the 409,
// the topic, the message of the day and, for an operator, the server's
// notice. A member the joiner's encoding cannot name is left out of the
// list and counted in `skipped`.
MembershipResult<void> add_own_frames(const ChannelContext& context, const ChannelEntry* entry,
                                      const ChannelMember& joiner, const JoinNotice& notice, const JoinTexts& texts,
                                      JoinedChannel& joined, std::uint64_t& skipped) {
  const std::string& name = notice.name;
  const protocol::Encoding encoding = joiner.encoding;
  auto& own = joined.own_frames;
  auto ack = typed_frame(405, name, encoding, context.max_payload);
  if (!ack) return refuse(ChannelMembershipError::Encoding);
  own.push_back(std::move(*ack));
  if (entry != nullptr) {
    for (const ChannelMember* member : distinct_members_except(entry->members, joiner.nickname)) {
      if (member->cloaked && joiner.level < 2) continue;
      const PresenceSubject listed{session_display_name(*entry, member->session_key, *member, texts.leech_identity),
                                   texts.anonymous ? 0 : member->share_count, member->cloaked, member->link_speed};
      auto frame = encode_channel_member_entry(kMemberListed, name, listed, encoding, context.max_payload);
      if (!frame) {
        ++skipped;  // one member the joiner's encoding cannot name does not stop the join
        continue;
      }
      own.push_back(std::move(*frame));
    }
  }
  joined.remote_entry_position = own.size();
  auto self = encode_channel_member_entry(kMemberListed, name, notice.joiner_entry, encoding, context.max_payload);
  auto end = typed_frame(409, name, encoding, context.max_payload);
  auto topic_line = topic_frame(name, texts.topic, encoding, context.max_payload);
  if (!self || !end || !topic_line) return refuse(ChannelMembershipError::Encoding);
  own.push_back(std::move(*self));
  own.push_back(std::move(*end));
  own.push_back(std::move(*topic_line));
  for (auto& line : encode_channel_motd_frames(name, texts.motd, encoding, context.max_payload)) {
    own.push_back(std::move(line));
  }
  if (notice.operator_notice) {
    auto frame = encode_server_channel_message(context.locale, name, notice.server_alias, std::nullopt, encoding,
                                               context.max_payload);
    if (!frame) return refuse(ChannelMembershipError::Encoding);
    own.push_back(std::move(*frame));
  }
  return {};
}

}  // namespace

JoinOutcome join_channel(const ChannelContext& context, const RegisteredChannelSnapshot& snapshot,
                         const ChannelRuntimePolicy& policy, const JoinRequest& request) {
  const ChannelMember& joiner = *request.joiner;
  auto decoded = decode_name(request.channel, joiner.encoding);
  if (!decoded || !is_valid_channel_name(*decoded)) return refuse(ChannelMembershipError::InvalidChannel);
  std::string key = fold_channel_key(*decoded);
  const bool leech_identity = context.leech_identity();
  std::uint64_t skipped = 0;
  JoinOutcome outcome = [&]() -> JoinOutcome {
    auto guard = context.registry->lock();
    if (!guard) return std::unexpected(guard.error());
    RegistryState& state = **guard;
    if (auto installed = sync_registered_channels(state, snapshot, context.locale); !installed) {
      return std::unexpected(installed.error());
    }
    std::string name = *decoded;
    auto found = state.channels.find(key);
    if (found != state.channels.end()) {
      name = found->second.name;
    } else if (request.may_create) {
      name = prefix_channel_hash(name, request.prepend_hash);
      if (!is_valid_channel_name(name)) return refuse(ChannelMembershipError::InvalidChannel);
      key = fold_channel_key(name);
      found = state.channels.find(key);
      if (found != state.channels.end()) name = found->second.name;
    }
    if (name == "#") return refuse(ChannelMembershipError::InvalidChannel);
    const auto session_it = state.session_channels.find(joiner.session_key);
    if (session_it == state.session_channels.end()) return refuse(ChannelMembershipError::StaleSession);
    if (session_it->second.contains(key)) return AlreadyMember{};
    const UserLevel level = joiner.level;
    ChannelEntry* entry = found == state.channels.end() ? nullptr : &found->second;
    auto admission = admit_joiner(state, entry, joiner, policy, request, session_it->second.size());
    if (!admission) return std::unexpected(admission.error());
    const bool joiner_is_operator = admission->joiner_is_operator;
    const bool nickname_present = admission->nickname_present;
    if (entry != nullptr) assign_session_label(*entry, joiner.session_key, joiner.nickname);

    const bool anonymous = entry != nullptr && entry->anonymous;
    const std::string joiner_shown =
        entry != nullptr ? session_display_name(*entry, joiner.session_key, joiner, leech_identity) : joiner.nickname;
    const std::string topic = entry != nullptr ? entry->topic
                                               : texts::render_protocol_text(texts::Key::DYNAMIC_CHANNEL_TOPIC, context.locale, {{"channel_name", name}});
    const std::string motd = entry != nullptr ? entry->motd : render_default_channel_motd(name, context.locale);
    const PresenceSubject joiner_entry{joiner_shown, anonymous ? 0 : joiner.share_count, joiner.cloaked,
                                       joiner.link_speed};
    const bool operator_notice = joiner_is_operator && (level < 2 || request.announce_operators);

    JoinedChannel joined;
    joined.channel_name = name;
    joined.first_of_nickname = !nickname_present;
    const JoinNotice notice{name, joiner_entry, joiner_shown, operator_notice, request.server_alias};
    if (entry != nullptr && !nickname_present) add_member_notices(context, *entry, joiner, notice, joined, skipped);
    const JoinTexts shown{topic, motd, anonymous, leech_identity};
    if (auto own = add_own_frames(context, entry, joiner, notice, shown, joined, skipped); !own) {
      return std::unexpected(own.error());
    }

    // Only a join that goes through is logged.
    if (!nickname_present) {
      record_channel_log_entry(context, name, joiner_shown,
                               observability::ChannelLogEntry{observability::ChannelLogEntryKind::Joined, {}});
    }
    if (entry != nullptr) {
      entry->members.push_back(joiner);
    } else {
      auto created = new_dynamic_channel_entry(name, state.next_sequence++);
      created.topic = topic;
      created.motd = motd;
      created.members.push_back(joiner);
      state.channels.emplace(key, std::move(created));
    }
    session_it->second.insert(key);
    ++state.generation;
    joined.skipped = skipped;
    return joined;
  }();
  log_skipped_membership(skipped);
  return outcome;
}

JoinOutcome join_channel_checked(const ChannelContext& context, LiveChannelPolicy& live,
                                 const RegisteredChannelSnapshot& snapshot, const ChannelRuntimePolicy& policy,
                                 std::string_view channel, const ChannelMember& joiner, bool announce_operators,
                                 std::string_view server_alias) {
  if (auto adopted = adopt_newer_channel_policy(live, policy); !adopted) return std::unexpected(adopted.error());
  return join_channel(context, snapshot, policy,
                      JoinRequest{channel, &joiner, announce_operators, server_alias, false, false});
}

JoinOutcome join_or_create_channel_checked(const ChannelContext& context, LiveChannelPolicy& live,
                                           const RegisteredChannelSnapshot& snapshot,
                                           const ChannelRuntimePolicy& policy, std::string_view channel,
                                           const ChannelMember& joiner, bool announce_operators,
                                           std::string_view server_alias, bool prepend_hash) {
  if (auto adopted = adopt_newer_channel_policy(live, policy); !adopted) return std::unexpected(adopted.error());
  return join_channel(context, snapshot, policy,
                      JoinRequest{channel, &joiner, announce_operators, server_alias, true, prepend_hash});
}

RegistrationStep prepare_channel_registration(const ChannelContext& context, const RegisteredChannelSnapshot& snapshot,
                                              const ChannelRuntimePolicy& policy, std::string_view name,
                                              bool prepend_hash) {
  if (!is_valid_channel_name(name)) return refuse(ChannelMembershipError::InvalidChannel);
  std::string final_name(name);
  if (prepend_hash && (final_name.empty() || final_name.front() != '#')) {
    final_name = "#" + final_name;
    if (!is_valid_channel_name(final_name)) return refuse(ChannelMembershipError::InvalidChannel);
  }
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  RegistryState working = **guard;
  if (auto installed = sync_registered_channels(working, snapshot, context.locale); !installed) {
    return std::unexpected(installed.error());
  }
  for (const auto& candidate : {fold_channel_key(name), fold_channel_key(final_name)}) {
    if (const auto it = working.channels.find(candidate); it != working.channels.end()) {
      return RegistrationExists{it->second.name};
    }
  }
  if (working.channels.size() >= policy.max_channels_total) return refuse(ChannelMembershipError::TooManyChannels);
  auto definition = new_default_registered_channel(final_name, context.locale);
  if (!definition) return refuse(ChannelMembershipError::InvalidChannel);
  *definition = fill_channel_default_texts(std::move(*definition), context.locale);
  if (snapshot.revision < 0 || static_cast<std::uint64_t>(snapshot.revision) == std::numeric_limits<std::uint64_t>::max() ||
      working.next_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return refuse(ChannelMembershipError::Storage);
  }
  working.installed_revision = static_cast<std::uint64_t>(snapshot.revision) + 1;
  ChannelEntry entry = new_dynamic_channel_entry(definition->name, working.next_sequence++);
  entry.topic = definition->topic;
  entry.motd = definition->motd;
  entry.min_level = definition->min_level;
  entry.member_limit = definition->member_limit;
  entry.is_private = definition->is_private;
  entry.operators = definition->operators;
  entry.voices = definition->voices;
  entry.modes = kModeRegistered;
  entry.registered = true;
  entry.stored = true;
  working.channels.emplace(fold_channel_key(final_name), std::move(entry));
  ++working.generation;
  return RegistrationPrepared{final_name, PreparedChannelState(std::move(*guard), std::move(working))};
}

}  // namespace brellix::channels
