// Registry updates of channel attributes: modes, minimum level, member limit,
// operator, voice and ban lists, topics, and channel definitions received
// from linked servers. Each is one critical section on the registry that
// changes memory and returns values; none persists, sends or logs anything
// (the topic change builds its member frames, which the caller delivers).
// Any thread; only the registry mutex is taken, after channel_store_lock when
// the caller holds that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channels/channel_registry.h"
#include "channels/channel_store.h"

namespace brellix::channels {

MembershipResult<std::optional<std::string>> set_channel_modes(const ChannelContext& context, std::string_view channel,
                                                               std::uint64_t modes, bool stored);
MembershipResult<std::optional<std::string>> set_channel_min_level(const ChannelContext& context,
                                                                   std::string_view channel, UserLevel level);
MembershipResult<std::optional<std::string>> set_channel_member_limit(const ChannelContext& context,
                                                                      std::string_view channel, std::uint16_t limit);
MembershipResult<std::optional<std::string>> set_live_channel_voices(const ChannelContext& context,
                                                                     std::string_view channel,
                                                                     std::vector<std::string> voices);
MembershipResult<std::optional<std::string>> set_live_channel_bans(const ChannelContext& context,
                                                                   std::string_view channel,
                                                                   std::vector<std::string> bans);
// Replaces the ban lists of stored channels from the map (an empty list where
// the map has none); 255 done, 7 poisoned.
std::uint8_t install_channel_ban_lists(const ChannelContext& context, const ChannelBanMap& bans);

struct OperatorRequestItem {
  std::string nickname;
  bool refuse = false;
  bool reject = false;
};

// Statuses: 0 applied, 1 no channel, 2 actor below level 2, 3 already an
// operator, 4 not an operator, 5 refused by the caller, 6 invalid nickname or
// rejected, 7 not applicable.
struct OperatorListResult {
  std::vector<std::uint8_t> statuses;
  std::vector<std::string> operators;
  std::optional<std::string> channel_name;
  bool stored = false;
  bool computed = false;
};

// `wide` is the current allowTwoByteUsername setting. For a stored channel
// the live list changes only with `write_through`.
MembershipResult<OperatorListResult> update_channel_operator_list(const ChannelContext& context, UserLevel actor_level,
                                                                  std::string_view channel,
                                                                  const std::vector<OperatorRequestItem>& items,
                                                                  bool remove, bool write_through, bool wide);
MembershipResult<OperatorListResult> grant_channel_operator(const ChannelContext& context, std::string_view channel,
                                                            std::string_view nickname, bool write_through, bool wide);

struct OperatorTarget {
  std::string channel_name;
  bool stored = false;
  bool is_member = false;
  bool is_operator = false;
  bool moderated = false;
};
MembershipResult<std::optional<OperatorTarget>> inspect_operator_target(const ChannelContext& context,
                                                                        std::string_view nickname, UserLevel level,
                                                                        std::string_view channel);

struct VoiceTarget {
  std::string channel_name;
  std::string member_nickname;
  bool moderated = false;
  bool voiced = false;
};
MembershipResult<std::optional<VoiceTarget>> inspect_voice_target(const ChannelContext& context,
                                                                  std::string_view nickname, std::string_view channel);

struct TopicChange {
  std::string channel_name;
  std::vector<MemberDelivery> deliveries;
};
// None for an empty topic, a refused RTF topic, an unchanged topic or a
// missing channel.
MembershipResult<std::optional<TopicChange>> set_channel_topic(const ChannelContext& context, std::string_view channel,
                                                               std::string_view topic, bool rtf_allowed);

// A channel definition from a linked server.
struct LinkedChannelDefinition {
  UserLevel min_level = 1;
  std::string name;
  std::string topic;
  // Not given; given as none (not anonymous); given as a label text.
  std::optional<std::optional<std::string>> anonymous_label;
  std::uint64_t modes = 0;
  std::optional<std::uint16_t> member_limit;
  bool update_existing = false;
};
// True when the channel was created.
MembershipResult<bool> install_registered_channel(const ChannelContext& context, std::uint64_t link,
                                                  const LinkedChannelDefinition& definition);
// The same install; true when the channel was created or an existing one
// took a new topic, limit, level, modes or label (what a link passes on).
MembershipResult<bool> install_link_channel_definition(const ChannelContext& context, std::uint64_t link,
                                                       const LinkedChannelDefinition& definition);

}  // namespace brellix::channels
