// The internals of the Tolvane configuration mapping, shared by its key
// readers (tolvane_config_import.cpp) and the mapping onto the settings
// (tolvane_config_mapping.cpp): the document reader and the values each
// section's keys give. Internal to import; plain values, no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/tolvane_config_import.h"
#include "persistence/accounts/small_lookups.h"

namespace brellix::import::tolvane_config {

using R = ConfigReason;
using Entry = TolvaneConfigEntry;
using Fail = std::unexpected<TolvaneConfigIssue>;
template <typename T>
using Read = std::expected<T, TolvaneConfigIssue>;
using KnownKey = KnownConfigEntry;

// The 154 keys the mapping can take over, in their fixed order.
const std::vector<KnownKey>& known_keys();

// Reads one document's values; every issue names the key as this server
// spells it, with the entry's line.
class Reader {
 public:
  explicit Reader(const TolvaneConfigDocument& document) : document_(document) {}

  const Entry* find(std::string_view section, std::string_view key) const {
    return persistence::find_entry_ignore_case(document_, section, key);
  }
  bool has(std::string_view section, std::string_view key) const { return find(section, key) != nullptr; }
  std::optional<std::uint64_t> line_of(std::string_view section, std::string_view key) const {
    const auto* entry = find(section, key);
    return entry ? std::optional<std::uint64_t>(entry->line) : std::nullopt;
  }

  static TolvaneConfigIssue issue(std::string_view section, std::string_view key, const Entry* entry, R reason) {
    TolvaneConfigIssue out;
    if (entry != nullptr) out.line = entry->line;
    out.reason = reason;
    out.section = section;
    out.key = key;
    return out;
  }
  static TolvaneConfigIssue related(std::string_view section, std::string_view key, const Entry* entry, R reason,
                                    std::string_view other_section, std::string_view other_key) {
    auto out = issue(section, key, entry, reason);
    out.related_section = std::string(other_section);
    out.related_key = std::string(other_key);
    return out;
  }

  // An optional "-" and one or more digits within 64 bits.
  Read<std::optional<std::int64_t>> integer(std::string_view section, std::string_view key) const {
    const auto* entry = find(section, key);
    if (entry == nullptr) return std::optional<std::int64_t>();
    auto value = parse_integer(entry->value);
    if (!value) return Fail(issue(section, key, entry, R::NotInteger));
    return std::optional<std::int64_t>(*value);
  }
  Read<std::optional<std::int64_t>> ranged(std::string_view section, std::string_view key, std::int64_t low,
                                           std::int64_t high) const {
    auto value = integer(section, key);
    if (!value || !*value) return value;
    if (**value < low || **value > high) return Fail(issue(section, key, find(section, key), R::OutOfRange));
    return value;
  }
  Read<std::optional<bool>> flag(std::string_view section, std::string_view key) const {
    const auto* entry = find(section, key);
    if (entry == nullptr) return std::optional<bool>();
    if (entry->value == "0") return std::optional<bool>(false);
    if (entry->value == "1") return std::optional<bool>(true);
    return Fail(issue(section, key, entry, R::NotZeroOrOne));
  }
  // The same flag in two sections: a value only when both agree.
  Read<std::optional<bool>> agreeing(std::string_view first, std::string_view second, std::string_view key) const {
    auto a = flag(first, key);
    if (!a) return a;
    auto b = flag(second, key);
    if (!b) return b;
    if (!*a || !*b) return std::optional<bool>();
    if (**a != **b) return Fail(related(second, key, find(second, key), R::DiffersFrom, first, key));
    return *a;
  }

  static std::optional<std::int64_t> parse_integer(std::string_view text) {
    const bool negative = text.starts_with('-');
    const auto digits = negative ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (value > limit) return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  }

 private:
  const TolvaneConfigDocument& document_;
};

struct ServerValues {
  std::vector<std::uint16_t> ports;
  std::uint64_t dropped_port_words = 0;
  std::optional<std::vector<settings::SocketEndpoint>> endpoints;  // with SocketsInterface
  std::optional<std::uint64_t> max_sessions;
  std::optional<std::uint64_t> login_timeout_seconds;
  std::optional<std::string> report_host;
  std::optional<settings::ProtocolLocale> locale;
};

struct LoginValues {
  std::optional<bool> allow_unregistered;
  std::optional<bool> hub_mode;
  std::optional<std::uint64_t> unregistered_level;
  std::optional<std::string> login_pass;  // not empty
};

struct NoticeValues {
  std::optional<std::string> console_user;
  std::optional<std::uint64_t> console_speed;
  std::optional<settings::RoleLabelSet> level_names;
  std::optional<std::uint64_t> levels_line;
  std::optional<bool> announcement_off;
  std::optional<std::string> announcement_sender;
  std::optional<bool> login_notice_off;
  std::optional<std::string> login_sender;
};

struct SearchValues {
  std::uint32_t default_results = 0;
  std::optional<std::uint32_t> rate_limit;
  std::uint32_t remote_max = 0;
  bool remote_enabled = true;
  std::optional<std::uint32_t> browse;
  std::optional<std::uint32_t> remote_browse;
  std::optional<std::uint32_t> owner_cap;
  std::optional<std::uint64_t> line;
};

struct ShareValues {
  std::optional<std::uint64_t> per_user_cap, server_total_cap, ban_files, ban_bytes;
  std::uint64_t grace_secs = 0;
  bool paused = false, prevent_shouting = true, local2global_moderator_only = false, filename_blocklist = true;
  std::vector<std::string> filename_rules;
  std::uint64_t pieces = 0, merged = 0;
};

struct ChannelsValues {
  bool show_operators, timestamp, rtf, msgserv, channel_log, flood_enabled, autojoin, prepend_hash;
  std::string autojoin_prefix;
  std::optional<std::array<std::uint32_t, 2>> flood;  // total, same
  settings::ForceEnterSettings force_enter;
  std::vector<ForceEnterRuleImport> forced;
  bool allow_dynamic_create = false;
  std::uint8_t per_user = 10;
  std::uint16_t total = 100;
  std::uint16_t public_bytes = 8192;
  bool leech_identity = true;
  bool report_enabled, report_hide;
  std::uint16_t report_port;
};

// The common checks of every known key the file holds.
std::expected<void, TolvaneConfigIssue> check_common(const Reader& reader);
Read<ServerValues> read_server_keys(const Reader& reader);
Read<LoginValues> read_login_keys(const Reader& reader);
Read<NoticeValues> read_notice_keys(const Reader& reader);
Read<SearchValues> read_search_keys(const Reader& reader, const settings::OpenNapSettings& base);
Read<ShareValues> read_share_section(const Reader& reader, const settings::OpenNapSettings& base);
Read<ChannelsValues> read_channels_section(const Reader& reader, const settings::OpenNapSettings& base,
                                           std::uint64_t max_connections, const ServerValues& server);
bool is_lowercase_host_port(std::string_view text);
std::vector<std::string_view> split_blanks(std::string_view text);

}  // namespace brellix::import::tolvane_config
