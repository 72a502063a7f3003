#include "channels/text_utilities.h"

#include <algorithm>
#include <ctime>

#include "encoding/cp932.h"
#include "observability/wall_clock.h"
#include "support/time_text.h"
#include "support/unicode.h"

namespace brellix::channels {
namespace {

// The measured lines of a message of the day: (number, line) of every line
// that is not a comment.
template <typename Visit>
void for_each_motd_line(std::string_view text, Visit visit) {
  std::uint64_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    auto line = text.substr(at, end - at);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = last ? text.size() : end + 1;
    ++number;
    if (line.starts_with(';')) continue;
    if (!visit(number, line)) return;
  }
}

}  // namespace

std::optional<std::string> format_optional_local_timestamp(bool wanted, std::uint64_t unix_seconds) {
  if (!wanted) return std::nullopt;
  constexpr std::uint64_t kYear10000 = 253402300800ULL;
  const auto seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(unix_seconds, kYear10000 - 1));
  std::tm parts{};
  const std::time_t when = seconds;
  if (unix_seconds < kYear10000 && ::localtime_r(&when, &parts) != nullptr) {
    return observability::format_local_timestamp(support::from_unix_seconds(seconds));
  }
  return support::format_rfc3339_utc(support::from_unix_seconds(unix_seconds < kYear10000 ? seconds : 0));
}

bool link_relay_qualifies(const LinkRelayView& target, std::uint8_t origin_extension_flag,
                          std::uint16_t message_type, bool relay_flag) {
  if (target.state != 3 || message_type == 8011 || message_type == 8027) return false;
  if (message_type < 8023 || message_type > 8026) return true;
  const auto normal = [](std::uint8_t flag) { return flag == 1 ? std::uint8_t{0} : flag; };
  return relay_flag && normal(target.extension_flag) == normal(origin_extension_flag);
}

std::uint64_t motd_line_width(std::string_view line) {
  auto cp932 = encoding::encode_cp932(line);
  if (!cp932) return line.size();
  return std::max<std::uint64_t>(line.size(), cp932->size());
}

std::optional<OverlongLine> find_overlong_motd_line(std::string_view text, std::uint64_t limit) {
  std::optional<OverlongLine> found;
  for_each_motd_line(text, [&](std::uint64_t number, std::string_view line) {
    const auto width = motd_line_width(line);
    if (width > limit) {
      found = OverlongLine{number, width};
      return false;
    }
    return true;
  });
  return found;
}

bool has_invalid_ban_target_char(std::string_view text) {
  const auto trimmed = support::trim_white_space(text);
  std::size_t offset = 0;
  while (offset < trimmed.size()) {
    const auto code_point = support::next_code_point(trimmed, offset);
    if (!code_point) return true;
    const char32_t c = *code_point;
    if (support::is_white_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'!' || c == U'"') return true;
  }
  return false;
}

}  // namespace brellix::channels
