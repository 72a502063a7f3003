// Help listings filtered by the viewer: each row of a help table is a text key
// and an audience class, and a listing is the texts of the rows the viewer may
// see, with "{version}" filled in, ended by a line ".".
// Used by the help commands of the command runtime and by the channel help
// renderer. Pure functions over constant tables; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "texts/protocol_text.h"

namespace brellix::texts {

// Audience classes: 0 everyone; 1 level 2 (Moderator) or more; 2 level 3
// (Admin) or more; 3 level 4 (Elite) or more; 4 every viewer but the console;
// 5 the console only; 6 level 3 exactly; 7 only with the operator flag; 8 with
// the operator flag or the topic flag.
struct HelpLine {
  Key key;
  std::uint8_t audience;
};

// Whether a viewer sees a row of the given class.
bool help_line_visible(std::uint8_t audience, std::uint32_t viewer_level, bool console,
                       bool operator_flag, bool topic_flag);

// The looked-up texts of the visible rows in table order, every "{version}"
// replaced by the server version identifier, then ".".
std::vector<std::string> collect_level_filtered_text_lines(std::span<const HelpLine> table,
                                                           ProtocolLocale locale,
                                                           std::uint32_t viewer_level, bool console,
                                                           bool operator_flag, bool topic_flag);

// The channel command table (39 rows; key 386 is inserted by the channel help
// renderer, not listed here), the administrator sub-command table (33 rows)
// and the server-link sub-command table (17 rows).
extern const std::array<HelpLine, 39> kChannelHelpTable;
extern const std::array<HelpLine, 33> kAdminHelpTable;
extern const std::array<HelpLine, 17> kServerHelpTable;

}  // namespace brellix::texts
