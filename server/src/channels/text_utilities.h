// Small name, recipient and text utilities that other subsystems call: name
// lookups by folded name, recipient filters, channel keys of imported names,
// the kill notice with its reserved queue slot, named-value lines, time
// texts, message-of-the-day widths, version numbers, ban-target checks, JSON
// redaction by key, import and language-pack entry pickers and the
// certificate-request filter.
// Pure functions unless noted; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "channels/member_delivery.h"
#include "channels/nickname.h"
#include "registry/terminal_egress.h"
#include "runtime/queue.h"
#include "settings/settings_enums.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::channels {

// The next record from `cursor` on whose nickname, Unicode lower-cased,
// equals `folded`; the cursor is left after it. `nickname_of` reads a record.
template <typename Iterator, typename NicknameOf>
std::optional<Iterator> find_by_folded_name(Iterator& cursor, Iterator end, std::string_view folded,
                                            NicknameOf nickname_of) {
  while (cursor != end) {
    Iterator current = cursor++;
    if (fold_nickname(nickname_of(*current)) == folded) return current;
  }
  return std::nullopt;
}

// Appends the deliveries whose session key is not excluded and that carry a
// terminal.
void next_recipient_not_excluded(const std::vector<MemberDelivery>& recipients,
                                 const std::vector<SessionKey>& excluded, std::vector<MemberDelivery>& out);

// The keys of the names that pass the name rule, in order, duplicates kept.
std::vector<std::string> collect_channel_keys(const std::vector<std::string>& names);

// The killed-user notice with one queue slot reserved for it; dropping it
// unused gives the slot back.
struct PreparedKillNotice {
  registry::TerminalEgress egress;
  protocol::SharedBytes frame;
  registry::OutboundPermit reserved;
  SessionKey session_key;
};
std::optional<PreparedKillNotice> prepare_kill_notice(settings::ProtocolLocale locale,
                                                      const registry::TerminalEgress& egress, bool raw,
                                                      std::uint64_t max_payload, const SessionKey& session);

// One "name = value" line per pair, turned into frames by the caller's
// server-text builder (none: the pair is left out; no list: the walk ends).
using ServerTextFrames = std::function<std::optional<std::vector<protocol::SharedBytes>>(std::string_view encoded)>;
std::vector<protocol::SharedBytes> format_name_value_frames(
    const std::vector<std::pair<std::string, std::string>>& pairs, bool raw, const ServerTextFrames& build);

// Local "YYYY-MM-DD HH:MM:SS" of the time (the RFC 3339 UTC text when the
// local one cannot be formed); nothing when not wanted.
std::optional<std::string> format_optional_local_timestamp(bool wanted, std::uint64_t unix_seconds);
std::optional<std::string> take_nonempty_string(std::optional<std::string> text);

// Owned copies onto an unbounded queue; a gone receiver drops them.
class ByteSink {
 public:
  explicit ByteSink(runtime::UnboundedSender<std::string> queue) : queue_(std::move(queue)) {}
  void write_bytes(std::string_view bytes);

 private:
  runtime::UnboundedSender<std::string> queue_;
};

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

// The next relay item from `cursor` on (server names in name order), the
// origin's own name and links that do not qualify skipped; `build` adapts
// the message for a target and may decline it, and the walk goes on.
template <typename Item, typename BuildItem>
std::optional<Item> next_link_relay_target(std::map<std::string, LinkRelayView>::const_iterator& cursor,
                                           std::map<std::string, LinkRelayView>::const_iterator end,
                                           std::string_view origin, std::uint8_t origin_extension_flag,
                                           std::uint16_t message_type, bool relay_flag, BuildItem build) {
  while (cursor != end) {
    const auto current = cursor++;
    if (current->first == origin) continue;
    if (!link_relay_qualifies(current->second, origin_extension_flag, message_type, relay_flag)) continue;
    if (std::optional<Item> item = build(current->first, current->second)) return item;
  }
  return std::nullopt;
}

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
std::optional<std::uint64_t> widest_motd_line(std::string_view text);

std::string pick_startup_failure_line(const std::vector<std::string>& lines);
std::vector<std::uint64_t> version_number_parts(std::string_view version);
bool has_invalid_ban_target_char(std::string_view text);

bool is_sensitive_json_key(std::string_view key);
std::pair<std::string, nlohmann::json> redact_json_entry(std::string_view key, const nlohmann::json& value);

// The next entry whose name is longer than six bytes and begins "chmotd.".
std::optional<std::pair<std::string, std::string>> next_channel_motd_entry(
    std::map<std::string, std::string>::const_iterator& cursor, std::map<std::string, std::string>::const_iterator end);
std::vector<std::string> names_without_channel_motd(const std::set<std::string>& file_names,
                                                    const std::vector<std::string>& channel_names);
// The next entry of the section "Management", as (key, value).
std::optional<std::pair<std::string, std::string>> next_management_entry(
    std::map<std::pair<std::string, std::string>, std::string>::const_iterator& cursor,
    std::map<std::pair<std::string, std::string>, std::string>::const_iterator end);

namespace settings_view {
struct LegacyShareLimits {
  std::string min_share;
  std::string min_share_size;
  std::string max_share;
};
}  // namespace settings_view
// The legacy variables min_share, min_share_size and max_share, each empty
// when not set.
settings_view::LegacyShareLimits read_legacy_share_limits(const settings::OpenNapSettings& settings);

struct CertificateState {
  std::string name;
  std::optional<std::string> status;
};
std::vector<std::string> names_not_yet_requested(const std::vector<std::string>& names,
                                                 const std::vector<CertificateState>& states);

}  // namespace brellix::channels
