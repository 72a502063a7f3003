// The `channels` file of a Tolvane data folder and its `chmotd.` files: the
// registered channels (the Tolvane layout of 13 fields or the SlavaNap
// layout of 10) with their lists and their own message of the day. The
// first problem stops the reading. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/tolvane_users.h"

namespace brellix::import {

struct TolvaneChannelRecord {
  std::string name{};
  std::string topic{};
  std::uint16_t member_limit = 0;
  std::uint8_t level = 0;
  bool moderated = false;
  bool is_private = false;
  bool topic_changeable = false;
  std::vector<std::string> bans{};  // user!address, normalised
  std::vector<std::string> operators{};
  std::vector<std::string> voices{};
  bool anonymous = false;
  std::optional<std::string> anonymous_label{};
  std::optional<std::string> motd{};
  std::uint64_t line = 0;
  friend bool operator==(const TolvaneChannelRecord&, const TolvaneChannelRecord&) = default;
};

struct TolvaneChannelsFile {
  std::vector<TolvaneChannelRecord> channels{};
  std::optional<TolvaneLayout> layout{};
  std::vector<std::string> unused_motd_files{};  // in name order
};

enum class ChannelsProblem : std::uint8_t {
  BareLineFeed, StrayCarriageReturn, Nul, NotCp932, FieldCount, MixedLayout, InvalidValue, UnsupportedCount,
  DuplicateChannel,
};
enum class ChannelField : std::uint8_t {
  Name, MemberLimit, Level, Moderated, Private, TopicChangeable, Bans, Operators, Voices, Anonymous, Count,
};
std::string_view field_name(ChannelField field);        // "name", "member-limit", ...
std::string_view reason_code(ChannelsProblem problem);  // "bare-lf", ..., "duplicate-channel"

struct TolvaneChannelsError {
  std::string file{};  // "channels" or the chmotd. file
  ChannelsProblem problem = ChannelsProblem::BareLineFeed;
  std::uint64_t line = 0;
  std::uint64_t found = 0;       // FieldCount, MixedLayout
  std::uint64_t first_line = 0;  // MixedLayout, DuplicateChannel
  std::uint64_t expected = 0;    // MixedLayout
  ChannelField field = ChannelField::Name;  // InvalidValue
  friend bool operator==(const TolvaneChannelsError&, const TolvaneChannelsError&) = default;
};

// `motd_files`: the offered "chmotd.<name>" files, name to bytes.
std::expected<TolvaneChannelsFile, TolvaneChannelsError> read_channels_file(
    std::string_view bytes, const std::map<std::string, std::string, std::less<>>& motd_files);

struct ChannelChoice {
  std::string name{};
  std::string topic{};
  std::uint16_t member_limit = 0;
  std::uint8_t level = 0;
};
struct ChannelChoices {
  std::optional<TolvaneLayout> layout{};
  std::vector<ChannelChoice> channels{};
};
std::expected<ChannelChoices, TolvaneChannelsError> list_channel_choices(std::string_view bytes);

}  // namespace brellix::import
