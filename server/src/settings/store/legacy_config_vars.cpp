#include "settings/store/legacy_config_vars.h"

#include <cctype>

#include <algorithm>
#include <limits>

#include "settings/store/settings_setters.h"
#include "settings/store/snapshot_load.h"
#include "support/unicode.h"

namespace brellix::settings {

const std::array<std::string_view, 17> kSnapshotConfigVars{
    "max_clones",    "max_users_per_minute", "registered_only",    "max_share",           "max_share_total",
    "allow_register", "share_error_inform",  "prevent_shouting",   "min_share",           "min_share_size",
    "min_share_delay", "allow_share",        "stats_delay",        "drop_search_results", "drop_search_requests",
    "drop_browse_results", "drop_browse_requests"};

namespace {

constexpr std::array<std::string_view, 6> kLinkConfigVars{"hub_syncban",         "hub_syncreg", "hub_syncblock",
                                                          "max_servers_enabled", "max_servers", "network_hub"};
constexpr std::string_view kAllowCreateChannels = "allow_create_channels";
constexpr std::string_view kAutoStartup = "auto_startup";
constexpr std::uint64_t kMebibyte = 1048576;
constexpr std::uint64_t kMaxShareSizeMebibytes = (std::uint64_t{1} << 44) - 1;
constexpr int kAttempts = 5;

bool is_snapshot_var(std::string_view name) {
  return std::find(kSnapshotConfigVars.begin(), kSnapshotConfigVars.end(), name) != kSnapshotConfigVars.end();
}
bool is_link_var(std::string_view name) {
  return std::find(kLinkConfigVars.begin(), kLinkConfigVars.end(), name) != kLinkConfigVars.end();
}

std::string count_text(const std::optional<std::uint64_t>& value, std::uint64_t divisor = 1) {
  return std::to_string(value.value_or(0) / divisor);
}

std::unexpected<ConfigVarError> refuse(ConfigVarError error = ConfigVarError::InvalidValue) {
  return std::unexpected(error);
}

}  // namespace

ConfigVarError legacy_set_failure_class(const OpenNapSettingsError& error) {
  if (error.is(OpenNapSettingsErrorKind::InvalidSettings)) return ConfigVarError::InvalidValue;
  if (error.is(OpenNapSettingsErrorKind::RevisionConflict)) return ConfigVarError::Conflict;
  return ConfigVarError::StorageFailed;
}

namespace {

ConfigVarError map_channel_failure(ChannelPolicyFailure failure) {
  switch (failure) {
    case ChannelPolicyFailure::InvalidChannelPolicy: return ConfigVarError::InvalidValue;
    case ChannelPolicyFailure::RevisionConflict: return ConfigVarError::Conflict;
    case ChannelPolicyFailure::Storage: return ConfigVarError::StorageFailed;
  }
  return ConfigVarError::StorageFailed;
}

std::optional<std::string> link_var_value(const LinkSettings& link, std::string_view name) {
  if (name == "hub_syncban") return std::string(format_yes_no(link.sync_bans));
  if (name == "hub_syncreg") return std::string(format_yes_no(link.sync_registered));
  if (name == "hub_syncblock") return std::string(format_yes_no(link.sync_blocks));
  if (name == "max_servers_enabled") return std::string(format_yes_no(link.max_direct_links.has_value()));
  if (name == "max_servers") return std::to_string(link.max_direct_links.value_or(0));
  if (name == "network_hub") return std::string(format_yes_no(link.hub_mode));
  return std::nullopt;
}

ConfigVarResult<std::optional<std::string>> query_link_var(const LegacyConfigContext& context, std::string_view name) {
  if (!context.link_settings || !context.link_settings->load) return std::optional<std::string>{};
  auto link = context.link_settings->load();
  if (!link) return refuse(ConfigVarError::StorageFailed);
  return link_var_value(*link, name);
}

ConfigVarResult<void> change_link_var(const LegacyConfigContext& context, std::string_view name,
                                      std::string_view value) {
  if (!context.link_settings || !context.link_settings->update) return refuse(ConfigVarError::StorageFailed);
  std::optional<bool> flag;
  std::optional<std::uint64_t> number;
  if (name == "max_servers") {
    number = parse_legacy_number(value);
    if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return refuse();
  } else {
    flag = parse_legacy_boolean(value);
    if (!flag) return refuse();
  }
  auto change = [&](LinkSettings& link) {
    if (name == "hub_syncban") {
      link.sync_bans = *flag;
    } else if (name == "hub_syncreg") {
      link.sync_registered = *flag;
    } else if (name == "hub_syncblock") {
      link.sync_blocks = *flag;
    } else if (name == "max_servers_enabled") {
      if (!*flag) {
        link.max_direct_links.reset();
      } else if (!link.max_direct_links) {
        link.max_direct_links = 1;
      }
    } else if (*number == 0) {
      link.max_direct_links.reset();
    } else {
      link.max_direct_links = static_cast<std::uint32_t>(*number);
    }
  };
  if (!context.link_settings->update(change)) return refuse(ConfigVarError::StorageFailed);
  return {};
}

ConfigVarResult<std::optional<std::string>> query_autostart(const LegacyConfigContext& context) {
  if (!context.autostart || !context.autostart->read) return refuse(ConfigVarError::StorageFailed);
  auto registration = context.autostart->read();
  if (!registration) return refuse(ConfigVarError::StorageFailed);
  return std::optional(std::string(format_yes_no(registration->has_value())));
}

ConfigVarResult<void> change_autostart(const LegacyConfigContext& context, std::string_view value) {
  auto flag = parse_legacy_boolean(value);
  if (!flag) return refuse();
  if (!context.autostart) return refuse(ConfigVarError::StorageFailed);
  const auto& autostart = *context.autostart;
  if (*flag) {
    if (!autostart.executable_path || !autostart.register_executable) return refuse(ConfigVarError::StorageFailed);
    auto path = autostart.executable_path();
    if (!path) return refuse(ConfigVarError::StorageFailed);
    if (!autostart.register_executable(*path)) return refuse(ConfigVarError::StorageFailed);
  } else {
    if (!autostart.unregister || !autostart.unregister()) return refuse(ConfigVarError::StorageFailed);
  }
  return {};
}

}  // namespace

std::vector<std::string> split_config_command_words(std::string text) {
  if (auto equals = text.find('='); equals != std::string::npos) text[equals] = ' ';
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string lower_config_var_name(std::string name) {
  for (auto& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

bool is_legacy_config_var(std::string_view name) {
  return is_snapshot_var(name) || is_link_var(name) || name == kAllowCreateChannels || name == kAutoStartup;
}

std::optional<bool> parse_legacy_boolean(std::string_view value) {
  std::string_view text = support::trim_white_space(value);
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "1" || lower == "on" || lower == "true") return true;
  if (lower == "0" || lower == "off" || lower == "false") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_legacy_number(std::string_view value) {
  std::string_view text = support::trim_white_space(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

std::string_view format_yes_no(bool value) { return value ? "yes" : "no"; }

std::optional<std::string> get_legacy_config_var(const OpenNapSettings& s, std::string_view name) {
  auto yes_no = [](bool v) { return std::optional(std::string(format_yes_no(v))); };
  if (name == "max_clones") return std::to_string(s.max_connections_per_ip);
  if (name == "max_users_per_minute") return std::to_string(s.max_new_logins_per_minute);
  if (name == "registered_only") return yes_no(!s.allow_unregistered);
  if (name == "max_share") return count_text(s.share_per_user_cap);
  if (name == "max_share_total") return count_text(s.share_server_total_cap);
  if (name == "allow_register") return yes_no(s.allow_register);
  if (name == "share_error_inform") return yes_no(true);
  if (name == "prevent_shouting") return yes_no(s.prevent_shouting);
  if (name == "min_share") return count_text(s.min_share_ban_files);
  if (name == "min_share_size") return count_text(s.min_share_ban_bytes, kMebibyte);
  if (name == "min_share_delay") return std::to_string(s.min_share_grace_secs / 60);
  if (name == "allow_share") return yes_no(!s.share_search_paused);
  if (name == "stats_delay") return std::to_string(s.stats_push_secs);
  if (name == "drop_search_results") return yes_no(s.drop_search_results);
  if (name == "drop_search_requests") return yes_no(s.drop_search_requests);
  if (name == "drop_browse_results") return yes_no(s.drop_browse_results);
  if (name == "drop_browse_requests") return yes_no(s.drop_browse_requests);
  return std::nullopt;
}

ConfigVarResult<OpenNapSettings> apply_legacy_config_var(OpenNapSettings s, std::string_view name,
                                                         std::string_view value) {
  auto number_up_to = [&](std::uint64_t limit) -> std::optional<std::uint64_t> {
    auto number = parse_legacy_number(value);
    if (!number || *number > limit) return std::nullopt;
    return number;
  };
  auto cap = [](std::uint64_t n) { return n == 0 ? std::optional<std::uint64_t>() : std::optional(n); };
  if (name == "max_clones") {
    auto n = number_up_to(256);
    if (!n) return refuse();
    s.max_connections_per_ip = static_cast<std::uint16_t>(*n);
  } else if (name == "max_users_per_minute") {
    auto n = number_up_to(65535);
    if (!n) return refuse();
    s.max_new_logins_per_minute = static_cast<std::uint16_t>(*n);
  } else if (name == "max_share" || name == "max_share_total") {
    auto n = parse_legacy_number(value);
    if (!n) return refuse();
    (name == "max_share" ? s.share_per_user_cap : s.share_server_total_cap) = cap(*n);
    if (s.share_per_user_cap == std::optional<std::uint64_t>(0) ||
        s.share_server_total_cap == std::optional<std::uint64_t>(0)) {
      return refuse();
    }
  } else if (name == "min_share") {
    auto n = parse_legacy_number(value);
    if (!n) return refuse();
    s.min_share_ban_files = cap(*n);
  } else if (name == "min_share_size") {
    auto n = number_up_to(kMaxShareSizeMebibytes);
    if (!n) return refuse();
    s.min_share_ban_bytes = cap(*n * kMebibyte);
  } else if (name == "min_share_delay") {
    auto n = parse_legacy_number(value);
    if (!n || *n > std::numeric_limits<std::uint64_t>::max() / 60) return refuse();
    s.min_share_grace_secs = *n * 60;
  } else if (name == "stats_delay") {
    auto n = parse_legacy_number(value);
    if (!n || *n < 15 || *n > 300) return refuse();
    s.stats_push_secs = *n;
  } else if (name == "registered_only") {
    auto flag = parse_legacy_boolean(value);
    if (!flag) return refuse();
    const std::uint64_t level = s.unregistered_level;
    const bool password = s.common_password.has_value();
    auto applied = apply_login_settings(std::move(s), !*flag, level, password, std::nullopt);
    if (!applied) return refuse();
    return std::move(*applied);
  } else {
    bool* field = nullptr;
    bool inverse = false;
    if (name == "allow_register") field = &s.allow_register;
    if (name == "prevent_shouting") field = &s.prevent_shouting;
    if (name == "drop_search_results") field = &s.drop_search_results;
    if (name == "drop_search_requests") field = &s.drop_search_requests;
    if (name == "drop_browse_results") field = &s.drop_browse_results;
    if (name == "drop_browse_requests") field = &s.drop_browse_requests;
    if (name == "allow_share") {
      field = &s.share_search_paused;
      inverse = true;
    }
    if (field == nullptr) return refuse();
    auto flag = parse_legacy_boolean(value);
    if (!flag) return refuse();
    *field = inverse ? !*flag : *flag;
  }
  return s;
}

ConfigVarResult<void> set_legacy_config_var(const LegacyConfigContext& context, std::string_view name,
                                            std::string_view value, std::string_view updater) {
  if (!is_legacy_config_var(name)) return refuse();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto loaded = load_settings_snapshot(context.database);
    if (!loaded) return refuse(ConfigVarError::StorageFailed);
    auto applied = apply_legacy_config_var(clone_settings_snapshot(loaded->settings), name, value);
    if (!applied) return std::unexpected(applied.error());
    auto saved = context.control != nullptr
                     ? save_settings_snapshot(*context.control, context.database, loaded->revision, *applied, updater)
                     : write_settings_snapshot(context.database, loaded->revision, *applied, updater);
    if (saved) return {};
    if (saved.error().is(OpenNapSettingsErrorKind::RevisionConflict)) continue;
    return refuse(legacy_set_failure_class(saved.error()));
  }
  return refuse(ConfigVarError::Conflict);
}

ConfigVarResult<std::optional<std::string>> get_allow_create_channels(const ChannelPolicyAccess& access,
                                                                      std::string_view name) {
  if (name != kAllowCreateChannels) return std::optional<std::string>{};
  if (!access.load) return refuse(ConfigVarError::StorageFailed);
  auto policy = access.load();
  if (!policy) return refuse(map_channel_failure(policy.error()));
  return std::optional(std::string(format_yes_no(policy->values.allow_dynamic_create)));
}

ConfigVarResult<void> set_allow_create_channels(const ChannelPolicyAccess& access, std::string_view name,
                                                std::string_view value) {
  if (name != kAllowCreateChannels) return refuse();
  auto flag = parse_legacy_boolean(value);
  if (!flag) return refuse();
  if (!access.load || !access.update) return refuse(ConfigVarError::StorageFailed);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto policy = access.load();
    if (!policy) return refuse(map_channel_failure(policy.error()));
    auto values = policy->values;
    values.allow_dynamic_create = *flag;
    auto stored = access.update(policy->revision, values);
    if (!stored) {
      if (stored.error() == ChannelPolicyFailure::RevisionConflict) continue;
      return refuse(map_channel_failure(stored.error()));
    }
    if (!access.adopt || !access.adopt(*stored)) return refuse();
    return {};
  }
  return refuse(ConfigVarError::Conflict);
}

std::vector<std::pair<std::string, std::string>> list_legacy_config_vars_now(const LegacyConfigContext& context) {
  std::vector<std::pair<std::string, std::string>> out;
  if (auto loaded = load_settings_snapshot(context.database)) {
    for (auto name : kSnapshotConfigVars) {
      if (auto value = get_legacy_config_var(loaded->settings, name)) out.emplace_back(name, std::move(*value));
    }
  }
  if (auto value = get_allow_create_channels(context.channel_policy, kAllowCreateChannels); value && *value) {
    out.emplace_back(kAllowCreateChannels, std::move(**value));
  }
  if (context.link_settings) {
    for (auto name : kLinkConfigVars) {
      if (name == "network_hub") continue;
      if (auto value = query_link_var(context, name); value && *value) out.emplace_back(name, std::move(**value));
    }
  }
  if (auto value = query_autostart(context); value && *value) out.emplace_back(kAutoStartup, std::move(**value));
  return out;
}

ConfigVarResult<std::optional<std::string>> query_legacy_config_var_now(const LegacyConfigContext& context,
                                                                        std::string_view name) {
  if (is_snapshot_var(name)) {
    auto loaded = load_settings_snapshot(context.database);
    if (!loaded) return refuse(legacy_set_failure_class(loaded.error()));
    return get_legacy_config_var(loaded->settings, name);
  }
  if (name == kAllowCreateChannels) return get_allow_create_channels(context.channel_policy, name);
  if (is_link_var(name)) return query_link_var(context, name);
  if (name == kAutoStartup) return query_autostart(context);
  return std::optional<std::string>{};
}

ConfigVarResult<void> change_legacy_config_var_now(const LegacyConfigContext& context, std::string_view name,
                                                   std::string_view value, std::string_view updater) {
  if (name == "share_error_inform" || name == "network_hub") return refuse();
  if (is_snapshot_var(name)) return set_legacy_config_var(context, name, value, updater);
  if (name == kAllowCreateChannels) return set_allow_create_channels(context.channel_policy, name, value);
  if (is_link_var(name)) return change_link_var(context, name, value);
  if (name == kAutoStartup) return change_autostart(context, value);
  return refuse();
}

}  // namespace brellix::settings
