// Anonymous channel labels: members of an anonymous channel are shown as
// "[<number>]<label>", with numbers 1 to 9999 unique within the channel. All
// terminals of one nickname share a number; names without a member record
// (members of linked servers, senders named by nickname) keep theirs in the
// channel's nick table. While the leech-identity switch is on, members of
// level 0 keep their nickname.
// Every function works on one entry while the caller holds the registry mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "channels/channel_registry.h"

namespace brellix::channels {

inline constexpr std::uint16_t kMaxAnonymousNumber = 9999;

// A free number drawn from a random start upwards (wrapping to 1), added to
// the set; none when all 9999 are in use.
std::optional<std::uint16_t> allocate_anonymous_number(std::set<std::uint16_t>& used);

std::string anonymous_label_text(std::uint16_t number, std::string_view label);

void assign_session_label(ChannelEntry& entry, const SessionKey& session, std::string_view nickname);
void release_session_label(ChannelEntry& entry, const SessionKey& session);
void prune_session_labels(ChannelEntry& entry);

std::string session_display_name(const ChannelEntry& entry, const SessionKey& session,
                                 const ChannelMember& member, bool leech_identity);
std::string member_display_name(const ChannelEntry& entry, std::string_view nickname, std::string_view fallback,
                                bool leech_identity);
std::string assign_anonymous_label(ChannelEntry& entry, std::string_view nickname, UserLevel level,
                                   bool leech_identity);

}  // namespace brellix::channels
