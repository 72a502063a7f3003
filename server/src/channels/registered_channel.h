// Channel names, channel keys and registered-channel records: the rules every
// channel operation applies to names, the in-memory form of a registered
// channel and of the store's snapshot, and the builders and list setters that
// create records from stored, imported or typed text.
// Pure computation on values owned by the caller; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_error.h"
#include "settings/settings_enums.h"

namespace brellix::channels {

using settings::ProtocolLocale;
using UserLevel = std::uint64_t;

inline constexpr std::size_t kMaxChannelNameBytes = 32;
inline constexpr std::size_t kMaxRegisteredChannels = 1023;

// 1 to 32 bytes, none of them NUL, LF or CR.
bool is_valid_channel_name(std::string_view name);
// ASCII letters lower-cased, every other byte unchanged; the caller has
// checked the name rule.
std::string fold_channel_key(std::string_view name);
// The key of a valid name; InvalidChannel otherwise.
std::expected<std::string, ChannelError> channel_key_from_name(std::string_view name);
// The filter of a channel drop over the stored channel list: a record is
// kept only when its name is valid and its key is not the dropped one's, so
// a record with an invalid name goes with the dropped channel.
bool keeps_other_channel(std::string_view dropped_key, std::string_view stored_name);

// A typed or imported name made valid through its CP932 form (trimmed, a
// leading '#' added before a character that is neither '#' nor a letter or
// digit, quotes and inner spaces removed, cut to 32 CP932 bytes). The UTF-8
// result can still break the name rule, which callers apply again.
std::expected<std::string, ChannelError> normalize_channel_name(std::string_view text);

// "#" + name when a hash is wanted and the name does not begin with '#'.
std::string prefix_channel_hash(std::string_view name, bool hash_wanted);

struct RegisteredChannel {
  std::string name;
  std::string topic;
  bool is_private = false;
  UserLevel min_level = 0;
  std::uint16_t member_limit = 100;
  std::vector<std::string> operators;
  std::vector<std::string> voices;
  std::string motd;
  bool is_moderated = false;
  bool is_topic_changeable = false;
  bool is_anonymous = false;
  std::string anonymous_label;

  friend bool operator==(const RegisteredChannel&, const RegisteredChannel&) = default;
};

// Every registered channel in sort order, as read in one transaction.
struct RegisteredChannelSnapshot {
  std::int64_t revision = 1;
  std::vector<RegisteredChannel> channels;
};

std::expected<RegisteredChannel, ChannelError> new_registered_channel(
    std::string_view name, std::string_view topic, bool is_private, UserLevel min_level,
    std::uint16_t member_limit);

// The same from user or import input: the name is normalised and the topic
// must be representable in CP932 (it is kept as UTF-8).
std::expected<RegisteredChannel, ChannelError> new_registered_channel_from_bytes(
    std::string_view name, std::string_view topic, bool is_private, UserLevel min_level,
    std::uint16_t member_limit);

// Public, level 1, limit 100, the welcome topic, unmoderated and without the
// topic flag.
std::expected<RegisteredChannel, ChannelError> new_default_registered_channel(
    std::string_view name, ProtocolLocale locale);

// Fills an empty topic with the welcome text and an empty message of the day
// with the default one; no flag changes.
RegisteredChannel fill_channel_default_texts(RegisteredChannel record, ProtocolLocale locale);

// The seven default lines joined by LF, without a final LF.
std::string render_default_channel_motd(std::string_view channel_name, ProtocolLocale locale);

// Replace the operator (voice) list after checking every nickname under the
// account-name rule of `wide` and refusing two entries that fold alike.
std::expected<void, ChannelError> set_channel_operators(RegisteredChannel& record,
                                                        std::vector<std::string> nicknames,
                                                        bool wide);
std::expected<void, ChannelError> set_channel_voices(RegisteredChannel& record,
                                                     std::vector<std::string> nicknames, bool wide);
std::expected<RegisteredChannel, ChannelError> with_channel_operators(
    const RegisteredChannel& record, const std::vector<std::string>& nicknames, bool wide);
std::expected<RegisteredChannel, ChannelError> with_channel_voices(
    const RegisteredChannel& record, const std::vector<std::string>& nicknames, bool wide);

// Whether the list passes the checks of the two setters.
bool is_valid_nickname_list(const std::vector<std::string>& nicknames, bool wide);

}  // namespace brellix::channels
