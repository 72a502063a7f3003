// Small text utilities that other subsystems call: the optional local time
// text of the ban commands, the choice of the linked servers a link message
// is relayed to, message-of-the-day widths for the import and the ban-target
// check of the administration API.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::channels {

// Local "YYYY-MM-DD HH:MM:SS" of the time (the RFC 3339 UTC text when the
// local one cannot be formed); nothing when not wanted.
std::optional<std::string> format_optional_local_timestamp(bool wanted, std::uint64_t unix_seconds);

// One linked server as the relay of a link message sees it.
struct LinkRelayView {
  std::uint8_t state = 0;           // 3: established
  std::uint8_t extension_flag = 0;  // 0 and 1 count as equal
};
// Whether a message of `message_type` goes to this link: established, not
// 8011 or 8027, and for 8023 to 8026 only with the relay flag and an equal
// extension flag.
bool link_relay_qualifies(const LinkRelayView& target, std::uint8_t origin_extension_flag,
                          std::uint16_t message_type, bool relay_flag);

// --- text checks --------------------------------------------------------------

// The larger of the UTF-8 and the CP932 length (UTF-8 when CP932 cannot
// carry the line).
std::uint64_t motd_line_width(std::string_view line);
struct OverlongLine {
  std::uint64_t line = 0;
  std::uint64_t width = 0;
  friend bool operator==(const OverlongLine&, const OverlongLine&) = default;
};
std::optional<OverlongLine> find_overlong_motd_line(std::string_view text, std::uint64_t limit);

bool has_invalid_ban_target_char(std::string_view text);

}  // namespace brellix::channels
