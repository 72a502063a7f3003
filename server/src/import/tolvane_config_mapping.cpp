// The mapping of a read Tolvane configuration onto this server's settings
// and the records an import writes, in their fixed order.
#include "import/tolvane_config_import.h"
#include "import/tolvane_config_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <tuple>
#include <utility>

#include "import/tolvane_text.h"
#include "observability/event_line.h"
#include "protocol/user_mode.h"
#include "settings/point_settings.h"
#include "settings/store/settings_setters.h"
#include "support/unicode.h"

namespace brellix::import {
namespace tolvane_config {
namespace {

using Check = std::expected<void, TolvaneConfigIssue>;

// The server's name and the defaults every absent key takes its value from.
struct Defaults {
  std::string name;
  settings::OpenNapSettings base;
};

Read<Defaults> read_defaults(const Reader& reader, const ConfigMappingInputs& inputs, const ServerValues& server) {
  std::optional<std::string> name = inputs.server_name;
  bool name_from_file = false;
  if (!name && server.report_host) {
    name = server.report_host;
    name_from_file = true;
  }
  const bool given_name = name.has_value();
  if (!name && inputs.host_name && support::is_valid_utf8(*inputs.host_name) &&
      !has_control_character(*inputs.host_name) && !inputs.host_name->empty()) {
    name = inputs.host_name;
  }
  if (!name) return Fail(Reader::issue("Server", "ReportHost", nullptr, R::Missing));
  auto defaults = settings::default_settings_snapshot(*name);
  if (!defaults) {
    if (!given_name) return Fail(Reader::issue("Server", "ReportHost", nullptr, R::Missing));
    return Fail(Reader::issue("Server", "ReportHost", name_from_file ? reader.find("Server", "ReportHost") : nullptr,
                              R::RejectedByBrellix));
  }
  return Defaults{std::move(*name), std::move(*defaults)};
}

// The redirect switch and the meta ports, which no listener or report port
// may take.
Check read_redirect_ports(const Reader& reader, const ServerValues& server, const ChannelsValues& channels,
                          TolvaneConfigMapping& mapping) {
  auto redirect = reader.flag("Other2", "EnableRedirect");
  if (!redirect) return Fail(redirect.error());
  if (*redirect) mapping.redirect_enabled = **redirect;
  if (const auto* ports = reader.find("Other2", "RedirectPort")) {
    if (ports->value.find('"') != std::string::npos) {
      return Fail(Reader::issue("Other2", "RedirectPort", ports, R::DoubleQuote));
    }
    mapping.meta_ports.clear();
    for (const auto field : split_blanks(ports->value)) {
      const auto number = Reader::parse_integer(field);
      if (!number) return Fail(Reader::issue("Other2", "RedirectPort", ports, R::NotInteger));
      if (*number < 1 || *number > 65535) return Fail(Reader::issue("Other2", "RedirectPort", ports, R::OutOfRange));
      const auto port = static_cast<std::uint16_t>(*number);
      if (std::find(mapping.meta_ports.begin(), mapping.meta_ports.end(), port) == mapping.meta_ports.end()) {
        mapping.meta_ports.push_back(port);
      }
    }
  }
  if (mapping.redirect_enabled) {
    const auto* entry = reader.find("Other2", "RedirectPort");
    for (const auto port : mapping.meta_ports) {
      if (std::find(server.ports.begin(), server.ports.end(), port) != server.ports.end()) {
        return Fail(Reader::related("Other2", "RedirectPort", entry, R::ConflictsWith, "Server", "Ports"));
      }
      if (channels.report_enabled && port == channels.report_port) {
        return Fail(Reader::related("Other2", "RedirectPort", entry, R::ConflictsWith, "NewReport", "Port"));
      }
    }
  }
  return {};
}

// The redirected servers and their check list, item by item.
Check read_redirected_servers(const Reader& reader, TolvaneConfigMapping& mapping) {
  const auto* servers = reader.find("Other2", "RedirectedServer");
  const auto* checks = reader.find("Other2", "RedirectedServerCheckList");
  std::vector<std::string_view> server_items;
  std::vector<std::string_view> check_items;
  if (servers != nullptr) {
    if (servers->value.find('"') != std::string::npos) {
      return Fail(Reader::issue("Other2", "RedirectedServer", servers, R::DoubleQuote));
    }
    server_items = split_blanks(servers->value);
    for (std::size_t i = 0; i < server_items.size(); ++i) {
      if (!is_lowercase_host_port(server_items[i])) {
        auto issue = Reader::issue("Other2", "RedirectedServer", servers, R::UnmatchableRedirectEntry);
        issue.item = i + 1;
        return Fail(std::move(issue));
      }
    }
  }
  if (checks != nullptr) {
    if (checks->value.find('"') != std::string::npos) {
      return Fail(Reader::issue("Other2", "RedirectedServerCheckList", checks, R::DoubleQuote));
    }
    check_items = split_blanks(checks->value);
    if (servers != nullptr && check_items.size() != server_items.size()) {
      return Fail(Reader::related("Other2", "RedirectedServerCheckList", checks, R::ItemCountDiffersFrom, "Other2",
                                  "RedirectedServer"));
    }
    for (std::size_t i = 0; i < check_items.size(); ++i) {
      if (check_items[i] != "0" && check_items[i] != "1") {
        auto issue = Reader::issue("Other2", "RedirectedServerCheckList", checks, R::ItemNotZeroOrOne);
        issue.item = i + 1;
        return Fail(std::move(issue));
      }
    }
  }
  if (servers != nullptr && checks != nullptr) {
    for (std::size_t i = 0; i < server_items.size(); ++i) {
      mapping.redirect_entries.push_back({std::string(server_items[i]), check_items[i] == "1"});
    }
  }
  return {};
}

// The attestation keys over the default consent settings.
Read<settings::ConsentSettings> read_attestation(const Reader& reader, const settings::OpenNapSettings& base,
                                                 const NoticeValues& notices) {
  settings::ConsentSettings consent = base.consent;
  if (notices.login_notice_off) consent.enabled = false;
  if (auto validated = reader.flag("NewReport", "Attest_Enable"); !validated) return Fail(validated.error());
  auto attempts = reader.ranged("NewReport", "Attest_Cnt", 0, 65535);
  if (!attempts) return Fail(attempts.error());
  if (*attempts) {
    consent.mistype_ban_enabled = **attempts != 0;
    if (**attempts != 0) {
      consent.mistype_ban_attempts = static_cast<std::uint16_t>(**attempts);
      consent.mistype_ban_hours = 24;
    }
  }
  auto days = reader.ranged("NewReport", "Attest_Day", 1, 65535);
  if (!days) return Fail(days.error());
  if (*days) consent.retention_days = static_cast<std::uint16_t>(**days);
  for (const auto& [key, target] : {std::pair<std::string_view, bool*>{"Attest_Upload", &consent.transfer_block},
                                    {"Attest_Write", &consent.chat_block}}) {
    auto value = reader.flag("NewReport", key);
    if (!value) return Fail(value.error());
    if (*value) *target = **value;
  }
  return consent;
}

// The [Server] limits, over the defaults.
Read<settings::OpenNapSettings> read_server_limits(const Reader& reader, const settings::OpenNapSettings& base,
                                                   TolvaneConfigMapping& mapping) {
  settings::OpenNapSettings limits = base;
  if (auto stats = reader.integer("Server", "Stats"); !stats) {
    return Fail(stats.error());
  } else if (*stats) {
    const std::int64_t n = **stats;
    const std::int64_t seconds = n / 1000 + (n % 1000 != 0 ? 1 : 0);
    if (seconds >= 15 && seconds <= 300) {
      limits.stats_push_secs = static_cast<std::uint64_t>(seconds);
    } else {
      observability::write_event_line("BRELLIX_TOLVANE_IMPORT_DEGRADED error_id=stats-out-of-range");
    }
  }
  auto accept = reader.ranged("Server", "MaxAccept", 0, 65535);
  if (!accept) return Fail(accept.error());
  if (*accept) limits.max_new_logins_per_minute = static_cast<std::uint16_t>(**accept);
  auto cooldown = reader.flag("Server", "ReconnectDelay");
  if (!cooldown) return Fail(cooldown.error());
  if (*cooldown) limits.reconnect_cooldown_enabled = **cooldown;
  auto ignore = reader.ranged("Server", "MaxIgnoreList", 0, 256);
  if (!ignore) return Fail(ignore.error());
  if (*ignore) limits.max_ignore_list_entries = static_cast<std::uint16_t>(**ignore);
  auto clones = reader.ranged("Server", "MaxClones", 0, 65535);
  if (!clones) return Fail(clones.error());
  if (*clones) limits.max_connections_per_ip = static_cast<std::uint16_t>(**clones);
  auto hot = reader.integer("Server", "MaxHotList");
  if (!hot) return Fail(hot.error());
  if (*hot) {
    if (**hot < 0) return Fail(Reader::issue("Server", "MaxHotList", reader.find("Server", "MaxHotList"), R::OutOfRange));
    mapping.hot_list_unlimited = **hot > 256;
    limits.max_hotlist_entries = mapping.hot_list_unlimited ? 0 : static_cast<std::uint16_t>(**hot);
  }
  auto version = reader.flag("Server", "VersionCheck");
  if (!version) return Fail(version.error());
  if (*version) limits.update_check_enabled = **version;
  auto no_save = reader.flag("Server", "NoSaveLeech");
  if (!no_save) return Fail(no_save.error());
  if (*no_save) limits.leech_history_persistence = !**no_save;
  return limits;
}

// The identity and password block lists, over the defaults.
Read<settings::OpenNapSettings> read_block_lists(const Reader& reader, const settings::OpenNapSettings& base,
                                                 TolvaneConfigMapping& mapping) {
  settings::OpenNapSettings blocks = base;
  auto id_enabled = reader.agreeing("Other2", "Other5", "BlockIdNameEnabled");
  if (!id_enabled) return Fail(id_enabled.error());
  if (*id_enabled) blocks.user_id_blacklist_enabled = **id_enabled;
  if (const auto* fragment = reader.find("Other5", "BlockIdName")) {
    for (const std::string_view separator : {"\t", " ", ",", "|", "\xE3\x80\x80"}) {
      if (fragment->value.find(separator) != std::string::npos) {
        return Fail(Reader::issue("Other5", "BlockIdName", fragment, R::Separator));
      }
    }
    if (!fragment->value.empty()) mapping.user_id_fragments.push_back(fragment->value);
  }
  if (const auto* denied = reader.find("Other6", "BlockPassword")) {
    std::string_view rest = denied->value;
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      const auto piece = rest.substr(0, space);
      if (!piece.empty() && std::find(mapping.password_deny_entries.begin(), mapping.password_deny_entries.end(),
                                      piece) == mapping.password_deny_entries.end()) {
        mapping.password_deny_entries.emplace_back(piece);
      }
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  auto length_enabled = reader.flag("Other6", "BlockPasswordLengthEnable");
  if (!length_enabled) return Fail(length_enabled.error());
  if (*length_enabled) blocks.password_minimum_length_enabled = **length_enabled;
  auto length = reader.ranged("Other6", "BlockPasswordLength", 1, 255);
  if (!length) return Fail(length.error());
  if (*length) blocks.password_minimum_length = static_cast<std::uint8_t>(**length);
  return blocks;
}

// The [Blocked] clients, with the custom rejection message.
Read<std::vector<settings::ClientBlockRule>> read_blocked_clients(const Reader& reader) {
  std::vector<settings::ClientBlockRule> client_rules;
  std::string rejection;
  auto use_custom = reader.ranged("Blocked", "UseCustomMessage", 0, 2);
  if (!use_custom) return Fail(use_custom.error());
  if (*use_custom && **use_custom == 1) {
    if (const auto* message = reader.find("Blocked", "CustomMessage")) {
      if (message->value.find('$') != std::string::npos) {
        return Fail(Reader::issue("Blocked", "CustomMessage", message, R::DollarSign));
      }
      rejection = message->value;
    }
  }
  const auto rule = [&rejection](std::string pattern, std::string_view key) {
    return settings::ClientBlockRule{true, std::move(pattern), settings::ClientBlockMatchMode::Prefix, rejection,
                                     fmt::format("Tolvane [Blocked] {}", key)};
  };
  auto floodster = reader.flag("Blocked", "Floodster");
  if (!floodster) return Fail(floodster.error());
  if (*floodster && **floodster) client_rules.push_back(rule("floodster", "Floodster"));
  for (int i = 0; i < 32; ++i) {
    const auto key = "CustomClient" + std::to_string(i);
    const auto* entry = reader.find("Blocked", key);
    if (entry == nullptr || entry->value.empty()) continue;
    std::size_t characters = 0;
    for (std::size_t offset = 0; offset < entry->value.size(); ++characters) {
      if (!support::next_code_point(entry->value, offset)) ++offset;
    }
    if (characters > 32) return Fail(Reader::issue("Blocked", key, entry, R::TooLong));
    client_rules.push_back(rule(entry->value, key));
  }
  return client_rules;
}

// Ratings and points.
Check read_points(const Reader& reader, TolvaneConfigMapping& mapping) {
  auto rating = reader.agreeing("Share", "Other5", "EnableRating");
  if (!rating) return Fail(rating.error());
  if (*rating) mapping.points.enabled = **rating;
  for (const auto& [key, target] : std::initializer_list<std::pair<std::string_view, std::int64_t*>>{
           {"RatingThreshold", &mapping.points.channel_message_credit},
           {"RatingDefault", &mapping.points.initial_grant},
           {"RatingSearch", &mapping.points.accepted_search_cost},
           {"RatingDown", &mapping.points.transfer_requester_cost},
           {"RatingUp", &mapping.points.transfer_sharer_reward}}) {
    auto value = reader.ranged("Other5", key, 0, std::numeric_limits<std::int64_t>::max());
    if (!value) return Fail(value.error());
    if (*value) *target = **value;
  }
  auto mod_only = reader.agreeing("Share", "Other5", "RatingMod");
  if (!mod_only) return Fail(mod_only.error());
  if (*mod_only) mapping.points.user_transfer_mod_plus_only = **mod_only;
  for (const auto& [key, block, given] :
       std::initializer_list<std::tuple<std::string_view, settings::PointBlockSettings*, bool*>>{
           {"SearchDomShare", &mapping.points.browse_queue_block, &mapping.browse_queue_block_given},
           {"SearchSearchBlockShare", &mapping.points.search_block, &mapping.search_block_given}}) {
    auto value = reader.ranged("Share", key, 0, std::numeric_limits<std::int64_t>::max());
    if (!value) return Fail(value.error());
    if (*value) {
      *given = true;
      block->share_count.enabled = **value != 0;
      if (**value != 0) block->share_count.value = static_cast<std::uint64_t>(**value);
    }
  }
  return {};
}

// Link and compatibility keys.
Check read_link_keys(const Reader& reader, TolvaneConfigMapping& mapping) {
  for (const auto& [section, key, target] :
       std::initializer_list<std::tuple<std::string_view, std::string_view, bool*>>{
           {"Server", "SyncRegistered", &mapping.sync_registrations},
           {"Server", "SyncBans", &mapping.sync_bans},
           {"Servers", "AcceptRemoteUserRegistrations", &mapping.accept_remote_user_registrations},
           {"Other7", "CryptID_Enable", &mapping.compat_login}}) {
    auto value = reader.flag(section, key);
    if (!value) return Fail(value.error());
    if (*value) *target = **value;
  }
  if (const auto* key = reader.find("Other7", "CryptID_Key")) {
    if (has_control_character(key->value)) return Fail(Reader::issue("Other7", "CryptID_Key", key, R::ControlCharacter));
    if (!key->value.empty()) mapping.compat_key = key->value;
  }
  return {};
}

// Log switches and the console's user mode.
Check read_log_keys(const Reader& reader, TolvaneConfigMapping& mapping) {
  if (const auto* mode = reader.find("Console", "UserMode")) {
    const auto value = Reader::parse_integer(mode->value);
    if (!value) return Fail(Reader::issue("Console", "UserMode", mode, R::NotInteger));
    if (*value < 0) return Fail(Reader::issue("Console", "UserMode", mode, R::OutOfRange));
    const auto bits = static_cast<std::uint64_t>(*value);
    if ((bits & 0x7FFFFFFFC0080000ull) != 0) {
      return Fail(Reader::issue("Console", "UserMode", mode, R::UnknownUserModeBits));
    }
    constexpr std::uint64_t kHideable = 0x1671DFF0;
    for (const auto& category : protocol::kUserModeCategories) {
      if ((bits & category.bit) == 0) continue;
      if ((category.bit & kHideable) != 0) {
        mapping.hidden_notice_modes.emplace(category.keyword);
      } else {
        mapping.discarded_user_mode_tokens.emplace_back(category.keyword);
      }
    }
    for (const std::uint8_t bit : {std::uint8_t{0}, std::uint8_t{3}}) {
      if ((bits >> bit) & 1) mapping.discarded_user_mode_state_bits.push_back(bit);
    }
  }
  for (const auto& [key, target] : {std::pair<std::string_view, bool*>{"Login", &mapping.log_login_logout},
                                    {"Search", &mapping.log_search_requests},
                                    {"Transfers", &mapping.log_file_transfers}}) {
    auto value = reader.flag("Log", key);
    if (!value) return Fail(value.error());
    if (*value) *target = **value;
  }
  return {};
}

// The common password, kept as a retained hash only.
Read<std::optional<std::string>> hash_login_pass(const Reader& reader, const LoginValues& login) {
  std::optional<std::string> pass_hash;
  if (login.login_pass) {
    auto hashed = settings::hash_common_password(*login.login_pass);
    if (!hashed) return Fail(Reader::issue("Server", "LoginPass", reader.find("Server", "LoginPass"), R::InvalidPassword));
    auto checked = settings::check_common_password_hash_text(std::move(*hashed));
    if (!checked) {
      return Fail(Reader::issue("Server", "LoginPass", reader.find("Server", "LoginPass"), R::RejectedByBrellix));
    }
    pass_hash = std::move(*checked);
  }
  return pass_hash;
}

// The snapshot of the listener, the name and the logins: over the target's
// listener, or new.
Read<settings::OpenNapSettings> new_snapshot(const Reader& reader, const ConfigMappingInputs& inputs,
                                             const ServerValues& server, const LoginValues& login,
                                             const Defaults& defaults, std::optional<std::string> pass_hash) {
  const auto& base = defaults.base;
  const auto* host_entry = reader.find("Server", "ReportHost");
  const auto refused = [host_entry] { return Fail(Reader::issue("Server", "ReportHost", host_entry, R::RejectedByBrellix)); };
  const auto endpoints = server.endpoints.value_or(base.endpoints);
  const auto max_sessions = server.max_sessions.value_or(base.max_sessions);
  const auto timeout = server.login_timeout_seconds.value_or(base.login_timeout.seconds);
  const bool allow_unregistered = login.allow_unregistered.value_or(base.allow_unregistered);
  const auto unregistered_level = login.unregistered_level.value_or(base.unregistered_level);
  settings::OpenNapSettings snapshot;
  if (inputs.target) {
    // Listener keys the file does not give keep the target's values: an
    // import never moves a served listener to the defaults.
    const auto& held = *inputs.target;
    auto listened = settings::apply_listener_settings(
        settings::clone_settings_snapshot(held), server.endpoints.value_or(held.endpoints),
        server.max_sessions.value_or(held.max_sessions),
        server.login_timeout_seconds ? settings::LoginTimeout{*server.login_timeout_seconds, 0} : held.login_timeout);
    if (!listened) return refused();
    auto named = settings::apply_checked_settings_text(std::move(*listened), server.report_host.value_or(defaults.name));
    if (!named) return refused();
    snapshot = std::move(*named);
    if (server.locale) snapshot.protocol_locale = *server.locale;
  } else {
    auto built = settings::new_settings_snapshot(endpoints, max_sessions, 65535, timeout, 0, defaults.name,
                                                 server.locale.value_or(base.protocol_locale), allow_unregistered,
                                                 std::nullopt, unregistered_level);
    if (!built) return refused();
    snapshot = std::move(*built);
  }
  auto logged = settings::apply_login_settings(std::move(snapshot), allow_unregistered, unregistered_level, false,
                                               std::nullopt);
  if (!logged) return refused();
  snapshot = std::move(*logged);
  snapshot.common_password.reset();
  snapshot.retained_common_password_hash = std::move(pass_hash);
  return snapshot;
}

// A record the settings refused, reported at the line of the key named.
Fail refused_at(std::optional<std::uint64_t> line, std::string_view section, std::string_view key) {
  TolvaneConfigIssue issue = Reader::issue(section, key, nullptr, R::RejectedByBrellix);
  issue.line = line;
  return Fail(std::move(issue));
}

// The console, the level names, the announcement and the login notice.
Check apply_notice_records(const Reader& reader, const settings::OpenNapSettings& base, const NoticeValues& notices,
                           settings::OpenNapSettings& snapshot) {
  auto consoled = settings::set_console_username(std::move(snapshot), notices.console_user.value_or(base.console_username));
  if (!consoled) return refused_at(reader.line_of("Console", "User"), "Console", "User");
  snapshot = std::move(*consoled);
  const auto speed = notices.console_speed.value_or(base.console_speed);
  if (speed > 10) {
    TolvaneConfigIssue issue = Reader::issue("Console", "Speed", reader.find("Console", "Speed"), R::OutOfRange);
    return Fail(std::move(issue));
  }
  snapshot.console_speed = static_cast<std::uint8_t>(speed);
  auto labelled = settings::apply_role_display_names(std::move(snapshot), notices.level_names.value_or(base.role_display_names));
  if (!labelled) return refused_at(notices.levels_line, "Levels", "Leech");
  snapshot = std::move(*labelled);
  const bool announcement = notices.announcement_off ? false : base.announcement_enabled;
  auto announced = settings::apply_announcement_settings(
      std::move(snapshot), announcement, base.announcement_interval_days, base.announcement_max_deliveries,
      notices.announcement_sender.value_or(base.announcement_sender), base.announcement_body);
  if (!announced) return refused_at(reader.line_of("Announcements", "User"), "Announcements", "User");
  snapshot = std::move(*announced);
  const bool login_notice = notices.login_notice_off ? false : base.login_notice_enabled;
  std::string notice_body = snapshot.login_notice_body;
  auto noticed = settings::apply_login_notice_settings(std::move(snapshot), login_notice,
                                                       notices.login_sender.value_or(base.login_message_sender),
                                                       std::move(notice_body));
  if (!noticed) return refused_at(reader.line_of("Other", "LoginIMUser"), "Other", "LoginIMUser");
  snapshot = std::move(*noticed);
  return {};
}

// The search and share records.
Check apply_search_and_share(const Reader& reader, const settings::OpenNapSettings& base, const SearchValues& search,
                             const ShareValues& share, settings::OpenNapSettings& snapshot,
                             TolvaneConfigMapping& mapping) {
  const bool search_valid =
      search.default_results != 0 && search.remote_max != 0 && search.owner_cap.value_or(1) != 0 &&
      search.browse.value_or(1) != 0 && search.remote_browse.value_or(1) != 0 &&
      (!search.rate_limit || (*search.rate_limit >= 1 && *search.rate_limit <= 20));
  if (!search_valid) return refused_at(search.line, "Server", "DefSearchResults");
  snapshot.search_default_results = search.default_results;
  snapshot.combined_query_rate_limit = search.rate_limit;
  snapshot.remote_search_max_results = search.remote_max;
  snapshot.remote_search_enabled = search.remote_enabled;
  snapshot.browse_max_results = search.browse;
  snapshot.remote_browse_max_results = search.remote_browse;
  snapshot.search_owner_result_cap = search.owner_cap;

  if (share.per_user_cap == std::optional<std::uint64_t>(0) || share.server_total_cap == std::optional<std::uint64_t>(0)) {
    return refused_at(reader.line_of("Share", "Allow"), "Share", "Allow");
  }
  snapshot.share_search_paused = share.paused;
  snapshot.share_per_user_cap = share.per_user_cap;
  snapshot.share_server_total_cap = share.server_total_cap;
  snapshot.min_share_ban_files = share.ban_files;
  snapshot.min_share_ban_bytes = share.ban_bytes;
  snapshot.min_share_grace_secs = share.grace_secs;
  snapshot.min_share_ban_combination = base.min_share_ban_combination;
  snapshot.prevent_shouting = share.prevent_shouting;
  snapshot.local2global_moderator_only = share.local2global_moderator_only;
  snapshot.filename_blocklist_enabled = share.filename_blocklist;
  if (const auto& external = snapshot.local2global_external_address) {
    const auto& o = external->octets;
    const bool private_address = (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0) || o[0] == 10 || o[0] == 127 ||
                                 (o[0] == 169 && o[1] == 254) || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) ||
                                 (o[0] == 192 && o[1] == 168);
    if (private_address) return refused_at(reader.line_of("Share", "Local2GlobalLevel"), "Share", "Local2GlobalLevel");
  }
  mapping.filename_rules = share.filename_rules;
  mapping.filename_pieces = share.pieces;
  mapping.filename_merged_rules = share.merged;
  return {};
}

// The channel records.
Check apply_channels(const Reader& reader, const settings::OpenNapSettings& base, ChannelsValues& channels,
                     settings::OpenNapSettings& snapshot, TolvaneConfigMapping& mapping) {
  snapshot.show_operators = channels.show_operators;
  snapshot.chat_timestamp = channels.timestamp;
  snapshot.channel_rtf_enabled = channels.rtf;
  snapshot.enable_msgserv = channels.msgserv;
  snapshot.channel_log_enabled = channels.channel_log;
  snapshot.keyword_file_autojoin_enabled = channels.autojoin;
  snapshot.keyword_file_autojoin_prefix = channels.autojoin_prefix;
  snapshot.prepend_channel_hash = channels.prepend_hash;
  auto rules = snapshot.force_enter.rules;
  snapshot.force_enter = channels.force_enter;
  snapshot.force_enter.rules = std::move(rules);
  snapshot.extended_report_enabled = channels.report_enabled;
  snapshot.extended_report_hide_small_or_hub = channels.report_hide;
  const auto window = channels.flood ? 10u : base.chat_flood_window_seconds;
  const auto total = channels.flood ? (*channels.flood)[0] : base.chat_flood_total_message_count;
  const auto same = channels.flood ? (*channels.flood)[1] : base.chat_flood_same_message_count;
  const auto mute_minutes = snapshot.chat_flood_mute_minutes;
  auto flooded = settings::set_chat_flood_settings(std::move(snapshot), channels.flood_enabled, window, same, total,
                                                   mute_minutes);
  if (!flooded) return refused_at(reader.line_of("Channels", "FloodRepeat"), "Channels", "FloodRepeat");
  snapshot = std::move(*flooded);
  if (channels.report_port == 0) return refused_at(reader.line_of("NewReport", "Port"), "NewReport", "Port");
  snapshot.extended_report_port = channels.report_port;
  mapping.allow_dynamic_create = channels.allow_dynamic_create;
  mapping.max_channels_per_user = channels.per_user;
  mapping.max_channels_total = channels.total;
  mapping.max_channel_public_bytes = channels.public_bytes;
  mapping.anonymous_leech_identity = channels.leech_identity;
  mapping.max_channels_line = reader.line_of("Channels", "MaxChannels");
  mapping.forced_channels = std::move(channels.forced);
  return {};
}

// The consent, the server limits with the update check, the password
// length and the client block rules.
Check apply_policy_records(const Reader& reader, settings::ConsentSettings consent,
                           const settings::OpenNapSettings& limits, const settings::OpenNapSettings& blocks,
                           std::vector<settings::ClientBlockRule> client_rules, settings::OpenNapSettings& snapshot) {
  settings::ConsentSettings rebuilt = std::move(consent);
  rebuilt.body = snapshot.consent.body;
  rebuilt.accept_phrase = snapshot.consent.accept_phrase;
  auto consented = settings::apply_consent_settings(std::move(snapshot), std::move(rebuilt));
  if (!consented) return refused_at(reader.line_of("NewReport", "Attest_Cnt"), "NewReport", "Attest_Cnt");
  snapshot = std::move(*consented);

  if (limits.max_ignore_list_entries > 256) return refused_at(reader.line_of("Server", "MaxIgnoreList"), "Server", "MaxIgnoreList");
  if (limits.max_connections_per_ip > 256) {
    return Fail(Reader::issue("Server", "MaxClones", reader.find("Server", "MaxClones"), R::OutOfRange));
  }
  if (limits.max_hotlist_entries > 256) return refused_at(reader.line_of("Server", "MaxHotList"), "Server", "MaxHotList");
  const std::string endpoint = snapshot.update_check_endpoint;
  auto checked = settings::apply_update_check_settings(std::move(snapshot), limits.update_check_enabled, endpoint);
  if (!checked) return refused_at(reader.line_of("Server", "VersionCheck"), "Server", "VersionCheck");
  snapshot = std::move(*checked);
  snapshot.stats_push_secs = limits.stats_push_secs;
  snapshot.max_new_logins_per_minute = limits.max_new_logins_per_minute;
  snapshot.max_ignore_list_entries = limits.max_ignore_list_entries;
  snapshot.max_connections_per_ip = limits.max_connections_per_ip;
  snapshot.max_hotlist_entries = limits.max_hotlist_entries;
  snapshot.reconnect_cooldown_enabled = limits.reconnect_cooldown_enabled;
  snapshot.leech_history_persistence = limits.leech_history_persistence;

  snapshot.user_id_blacklist_enabled = blocks.user_id_blacklist_enabled;
  if (blocks.password_minimum_length == 0) {
    return refused_at(reader.line_of("Other6", "BlockPasswordLength"), "Other6", "BlockPasswordLength");
  }
  snapshot.password_minimum_length_enabled = blocks.password_minimum_length_enabled;
  snapshot.password_minimum_length = blocks.password_minimum_length;

  auto blocked = settings::apply_client_block_rules(std::move(snapshot), std::move(client_rules));
  if (!blocked) return refused_at(reader.line_of("Blocked", "Floodster"), "Blocked", "Floodster");
  snapshot = std::move(*blocked);
  return {};
}

}  // namespace

}  // namespace tolvane_config

std::expected<TolvaneConfigMapping, TolvaneConfigIssue> map_tolvane_config(const TolvaneConfigDocument& document,
                                                                           const ConfigMappingInputs& inputs) {
  using namespace tolvane_config;
  const Reader reader(document);
  if (auto common = check_common(reader); !common) return Fail(common.error());

  // 1. Listener, name and language.
  auto server = read_server_keys(reader);
  if (!server) return Fail(server.error());

  // 2. The defaults every absent key takes its value from.
  auto defaults = read_defaults(reader, inputs, *server);
  if (!defaults) return Fail(defaults.error());
  const settings::OpenNapSettings& base = defaults->base;
  TolvaneConfigMapping mapping;
  mapping.server_name = defaults->name;
  mapping.dropped_port_words = server->dropped_port_words;
  mapping.points = settings::default_point_settings();

  // 3. Login keys.
  auto login = read_login_keys(reader);
  if (!login) return Fail(login.error());
  if (login->hub_mode) mapping.hub_mode = *login->hub_mode;

  // 4. Console, level names, announcement and login message.
  auto notices = read_notice_keys(reader);
  if (!notices) return Fail(notices.error());

  // 5. Search and browse limits.
  auto search = read_search_keys(reader, base);
  if (!search) return Fail(search.error());

  // 6. The section mappers.
  auto share = read_share_section(reader, base);
  if (!share) return Fail(share.error());
  const std::uint64_t max_connections = server->max_sessions.value_or(base.max_sessions);
  auto channels = read_channels_section(reader, base, max_connections, *server);
  if (!channels) return Fail(channels.error());
  if (auto ports = read_redirect_ports(reader, *server, *channels, mapping); !ports) return Fail(ports.error());
  if (auto redirected = read_redirected_servers(reader, mapping); !redirected) return Fail(redirected.error());
  auto consent = read_attestation(reader, base, *notices);
  if (!consent) return Fail(consent.error());
  auto limits = read_server_limits(reader, base, mapping);
  if (!limits) return Fail(limits.error());
  auto blocks = read_block_lists(reader, base, mapping);
  if (!blocks) return Fail(blocks.error());
  auto client_rules = read_blocked_clients(reader);
  if (!client_rules) return Fail(client_rules.error());
  if (auto points = read_points(reader, mapping); !points) return Fail(points.error());

  // 7. Link and compatibility keys; 8. log switches and the console's user mode.
  if (auto links = read_link_keys(reader, mapping); !links) return Fail(links.error());
  if (auto logs = read_log_keys(reader, mapping); !logs) return Fail(logs.error());

  // 9. The common password, kept as a retained hash only.
  auto pass_hash = hash_login_pass(reader, *login);
  if (!pass_hash) return Fail(pass_hash.error());

  // 10. The snapshot.
  auto snapshot = new_snapshot(reader, inputs, *server, *login, *defaults, std::move(*pass_hash));
  if (!snapshot) return Fail(snapshot.error());

  // 11. The records, in their fixed order.
  if (auto noticed = apply_notice_records(reader, base, *notices, *snapshot); !noticed) return Fail(noticed.error());
  if (auto shared = apply_search_and_share(reader, base, *search, *share, *snapshot, mapping); !shared) {
    return Fail(shared.error());
  }
  if (auto channelled = apply_channels(reader, base, *channels, *snapshot, mapping); !channelled) {
    return Fail(channelled.error());
  }
  if (auto policed = apply_policy_records(reader, std::move(*consent), *limits, *blocks, std::move(*client_rules),
                                          *snapshot);
      !policed) {
    return Fail(policed.error());
  }

  // 12. The result.
  snapshot->default_ban_timeout_secs = 604800;
  mapping.settings = std::move(*snapshot);
  mapping.imported_key_count = count_known_config_entries(known_keys(), document);
  return mapping;
}

}  // namespace brellix::import
