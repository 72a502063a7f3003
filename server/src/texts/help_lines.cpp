#include "texts/help_lines.h"

#include "observability/version.h"

namespace brellix::texts {
namespace {

constexpr std::string_view kVersionPlaceholder = "{version}";

std::string with_version(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(kVersionPlaceholder, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(observability::format_server_version_id());
    pos = at + kVersionPlaceholder.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Builds a table of consecutive keys from `first` with the given classes.
template <std::size_t N>
constexpr std::array<HelpLine, N> consecutive(Key first, const std::uint8_t (&classes)[N]) {
  std::array<HelpLine, N> rows{};
  for (std::size_t i = 0; i < N; ++i) {
    rows[i] = {static_cast<Key>(static_cast<std::uint16_t>(first) + i), classes[i]};
  }
  return rows;
}

constexpr std::uint8_t kAdminClasses[33] = {4, 0, 2, 1, 1, 2, 2, 2, 1, 1, 3, 2, 1, 1, 1, 1, 1,
                                            3, 1, 2, 3, 3, 6, 3, 6, 3, 6, 1, 1, 2, 1, 1, 1};
constexpr std::uint8_t kServerClasses[17] = {4, 0, 2, 2, 0, 2, 0, 0, 3, 0, 0, 3, 3, 3, 5, 0, 0};

}  // namespace

const std::array<HelpLine, 39> kChannelHelpTable{{
    {Key::CHANNEL_HELP_1, 4},     {Key::CHANNEL_HELP_2, 0},  {Key::CHANNEL_HELP_3, 1},
    {Key::CHANNEL_HELP_4, 7},     {Key::CHANNEL_HELP_5, 7},  {Key::CHANNEL_HELP_6, 7},
    {Key::CHANNEL_HELP_7, 7},     {Key::CHANNEL_HELP_8, 1},  {Key::CHANNEL_HELP_9, 5},
    {Key::CHANNEL_HELP_10, 0},    {Key::CHANNEL_HELP_11, 1}, {Key::CHANNEL_HELP_12, 1},
    {Key::CHANNEL_HELP_13, 0},    {Key::CHANNEL_HELP_14, 0}, {Key::CHANNEL_HELP_15, 0},
    {Key::CHANNEL_HELP_16, 0},    {Key::CHANNEL_HELP_17, 7}, {Key::CHANNEL_HELP_18, 1},
    {Key::CHANNEL_HELP_19, 2},    {Key::CHANNEL_HELP_20, 1}, {Key::CHANNEL_HELP_21, 1},
    {Key::CHANNEL_HELP_22, 0},    {Key::CHANNEL_HELP_23, 1}, {Key::CHANNEL_HELP_24, 1},
    {Key::CHANNEL_HELP_25, 7},    {Key::CHANNEL_HELP_26, 7}, {Key::CHANNEL_HELP_27, 0},
    {Key::CHANNEL_HELP_POINT, 0}, {Key::CHANNEL_HELP_28, 1}, {Key::CHANNEL_HELP_29, 1},
    {Key::CHANNEL_HELP_30, 1},    {Key::CHANNEL_HELP_31, 1}, {Key::CHANNEL_HELP_32, 8},
    {Key::CHANNEL_HELP_33, 7},    {Key::CHANNEL_HELP_34, 7}, {Key::CHANNEL_HELP_35, 0},
    {Key::CHANNEL_HELP_36, 0},    {Key::CHANNEL_HELP_37, 7}, {Key::CHANNEL_HELP_38, 0},
}};

const std::array<HelpLine, 33> kAdminHelpTable = consecutive(Key::ADMIN_HELP_1, kAdminClasses);
const std::array<HelpLine, 17> kServerHelpTable = consecutive(Key::SERVER_HELP_1, kServerClasses);

bool help_line_visible(std::uint8_t audience, std::uint32_t viewer_level, bool console,
                       bool operator_flag, bool topic_flag) {
  switch (audience) {
    case 0:
      return true;
    case 1:
      return viewer_level >= 2;
    case 2:
      return viewer_level >= 3;
    case 3:
      return viewer_level >= 4;
    case 4:
      return !console;
    case 5:
      return console;
    case 6:
      return viewer_level == 3;
    case 7:
      return operator_flag;
    case 8:
      return operator_flag || topic_flag;
    default:
      return false;
  }
}

std::vector<std::string> collect_level_filtered_text_lines(std::span<const HelpLine> table,
                                                           ProtocolLocale locale,
                                                           std::uint32_t viewer_level, bool console,
                                                           bool operator_flag, bool topic_flag) {
  std::vector<std::string> lines;
  lines.reserve(table.size() + 1);
  for (const HelpLine& row : table) {
    if (!help_line_visible(row.audience, viewer_level, console, operator_flag, topic_flag)) {
      continue;
    }
    lines.push_back(with_version(lookup_protocol_text(row.key, locale)));
  }
  lines.emplace_back(".");
  return lines;
}

}  // namespace brellix::texts
