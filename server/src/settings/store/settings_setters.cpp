#include "settings/store/settings_setters.h"

#include <algorithm>
#include <set>

#include "encoding/cp932.h"
#include "persistence/account_name_rule.h"
#include "settings/runtime_document_migrations.h"
#include "settings/store/neighbour_services.h"
#include "settings/store/role_labels.h"
#include "settings/store/text_checks.h"
#include "support/password_hash.h"
#include "support/unicode.h"

namespace brellix::settings {

const std::array<std::string_view, 49> kReservedInviteWords{
    "raw",     "admin",    "a",        "server",     "s",        "kw",       "opsay",   "o",
    "opme",    "opemote",  "me",       "emote",      "say",      "wallop",   "listfriends", "lf",
    "announce", "usermode", "um",      "showserver", "ss",       "banlist",  "ban",     "banip",
    "unban",   "banclear", "op",       "deop",       "oplist",   "voice",    "unvoice", "kick",
    "mode",    "whois",    "w",        "topic",      "drop",     "remove",   "clear",   "part",
    "msg",     "limit",    "level",    "invite",     "motd",     "console",  "ghost",   "version",
    "help"};

namespace {

auto invalid() { return settings_failure(OpenNapSettingsErrorKind::InvalidSettings); }

std::string trimmed(std::string_view text) { return std::string(support::trim_white_space(text)); }

bool has_white_space(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto cp = support::next_code_point(text, offset);
    if (!cp) return true;
    if (support::is_white_space(*cp)) return true;
  }
  return false;
}

bool is_language_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

SettingsResult<OpenNapSettings> apply_listener_settings(OpenNapSettings settings,
                                                        std::vector<SocketEndpoint> endpoints,
                                                        std::uint64_t max_sessions, LoginTimeout login_timeout) {
  if (max_sessions == 0 || max_sessions > 65535 || login_timeout.is_zero()) return invalid();
  settings.endpoints = std::move(endpoints);
  settings.max_sessions = max_sessions;
  settings.login_timeout = login_timeout;
  return settings;
}

SettingsResult<OpenNapSettings> apply_login_settings(OpenNapSettings settings, bool allow_unregistered,
                                                     std::uint64_t unregistered_level, bool password_required,
                                                     std::optional<std::string> new_common_password) {
  if (unregistered_level > 1) return invalid();
  if (new_common_password && !new_common_password->empty()) {
    auto hash = hash_common_password(*new_common_password);
    if (!hash) return std::unexpected(hash.error());
    settings.retained_common_password_hash = std::move(*hash);
  } else if (!new_common_password && settings.common_password) {
    settings.retained_common_password_hash = settings.common_password;
  }
  if (password_required) {
    if (!settings.retained_common_password_hash) return invalid();
    settings.common_password = settings.retained_common_password_hash;
  } else {
    settings.common_password.reset();
  }
  settings.allow_unregistered = allow_unregistered;
  settings.unregistered_level = unregistered_level;
  return settings;
}

SettingsResult<OpenNapSettings> apply_consent_settings(OpenNapSettings settings, ConsentSettings consent) {
  consent.accept_phrase = trimmed(consent.accept_phrase);
  if (character_count(consent.accept_phrase) > 64 || has_control_character(consent.accept_phrase)) {
    return invalid();
  }
  if (consent.enabled && (consent.accept_phrase.empty() || support::trim_white_space(consent.body).empty())) {
    return invalid();
  }
  if (consent.mistype_ban_enabled && (consent.mistype_ban_attempts == 0 || consent.mistype_ban_hours == 0)) {
    return invalid();
  }
  if (consent.retention_days == 0) return invalid();
  settings.consent = std::move(consent);
  return settings;
}

SettingsResult<OpenNapSettings> apply_force_enter_rules(OpenNapSettings settings, ForceEnterSettings force_enter) {
  std::set<std::string> names;
  for (const auto& rule : force_enter.rules) {
    if (rule.channel_name.empty() || !names.insert(rule.channel_name).second) return invalid();
    if (rule.levels.empty()) return invalid();
    std::set<ForceEnterLevel> levels(rule.levels.begin(), rule.levels.end());
    if (levels.size() != rule.levels.size()) return invalid();
  }
  settings.force_enter = std::move(force_enter);
  return settings;
}

SettingsResult<OpenNapSettings> apply_announcement_settings(OpenNapSettings settings, bool enabled,
                                                            std::uint16_t interval_days,
                                                            std::uint32_t max_deliveries, std::string sender,
                                                            std::string body) {
  if (interval_days == 0 || max_deliveries == 0) return invalid();
  if (!persistence::account_name_is_valid(sender, settings.allow_two_byte_username)) return invalid();
  settings.announcement_enabled = enabled;
  settings.announcement_interval_days = interval_days;
  settings.announcement_max_deliveries = max_deliveries;
  settings.announcement_sender = std::move(sender);
  settings.announcement_body = std::move(body);
  return settings;
}

SettingsResult<OpenNapSettings> apply_login_notice_settings(OpenNapSettings settings, bool enabled,
                                                            std::string sender, std::string body) {
  if (!persistence::account_name_is_valid(sender, settings.allow_two_byte_username)) return invalid();
  settings.login_notice_enabled = enabled;
  settings.login_message_sender = std::move(sender);
  settings.login_notice_body = std::move(body);
  return settings;
}

SettingsResult<OpenNapSettings> apply_update_check_settings(OpenNapSettings settings, bool enabled,
                                                            std::string_view endpoint) {
  std::string value = trimmed(endpoint);
  if (value.empty()) value = default_update_check_endpoint();
  if (!value.starts_with("https://")) return invalid();
  settings.update_check_enabled = enabled;
  settings.update_check_endpoint = std::move(value);
  return settings;
}

SettingsResult<OpenNapSettings> set_display_name(OpenNapSettings settings, std::string_view name) {
  std::string value = trimmed(name);
  std::replace(value.begin(), value.end(), ' ', '_');
  if (!value.empty()) {
    if (check_server_name(value, settings.max_payload) != ServerNameCheck::Accepted) return invalid();
    if (character_count(value) > 253) return invalid();
  }
  settings.display_name = std::move(value);
  return settings;
}

SettingsResult<OpenNapSettings> set_invite_alias(OpenNapSettings settings, std::string_view alias) {
  std::string value = trimmed(alias);
  if (!value.empty()) {
    if (character_count(value) > 32 || has_white_space(value)) return invalid();
    if (value.front() == '>' || value.front() == '~') return invalid();
    const auto folded = username_key(value);
    if (folded == "point") return invalid();
    if (std::find(kReservedInviteWords.begin(), kReservedInviteWords.end(), folded) != kReservedInviteWords.end()) {
      return invalid();
    }
  }
  settings.invite_alias = std::move(value);
  return settings;
}

OpenNapSettings set_protocol_language_name(OpenNapSettings settings, std::string_view name) {
  std::string value = trimmed(name);
  settings.protocol_language_name = is_language_name(value) ? std::move(value) : std::string();
  return settings;
}

OpenNapSettings set_keyword_autojoin(OpenNapSettings settings, bool enabled, std::string prefix) {
  settings.keyword_file_autojoin_enabled = enabled;
  settings.keyword_file_autojoin_prefix = std::move(prefix);
  return settings;
}

OpenNapSettings set_motd(OpenNapSettings settings, std::string motd) {
  settings.motd = std::move(motd);
  return settings;
}

SettingsResult<OpenNapSettings> set_chat_flood_settings(OpenNapSettings settings, bool enabled,
                                                        std::uint32_t window_seconds, std::uint32_t same_message_count,
                                                        std::uint32_t total_message_count, std::uint32_t mute_minutes) {
  if (window_seconds == 0 || same_message_count == 0 || total_message_count == 0 || mute_minutes == 0) {
    return invalid();
  }
  settings.chat_flood_enabled = enabled;
  settings.chat_flood_window_seconds = window_seconds;
  settings.chat_flood_same_message_count = same_message_count;
  settings.chat_flood_total_message_count = total_message_count;
  settings.chat_flood_mute_minutes = mute_minutes;
  return settings;
}

SettingsResult<OpenNapSettings> apply_client_block_rules(OpenNapSettings settings,
                                                         std::vector<ClientBlockRule> rules) {
  for (const auto& rule : rules) {
    if (rule.pattern.empty()) return invalid();
  }
  settings.client_block_rules = std::move(rules);
  return settings;
}

SettingsResult<OpenNapSettings> apply_role_display_names(OpenNapSettings settings, RoleLabelSet labels) {
  std::set<std::string> keys;
  for (const auto& label : labels) {
    if (label.empty() || has_control_character(label)) return invalid();
    if (!keys.insert(username_key(label)).second) return invalid();
  }
  settings.role_display_names = std::move(labels);
  return settings;
}

ServerNameCheck check_server_name(std::string_view name, std::uint64_t frame_limit) {
  if (name.empty()) return ServerNameCheck::Empty;
  if (has_control_character(name)) return ServerNameCheck::ControlCharacter;
  if (name.find('"') != std::string_view::npos) return ServerNameCheck::DoubleQuote;
  if (!encoding::encode_cp932(name)) return ServerNameCheck::NotCp932;
  if (!server_identity_frames_fit(name, frame_limit)) return ServerNameCheck::FrameTooLarge;
  return ServerNameCheck::Accepted;
}

SettingsResult<OpenNapSettings> apply_checked_settings_text(OpenNapSettings settings, std::string_view text) {
  std::string name = trimmed(text);
  if (check_server_name(name, settings.max_payload) != ServerNameCheck::Accepted) return invalid();
  settings.server_fqdn = std::move(name);
  return settings;
}

SettingsResult<std::string> hash_common_password(std::string_view password) {
  if (password.size() > 1024) return invalid();
  for (unsigned char c : password) {
    if (c < 32 || c == 127) return invalid();
  }
  auto hash = support::hash_password(password);
  if (!hash) return invalid();
  return check_common_password_hash_text(std::move(*hash));
}

SettingsResult<std::string> check_common_password_hash_text(std::string hash) {
  if (!check_common_password_hash(hash)) return invalid();
  return hash;
}

}  // namespace brellix::settings
