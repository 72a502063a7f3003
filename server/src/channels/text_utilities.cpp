#include "channels/text_utilities.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>

#include "channels/registered_channel.h"
#include "encoding/cp932.h"
#include "observability/text_util.h"
#include "observability/wall_clock.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "settings/store/legacy_config_vars.h"
#include "support/time_text.h"
#include "support/unicode.h"
#include "texts/protocol_text.h"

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

void next_recipient_not_excluded(const std::vector<MemberDelivery>& recipients,
                                 const std::vector<SessionKey>& excluded, std::vector<MemberDelivery>& out) {
  for (const auto& delivery : recipients) {
    if (!delivery.egress) continue;
    if (std::find(excluded.begin(), excluded.end(), delivery.session_key) != excluded.end()) continue;
    out.push_back(delivery);
  }
}

std::vector<std::string> collect_channel_keys(const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  for (const auto& name : names) {
    if (is_valid_channel_name(name)) keys.push_back(fold_channel_key(name));
  }
  return keys;
}

std::optional<PreparedKillNotice> prepare_kill_notice(settings::ProtocolLocale locale,
                                                      const registry::TerminalEgress& egress, bool raw,
                                                      std::uint64_t max_payload, const SessionKey& session) {
  auto text = protocol::encode_text_payload(texts::lookup_protocol_text(texts::Key::USER_KILL_TARGET, locale), raw);
  if (!text) return std::nullopt;
  auto frame = protocol::error_frame(text->view(), max_payload);
  if (!frame) return std::nullopt;
  auto permit = registry::try_reserve_outbound(egress);
  if (!permit) return std::nullopt;
  return PreparedKillNotice{egress, std::move(*frame), std::move(*permit), session};
}

std::vector<protocol::SharedBytes> format_name_value_frames(
    const std::vector<std::pair<std::string, std::string>>& pairs, bool raw, const ServerTextFrames& build) {
  std::vector<protocol::SharedBytes> frames;
  for (const auto& [name, value] : pairs) {
    auto text = protocol::encode_text_payload(name + " = " + value, raw);
    if (!text) continue;
    auto built = build(text->view());
    if (!built) break;
    frames.insert(frames.end(), built->begin(), built->end());
  }
  return frames;
}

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

std::optional<std::string> take_nonempty_string(std::optional<std::string> text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

void ByteSink::write_bytes(std::string_view bytes) { (void)queue_.send(std::string(bytes)); }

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

std::optional<std::uint64_t> widest_motd_line(std::string_view text) {
  std::optional<std::uint64_t> widest;
  for_each_motd_line(text, [&](std::uint64_t, std::string_view line) {
    widest = std::max(widest.value_or(0), motd_line_width(line));
    return true;
  });
  return widest;
}

std::string pick_startup_failure_line(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with('{') &&
        (it->find("\"stage\"") != std::string::npos || it->find("\"errorId\"") != std::string::npos)) {
      return *it;
    }
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!support::trim_white_space(*it).empty()) return *it;
  }
  return {};
}

std::vector<std::uint64_t> version_number_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  std::size_t at = 0;
  while (true) {
    const auto dot = version.find('.', at);
    auto part = version.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint64_t value = 0;
    bool valid = !part.empty();
    for (const char c : part) {
      if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        valid = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts.push_back(valid ? value : 0);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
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

bool is_sensitive_json_key(std::string_view key) {
  std::string folded;
  for (const char c : key) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) folded.push_back(c);
    if (c >= 'A' && c <= 'Z') folded.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  static constexpr std::string_view kWords[] = {"path",   "token",    "cookie",     "apikey",       "secret",
                                                "search", "password", "linksecret", "authorization"};
  return std::find(std::begin(kWords), std::end(kWords), folded) != std::end(kWords);
}

std::pair<std::string, nlohmann::json> redact_json_entry(std::string_view key, const nlohmann::json& value) {
  return {std::string(key), observability::redact_json_value(value, is_sensitive_json_key(key))};
}

std::optional<std::pair<std::string, std::string>> next_channel_motd_entry(
    std::map<std::string, std::string>::const_iterator& cursor, std::map<std::string, std::string>::const_iterator end) {
  while (cursor != end) {
    const auto current = cursor++;
    if (current->first.size() > 6 && current->first.starts_with("chmotd.")) return *current;
  }
  return std::nullopt;
}

std::vector<std::string> names_without_channel_motd(const std::set<std::string>& file_names,
                                                    const std::vector<std::string>& channel_names) {
  std::vector<std::string> orphans;
  for (const auto& file : file_names) {
    const bool owned = std::any_of(channel_names.begin(), channel_names.end(),
                                   [&](const std::string& channel) { return file == "chmotd." + channel; });
    if (!owned) orphans.push_back(file);
  }
  return orphans;
}

std::optional<std::pair<std::string, std::string>> next_management_entry(
    std::map<std::pair<std::string, std::string>, std::string>::const_iterator& cursor,
    std::map<std::pair<std::string, std::string>, std::string>::const_iterator end) {
  while (cursor != end) {
    const auto current = cursor++;
    if (current->first.first == "Management") return std::make_pair(current->first.second, current->second);
  }
  return std::nullopt;
}

settings_view::LegacyShareLimits read_legacy_share_limits(const settings::OpenNapSettings& settings) {
  return {settings::get_legacy_config_var(settings, "min_share").value_or(""),
          settings::get_legacy_config_var(settings, "min_share_size").value_or(""),
          settings::get_legacy_config_var(settings, "max_share").value_or("")};
}

std::vector<std::string> names_not_yet_requested(const std::vector<std::string>& names,
                                                 const std::vector<CertificateState>& states) {
  std::vector<std::string> pending;
  for (const auto& name : names) {
    const auto state = std::find_if(states.begin(), states.end(), [&](const CertificateState& s) { return s.name == name; });
    if (state == states.end() || !state->status || *state->status == "not_requested") pending.push_back(name);
  }
  return pending;
}

}  // namespace brellix::channels
