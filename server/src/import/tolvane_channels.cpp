#include "import/tolvane_channels.h"

#include <array>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "encoding/cp932.h"
#include "features/command/bans.h"
#include "import/tolvane_text.h"
#include "persistence/unseen_names.h"
#include "protocol/fields.h"

namespace brellix::import {

std::string_view field_name(ChannelField field) {
  static constexpr std::array<std::string_view, 11> kNames{
      "name", "member-limit", "level", "moderated", "private", "topic-changeable", "bans", "operators", "voices",
      "anonymous", "count"};
  return kNames[static_cast<std::size_t>(field)];
}

std::string_view reason_code(ChannelsProblem problem) {
  static constexpr std::array<std::string_view, 9> kCodes{
      "bare-lf", "stray-cr", "nul", "not-cp932", "field-count", "mixed-layout", "invalid-value", "unsupported-count",
      "duplicate-channel"};
  return kCodes[static_cast<std::size_t>(problem)];
}

namespace {

using Failure = std::unexpected<TolvaneChannelsError>;

ChannelsProblem line_problem(LineProblem problem) {
  switch (problem) {
    case LineProblem::BareLineFeed: return ChannelsProblem::BareLineFeed;
    case LineProblem::StrayCarriageReturn: return ChannelsProblem::StrayCarriageReturn;
    case LineProblem::Nul: return ChannelsProblem::Nul;
  }
  return ChannelsProblem::BareLineFeed;
}

std::optional<std::vector<std::string>> read_channel_name_list(std::string_view field, ChannelField which) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const auto& range : protocol::split_fields(field)) {
    auto decoded = encoding::decode_cp932(range.in(field));
    if (!decoded) return std::nullopt;
    if (decoded->empty()) continue;
    auto entry = which == ChannelField::Bans ? features::parse_ban_target(*decoded) : ascii_lower(*decoded);
    if (auto kept = persistence::keep_unseen_name(seen, entry)) names.push_back(std::move(*kept));
  }
  return names;
}

std::optional<bool> zero_or_one(std::string_view field) {
  if (field == "0") return false;
  if (field == "1") return true;
  return std::nullopt;
}

std::expected<std::string, TolvaneChannelsError> read_channel_motd(const std::string& file_name,
                                                                   std::string_view bytes) {
  const auto cut = cut_strict_lines(bytes);
  std::vector<std::string> lines;
  for (const auto& line : cut.lines) {
    auto decoded = encoding::decode_cp932(line.bytes);
    if (!decoded) return Failure(TolvaneChannelsError{file_name, ChannelsProblem::NotCp932, line.number});
    lines.push_back(std::move(*decoded));
  }
  if (cut.fault) return Failure(TolvaneChannelsError{file_name, line_problem(cut.fault->problem), cut.fault->line});
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace

std::expected<TolvaneChannelsFile, TolvaneChannelsError> read_channels_file(
    std::string_view bytes, const std::map<std::string, std::string, std::less<>>& motd_files) {
  TolvaneChannelsFile file;
  std::uint64_t first_data_line = 0;
  std::size_t first_count = 0;
  std::unordered_map<std::string, std::uint64_t> keys;
  std::set<std::string, std::less<>> used_motd;
  const auto cut = cut_strict_lines(bytes);
  for (const auto& [number, line] : cut.lines) {
    const auto fail = [&](ChannelsProblem problem, ChannelField field = ChannelField::Name) {
      return Failure(TolvaneChannelsError{"channels", problem, number, 0, 0, 0, field});
    };
    const auto fields = split_folder_fields(line);
    if (fields.empty() || fields.front() == ";") continue;
    if (fields.size() != 13 && fields.size() != 10) {
      return Failure(TolvaneChannelsError{"channels", ChannelsProblem::FieldCount, number, fields.size()});
    }
    if (!file.layout) {
      file.layout = fields.size() == 13 ? TolvaneLayout::Tolvane : TolvaneLayout::SlavaNap;
      first_data_line = number;
      first_count = fields.size();
    } else if (fields.size() != first_count) {
      return Failure(TolvaneChannelsError{"channels", ChannelsProblem::MixedLayout, number, fields.size(),
                                          first_data_line, first_count});
    }
    TolvaneChannelRecord channel;
    channel.line = number;
    auto name = encoding::decode_cp932(fields[0]);
    if (!name) return fail(ChannelsProblem::NotCp932);
    if (name->empty() || name->size() > 32 || name->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return fail(ChannelsProblem::InvalidValue, ChannelField::Name);
    }
    channel.name = std::move(*name);
    if (auto [earlier, inserted] = keys.try_emplace(ascii_lower(channel.name), number); !inserted) {
      return Failure(TolvaneChannelsError{"channels", ChannelsProblem::DuplicateChannel, number, 0, earlier->second});
    }
    auto topic = encoding::decode_cp932(fields[1]);
    if (!topic) return fail(ChannelsProblem::NotCp932);
    channel.topic = std::move(*topic);
    const auto limit = parse_plain_decimal(fields[2]);
    if (!limit || *limit > 65535) return fail(ChannelsProblem::InvalidValue, ChannelField::MemberLimit);
    channel.member_limit = static_cast<std::uint16_t>(*limit);
    if (fields[3].size() != 1 || fields[3][0] < '0' || fields[3][0] > '4') {
      return fail(ChannelsProblem::InvalidValue, ChannelField::Level);
    }
    channel.level = static_cast<std::uint8_t>(fields[3][0] - '0');
    const std::array<std::pair<ChannelField, bool*>, 3> flags{{{ChannelField::Moderated, &channel.moderated},
                                                               {ChannelField::Private, &channel.is_private},
                                                               {ChannelField::TopicChangeable, &channel.topic_changeable}}};
    for (std::size_t i = 0; i < flags.size(); ++i) {
      const auto flag = zero_or_one(fields[4 + i]);
      if (!flag) return fail(ChannelsProblem::InvalidValue, flags[i].first);
      *flags[i].second = *flag;
    }
    const std::array<std::pair<ChannelField, std::vector<std::string>*>, 3> lists{
        {{ChannelField::Bans, &channel.bans},
         {ChannelField::Operators, &channel.operators},
         {ChannelField::Voices, &channel.voices}}};
    for (std::size_t i = 0; i < lists.size(); ++i) {
      auto names = read_channel_name_list(fields[7 + i], lists[i].first);
      if (!names) return fail(ChannelsProblem::InvalidValue, lists[i].first);
      *lists[i].second = std::move(*names);
    }
    if (fields.size() == 13) {
      const auto anonymous = zero_or_one(fields[10]);
      if (!anonymous) return fail(ChannelsProblem::InvalidValue, ChannelField::Anonymous);
      channel.anonymous = *anonymous;
      if (fields[11] != "0") return fail(ChannelsProblem::UnsupportedCount, ChannelField::Count);
      auto label = encoding::decode_cp932(fields[12]);
      if (!label) return fail(ChannelsProblem::NotCp932);
      channel.anonymous_label = std::move(*label);
    }
    const auto motd_name = "chmotd." + channel.name;
    if (const auto found = motd_files.find(motd_name); found != motd_files.end()) {
      auto motd = read_channel_motd(motd_name, found->second);
      if (!motd) return Failure(motd.error());
      channel.motd = std::move(*motd);
      used_motd.insert(motd_name);
    }
    file.channels.push_back(std::move(channel));
  }
  if (cut.fault) {
    return Failure(TolvaneChannelsError{"channels", line_problem(cut.fault->problem), cut.fault->line});
  }
  for (const auto& [name, bytes_of_file] : motd_files) {
    if (!used_motd.contains(name)) file.unused_motd_files.push_back(name);
  }
  return file;
}

std::expected<ChannelChoices, TolvaneChannelsError> list_channel_choices(std::string_view bytes) {
  auto file = read_channels_file(bytes, {});
  if (!file) return std::unexpected(file.error());
  ChannelChoices choices{file->layout, {}};
  for (auto& channel : file->channels) {
    choices.channels.push_back({std::move(channel.name), std::move(channel.topic), channel.member_limit, channel.level});
  }
  return choices;
}

}  // namespace brellix::import
