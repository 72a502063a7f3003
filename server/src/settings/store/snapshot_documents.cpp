#include "settings/store/snapshot_documents.h"

#include <algorithm>
#include <limits>
#include <set>

#include "observability/event_line.h"
#include "settings/listener_documents.h"
#include "settings/runtime_document.h"
#include "settings/runtime_document_migrations.h"
#include "settings/store/role_labels.h"
#include "settings/store/settings_setters.h"
#include "support/unicode.h"
#include "texts/protocol_text.h"

namespace brellix::settings {

namespace {

auto stored_invalid() { return settings_failure(OpenNapSettingsErrorKind::InvalidStoredSettings); }

// Whether the conversion may go on with a built-in value in place of a
// stored one; when it may, the value's event line is written.
bool replaced(StoredFallback fallback, std::string_view line) {
  if (fallback == StoredFallback::Refuse) return false;
  observability::write_event_line(line);
  return true;
}

}  // namespace

bool is_refused_local2global_address(const Ipv4Address& address) {
  const auto& o = address.octets;
  if (o[0] == 10 || o[0] == 127) return true;
  if (o[0] == 172 && (o[1] & 0xF0) == 16) return true;
  if (o[0] == 192 && o[1] == 168) return true;
  if (o[0] == 169 && o[1] == 254) return true;
  return o == std::array<std::uint8_t, 4>{0, 0, 0, 0};
}

std::string identity_document_text(const ServerId& id) {
  return write_identity_document(IdentityDocument{format_server_id(id)});
}

SettingsResult<SettingsDocumentTexts> serialise_settings_documents(const OpenNapSettings& s) {
  ListenerDocument listeners;
  for (const auto& endpoint : s.endpoints) {
    listeners.endpoints.push_back(EndpointDocument{format_ip_address(endpoint.address), endpoint.port});
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (s.login_timeout.seconds > kMax / 1000) return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  const std::uint64_t whole = s.login_timeout.seconds * 1000;
  const std::uint64_t rest = s.login_timeout.nanoseconds / 1000000;
  if (whole > kMax - rest) return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);

  RuntimeDocument d;
  d.server_fqdn = s.server_fqdn;
  d.max_sessions = s.max_sessions;
  d.max_payload = s.max_payload;
  d.login_timeout_millis = whole + rest;
  d.max_connections_per_ip = s.max_connections_per_ip;
  d.max_new_logins_per_minute = s.max_new_logins_per_minute;
  d.reconnect_cooldown_enabled = s.reconnect_cooldown_enabled;
  d.console_username = s.console_username;
  d.console_speed = s.console_speed;
  d.protocol_locale = s.protocol_locale;
  d.allow_unregistered = s.allow_unregistered;
  if (s.common_password) {
    d.common_password = CommonEntrancePasswordDocument{CommonPasswordMode::Required, *s.common_password};
  }
  d.retained_common_password_hash = s.retained_common_password_hash;
  d.unregistered_level = static_cast<std::int64_t>(s.unregistered_level);
  d.login_notice_enabled = s.login_notice_enabled;
  d.login_message_sender = s.login_message_sender;
  d.login_notice_body = s.login_notice_body;
  d.motd = s.motd;
  d.max_ignore_list_entries = s.max_ignore_list_entries;
  d.max_hotlist_entries = s.max_hotlist_entries;
  d.show_operators = s.show_operators;
  d.old_op_say = s.old_op_say;
  d.invite_alias = s.invite_alias;
  d.search_default_results = s.search_default_results;
  d.search_owner_result_cap = s.search_owner_result_cap;
  d.remote_search_enabled = s.remote_search_enabled;
  d.remote_search_max_results = s.remote_search_max_results;
  d.combined_query_rate_limit = s.combined_query_rate_limit;
  d.browse_max_results = s.browse_max_results;
  d.remote_browse_max_results = s.remote_browse_max_results;
  d.client_block_rules = s.client_block_rules;
  d.retention_days = s.retention_days;
  d.update_check_enabled = s.update_check_enabled;
  d.update_check_endpoint = s.update_check_endpoint;
  d.chat_timestamp = s.chat_timestamp;
  d.channel_log_enabled = s.channel_log_enabled;
  d.channel_log_retention_days = s.channel_log_retention_days;
  d.private_message_byte_limit = s.private_message_byte_limit;
  d.default_ban_timeout_secs = s.default_ban_timeout_secs;
  d.enable_msgserv = s.enable_msgserv;
  d.password_minimum_length_enabled = s.password_minimum_length_enabled;
  d.password_minimum_length = s.password_minimum_length;
  d.user_id_blacklist_enabled = s.user_id_blacklist_enabled;
  d.filename_blocklist_enabled = s.filename_blocklist_enabled;
  d.extended_report_enabled = s.extended_report_enabled;
  d.extended_report_port = s.extended_report_port;
  d.extended_report_hide_small_or_hub = s.extended_report_hide_small_or_hub;
  d.extended_report_true_stats = s.extended_report_true_stats;
  d.display_name = s.display_name;
  d.startup_browser_enabled = s.startup_browser_enabled;
  d.upnp_enabled = s.upnp_enabled;
  d.protocol_language_name = s.protocol_language_name;
  d.listall_for_users = s.listall_for_users;
  d.transfer_request_limit_enabled = s.transfer_request_limit_enabled;
  d.transfer_request_window_minutes = s.transfer_request_window_minutes;
  d.transfer_request_count = s.transfer_request_count;
  d.transfer_request_block_duration = s.transfer_request_block_duration;
  d.transfer_request_block_unit = s.transfer_request_block_unit;
  d.transfer_request_block_method = s.transfer_request_block_method;
  d.transfer_request_ban_minutes = s.transfer_request_ban_minutes;
  d.share_per_user_cap = s.share_per_user_cap;
  d.share_server_total_cap = s.share_server_total_cap;
  d.share_search_paused = s.share_search_paused;
  d.channel_rtf_enabled = s.channel_rtf_enabled;
  d.prepend_channel_hash = s.prepend_channel_hash;
  d.keyword_file_autojoin_enabled = s.keyword_file_autojoin_enabled;
  d.keyword_file_autojoin_prefix = s.keyword_file_autojoin_prefix;
  d.force_enter = s.force_enter;
  d.consent = consent_document_of(s.consent);
  d.local2global_moderator_only = s.local2global_moderator_only;
  d.local2global_external_address = s.local2global_external_address;
  d.leech_history_persistence = s.leech_history_persistence;
  d.announcement_enabled = s.announcement_enabled;
  d.announcement_interval_days = s.announcement_interval_days;
  d.announcement_max_deliveries = s.announcement_max_deliveries;
  d.announcement_sender = s.announcement_sender;
  d.announcement_body = s.announcement_body;
  d.announcement_revision = s.announcement_revision;
  d.role_display_names = clone_role_labels(s.role_display_names);
  d.role_reserved_keys = role_reserved_keys(s.role_display_names);
  d.chat_flood_enabled = s.chat_flood_enabled;
  d.chat_flood_window_seconds = s.chat_flood_window_seconds;
  d.chat_flood_same_message_count = s.chat_flood_same_message_count;
  d.chat_flood_total_message_count = s.chat_flood_total_message_count;
  d.chat_flood_mute_minutes = s.chat_flood_mute_minutes;
  d.allow_register = s.allow_register;
  d.prevent_shouting = s.prevent_shouting;
  d.allow_two_byte_username = s.allow_two_byte_username;
  d.remote_admin_ok = s.remote_admin_ok;
  d.remote_admin_password_hash = s.remote_admin_password_hash;
  d.block_transfer_port = s.block_transfer_port;
  d.blocked_transfer_ports = s.blocked_transfer_ports;
  d.enable_trap_port = s.enable_trap_port;
  d.trap_ports = s.trap_ports;
  d.min_share_ban_files = s.min_share_ban_files;
  d.min_share_ban_bytes = s.min_share_ban_bytes;
  d.min_share_leech_files = s.min_share_leech_files;
  d.min_share_leech_bytes = s.min_share_leech_bytes;
  d.min_share_grace_secs = s.min_share_grace_secs;
  d.min_share_ban_combination = s.min_share_ban_combination;
  d.min_share_leech_combination = s.min_share_leech_combination;
  d.allow_share = !s.share_search_paused;
  d.block_allow_share = s.block_allow_share;
  d.block_allow_share_admins = s.block_allow_share_admins;
  d.stats_push_secs = s.stats_push_secs;
  d.tcp_keepalive = s.tcp_keepalive;
  d.client_payload_limits = s.client_payload_limits;
  d.server_liveness_probe = s.server_liveness_probe;
  d.qeb_hash_proof = s.qeb_hash_proof;
  d.qeb_compression = s.qeb_compression;
  d.drop_search_results = s.drop_search_results;
  d.drop_search_requests = s.drop_search_requests;
  d.drop_browse_results = s.drop_browse_results;
  d.drop_browse_requests = s.drop_browse_requests;
  return SettingsDocumentTexts{write_listener_document(listeners), write_runtime_document(d)};
}

namespace {

// The stored listener endpoints: each a valid address with a port, none twice.
std::optional<std::vector<SocketEndpoint>> stored_endpoints(const ListenerDocument& listeners) {
  std::vector<SocketEndpoint> endpoints;
  for (const auto& endpoint : listeners.endpoints) {
    auto address = parse_ip_address(endpoint.address);
    if (!address || endpoint.port == 0) return std::nullopt;
    SocketEndpoint parsed{*address, endpoint.port};
    if (std::find(endpoints.begin(), endpoints.end(), parsed) != endpoints.end()) return std::nullopt;
    endpoints.push_back(parsed);
  }
  if (endpoints.empty()) return std::nullopt;
  return endpoints;
}

// The snapshot built from the listener and login values, with the values
// folded before construction.
std::optional<OpenNapSettings> construct_snapshot(const RuntimeDocument& d, std::vector<SocketEndpoint> endpoints) {
  // Values folded before construction.
  std::optional<std::string> common_password;
  if (d.common_password.mode == CommonPasswordMode::Required) {
    if (!check_common_password_hash(d.common_password.password_hash)) return std::nullopt;
    common_password = d.common_password.password_hash;
  }
  if (d.unregistered_level < 0 || d.unregistered_level > 5) return std::nullopt;

  // Construction.
  auto built = new_settings_snapshot(std::move(endpoints), d.max_sessions, d.max_payload,
                                     d.login_timeout_millis / 1000,
                                     static_cast<std::uint32_t>((d.login_timeout_millis % 1000) * 1000000),
                                     d.server_fqdn, d.protocol_locale, d.allow_unregistered,
                                     std::move(common_password), static_cast<std::uint64_t>(d.unregistered_level));
  if (!built) return std::nullopt;
  return std::move(*built);
}

// Each family below applies its stored values in order; false: the stored
// settings are invalid. The logins, the console and the notice.
bool apply_login_families(const RuntimeDocument& d, OpenNapSettings& s) {
  // A per-second limit is folded into the per-minute one.
  std::uint16_t per_minute = d.max_new_logins_per_minute;
  if (d.max_new_logins_per_second) {
    const std::uint64_t product = std::uint64_t{*d.max_new_logins_per_second} * 60;
    per_minute = static_cast<std::uint16_t>(std::min<std::uint64_t>(product, 65535));
  }
  if (d.retained_common_password_hash) {
    if (!check_common_password_hash(*d.retained_common_password_hash)) return false;
    s.retained_common_password_hash = d.retained_common_password_hash;
  }
  if (d.max_connections_per_ip > 256) return false;
  s.max_connections_per_ip = d.max_connections_per_ip;
  s.reconnect_cooldown_enabled = d.reconnect_cooldown_enabled;
  s.allow_two_byte_username = d.allow_two_byte_username;
  s.max_new_logins_per_minute = per_minute;

  auto with_console = set_console_username(std::move(s), d.console_username);
  if (!with_console) return false;
  s = std::move(*with_console);
  if (d.console_speed > 10) return false;
  s.console_speed = d.console_speed;

  auto with_notice = apply_login_notice_settings(std::move(s), d.login_notice_enabled, d.login_message_sender,
                                                 d.login_notice_body);
  if (!with_notice) return false;
  s = set_motd(std::move(*with_notice), d.motd);
  if (d.max_ignore_list_entries > 256 || d.max_hotlist_entries > 256) return false;
  s.max_ignore_list_entries = d.max_ignore_list_entries;
  s.max_hotlist_entries = d.max_hotlist_entries;
  return true;
}

// Operators, the invite alias, search, client rules, retention, the update
// check and the channel log.
bool apply_command_families(const RuntimeDocument& d, OpenNapSettings& s) {
  s.show_operators = d.show_operators;
  s.old_op_say = d.old_op_say;
  std::string alias;
  if (d.invite_alias) {
    alias = *d.invite_alias;
  } else if (d.invite_aliases) {
    alias = d.invite_aliases->empty() ? std::string() : d.invite_aliases->front();
  } else if (d.force_invite_command) {
    alias = *d.force_invite_command;
  } else {
    alias = first_word(texts::lookup_protocol_text(texts::Key::INVITE_ALIAS, s.protocol_locale));
  }
  auto with_alias = set_invite_alias(std::move(s), alias);
  if (!with_alias) return false;
  s = std::move(*with_alias);

  if (d.search_default_results == 0 || d.search_owner_result_cap == std::optional<std::uint32_t>(0) ||
      d.remote_search_max_results == 0) {
    return false;
  }
  if (d.combined_query_rate_limit && (*d.combined_query_rate_limit == 0 || *d.combined_query_rate_limit > 20)) {
    return false;
  }
  if (d.browse_max_results == std::optional<std::uint32_t>(0) ||
      d.remote_browse_max_results == std::optional<std::uint32_t>(0)) {
    return false;
  }
  s.search_default_results = d.search_default_results;
  s.search_owner_result_cap = d.search_owner_result_cap;
  s.remote_search_max_results = d.remote_search_max_results;
  s.combined_query_rate_limit = d.combined_query_rate_limit;
  s.browse_max_results = d.browse_max_results;
  s.remote_browse_max_results = d.remote_browse_max_results;
  s.remote_search_enabled = d.remote_search_enabled;

  auto with_rules = apply_client_block_rules(std::move(s), d.client_block_rules);
  if (!with_rules) return false;
  s = std::move(*with_rules);
  if (d.retention_days == 0) return false;
  s.retention_days = d.retention_days;
  auto with_update = apply_update_check_settings(std::move(s), d.update_check_enabled, d.update_check_endpoint);
  if (!with_update) return false;
  s = std::move(*with_update);

  s.chat_timestamp = d.chat_timestamp;
  s.channel_log_enabled = d.channel_log_enabled;
  if (d.channel_log_retention_days == 0) return false;
  s.channel_log_retention_days = d.channel_log_retention_days;
  return true;
}

// The switches, the names, passwords, transfer requests, shares and channels.
bool apply_switch_families(const RuntimeDocument& d, OpenNapSettings& s, StoredFallback fallback) {
  s.enable_msgserv = d.enable_msgserv;
  s.user_id_blacklist_enabled = d.user_id_blacklist_enabled;
  s.filename_blocklist_enabled = d.filename_blocklist_enabled;
  s.extended_report_enabled = d.extended_report_enabled;
  s.extended_report_hide_small_or_hub = d.extended_report_hide_small_or_hub;
  s.extended_report_true_stats = d.extended_report_true_stats;
  s.startup_browser_enabled = d.startup_browser_enabled;
  s.upnp_enabled = d.upnp_enabled;
  s.listall_for_users = d.listall_for_users;
  {
    // A refused name is dropped without a line: the built-in one stays.
    auto copy = s;
    if (auto named = set_display_name(std::move(copy), d.display_name)) {
      s = std::move(*named);
    } else if (fallback == StoredFallback::Refuse) {
      return false;
    }
  }
  s = set_protocol_language_name(std::move(s), d.protocol_language_name);
  s.extended_report_port = d.extended_report_port == 0 ? 1228 : d.extended_report_port;
  if (d.password_minimum_length == 0 || d.private_message_byte_limit == 0) return false;
  s.password_minimum_length = d.password_minimum_length;
  s.password_minimum_length_enabled = d.password_minimum_length_enabled;
  s.private_message_byte_limit = d.private_message_byte_limit;

  if (d.transfer_request_window_minutes == 0 || d.transfer_request_count == 0 ||
      d.transfer_request_block_duration == 0) {
    return false;
  }
  s.transfer_request_window_minutes = d.transfer_request_window_minutes;
  s.transfer_request_count = d.transfer_request_count;
  s.transfer_request_block_duration = d.transfer_request_block_duration;
  s.transfer_request_ban_minutes = d.transfer_request_ban_minutes;
  s.transfer_request_block_unit = d.transfer_request_block_unit;
  s.transfer_request_block_method = d.transfer_request_block_method;
  s.transfer_request_limit_enabled = d.transfer_request_limit_enabled;

  if (d.share_per_user_cap == std::optional<std::uint64_t>(0) ||
      d.share_server_total_cap == std::optional<std::uint64_t>(0)) {
    return false;
  }
  s.share_per_user_cap = d.share_per_user_cap;
  s.share_server_total_cap = d.share_server_total_cap;
  s.share_search_paused = d.share_search_paused;

  s.channel_rtf_enabled = d.channel_rtf_enabled;
  s.prepend_channel_hash = d.prepend_channel_hash;
  s = set_keyword_autojoin(std::move(s), d.keyword_file_autojoin_enabled, d.keyword_file_autojoin_prefix);
  auto with_force = apply_force_enter_rules(std::move(s), d.force_enter);
  if (!with_force) return false;
  s = std::move(*with_force);
  s.leech_history_persistence = d.leech_history_persistence;
  return true;
}

// The families with logged fallbacks: local-to-global, consent, the
// announcement and the role labels.
bool apply_fallback_families(const RuntimeDocument& d, OpenNapSettings& s, StoredFallback fallback) {
  // Logged fallbacks.
  if (d.local2global_external_address && is_refused_local2global_address(*d.local2global_external_address)) {
    if (!replaced(fallback, "OPENNAP_LOCAL2GLOBAL_DEGRADED error_id=invalid-stored-settings")) return false;
    s.local2global_external_address.reset();
  } else {
    s.local2global_external_address = d.local2global_external_address;
  }
  s.local2global_moderator_only = d.local2global_moderator_only;

  ConsentSettings consent;
  consent.enabled = d.consent.enabled;
  consent.body = d.consent.body ? *d.consent.body : std::string(texts::lookup_protocol_text(texts::Key::CONSENT_DEFAULT_BODY, s.protocol_locale));
  if (d.consent.accept_phrase) {
    consent.accept_phrase = *d.consent.accept_phrase;
  } else if (d.consent.accept_phrases && !d.consent.accept_phrases->empty()) {
    consent.accept_phrase = d.consent.accept_phrases->front();
  } else {
    consent.accept_phrase =
        std::string(support::trim_white_space(texts::lookup_protocol_text(texts::Key::CONSENT_ACCEPT_PHRASE, s.protocol_locale)));
  }
  consent.chat_block = d.consent.chat_block;
  consent.transfer_block = d.consent.transfer_block;
  consent.mistype_ban_enabled = d.consent.mistype_ban_enabled;
  consent.mistype_ban_attempts = d.consent.mistype_ban_attempts;
  consent.mistype_ban_hours = d.consent.mistype_ban_hours;
  consent.retention_days = d.consent.retention_days;
  {
    auto copy = s;
    if (auto applied = apply_consent_settings(std::move(copy), std::move(consent))) {
      s = std::move(*applied);
    } else {
      if (!replaced(fallback, "OPENNAP_CONSENT_DEGRADED error_id=invalid-stored-settings")) return false;
      s.consent = consent_settings_for_locale(s.protocol_locale);
    }
  }
  {
    auto copy = s;
    if (auto applied = apply_announcement_settings(std::move(copy), d.announcement_enabled,
                                                   d.announcement_interval_days, d.announcement_max_deliveries,
                                                   d.announcement_sender, d.announcement_body)) {
      s = std::move(*applied);
    } else {
      if (!replaced(fallback, "OPENNAP_ANNOUNCEMENT_DEGRADED error_id=invalid-stored-settings")) return false;
      auto fallback = s;
      auto again = apply_announcement_settings(std::move(fallback), false, 6, 1, "Announcement", d.announcement_body);
      if (!again) return false;
      s = std::move(*again);
    }
  }
  s.announcement_revision = d.announcement_revision == 0 ? 1 : d.announcement_revision;
  {
    auto copy = s;
    if (auto applied = apply_role_display_names(std::move(copy), d.role_display_names)) {
      s = std::move(*applied);
    } else {
      if (!replaced(fallback, "OPENNAP_ROLE_LABELS_DEGRADED error_id=invalid-stored-settings")) return false;
      s.role_display_names = canonical_role_labels();
    }
  }
  return true;
}

// Chat flood, registration, remote administration, transfer ports and the
// minimum share.
bool apply_moderation_families(const RuntimeDocument& d, OpenNapSettings& s) {
  if (d.chat_flood_window_seconds == 0 || d.chat_flood_same_message_count == 0 ||
      d.chat_flood_total_message_count == 0 || d.chat_flood_mute_minutes == 0) {
    return false;
  }
  s.chat_flood_window_seconds = d.chat_flood_window_seconds;
  s.chat_flood_same_message_count = d.chat_flood_same_message_count;
  s.chat_flood_total_message_count = d.chat_flood_total_message_count;
  s.chat_flood_mute_minutes = d.chat_flood_mute_minutes;
  s.chat_flood_enabled = d.chat_flood_enabled;

  s.allow_register = d.allow_register;
  s.prevent_shouting = d.prevent_shouting;
  if (d.remote_admin_password_hash && !check_common_password_hash(*d.remote_admin_password_hash)) {
    return false;
  }
  s.remote_admin_password_hash = d.remote_admin_password_hash;
  s.remote_admin_ok = d.remote_admin_ok;

  s.block_transfer_port = d.block_transfer_port;
  s.blocked_transfer_ports = d.blocked_transfer_ports;
  s.enable_trap_port = d.enable_trap_port;
  s.trap_ports = d.trap_ports;
  s.min_share_ban_files = d.min_share_ban_files;
  s.min_share_ban_bytes = d.min_share_ban_bytes;
  s.min_share_leech_files = d.min_share_leech_files;
  s.min_share_leech_bytes = d.min_share_leech_bytes;
  s.min_share_grace_secs = d.min_share_grace_secs;
  s.min_share_ban_combination = d.min_share_ban_combination;
  s.min_share_leech_combination = d.min_share_leech_combination;
  s.block_allow_share = d.block_allow_share;
  s.block_allow_share_admins = d.block_allow_share_admins;
  if (!d.allow_share) s.share_search_paused = true;
  return true;
}

// Tuning values with logged fallbacks, then the drop switches.
bool apply_tuning(const RuntimeDocument& d, OpenNapSettings& s, StoredFallback fallback) {
  s.stats_push_secs = d.stats_push_secs;
  if (d.stats_push_secs < 15 || d.stats_push_secs > 300) {
    if (!replaced(fallback, "BRELLIX_SETTINGS_DEGRADED error_id=stats-push-out-of-range")) return false;
    s.stats_push_secs = 60;
  }
  s.tcp_keepalive = d.tcp_keepalive;
  auto keepalive_ok = [](std::uint64_t v) { return v >= 1 && v <= 32767; };
  if (!keepalive_ok(d.tcp_keepalive.time_secs) || !keepalive_ok(d.tcp_keepalive.interval_secs)) {
    if (!replaced(fallback, "BRELLIX_SETTINGS_DEGRADED error_id=tcp-keepalive-out-of-range")) return false;
    s.tcp_keepalive = TcpKeepaliveSettings{};
  }
  s.client_payload_limits = d.client_payload_limits;
  if (d.client_payload_limits.default_max_payload == 0 || d.client_payload_limits.brellix_client_max_payload == 0) {
    if (!replaced(fallback, "BRELLIX_SETTINGS_DEGRADED error_id=client-payload-limits-invalid")) return false;
    s.client_payload_limits = ClientPayloadLimitSettings{};
  }
  s.server_liveness_probe = d.server_liveness_probe;
  if (d.server_liveness_probe.reply_timeout_ms < 1 || d.server_liveness_probe.reply_timeout_ms > 10000) {
    if (!replaced(fallback, "BRELLIX_SETTINGS_DEGRADED error_id=server-liveness-probe-invalid field=replyTimeoutMs")) {
      return false;
    }
    s.server_liveness_probe = ServerLivenessProbeSettings{};
  }
  s.qeb_hash_proof = d.qeb_hash_proof;
  if (d.qeb_hash_proof.interval_secs == 0) {
    if (!replaced(fallback, "BRELLIX_SETTINGS_DEGRADED error_id=qeb-hash-proof-invalid field=intervalSecs")) {
      return false;
    }
    s.qeb_hash_proof.interval_secs = 60;
  }
  if (d.qeb_hash_proof.reply_timeout_secs == 0) {
    if (!replaced(fallback, "BRELLIX_SETTINGS_DEGRADED error_id=qeb-hash-proof-invalid field=replyTimeoutSecs")) {
      return false;
    }
    s.qeb_hash_proof.reply_timeout_secs = 10;
  }
  s.qeb_compression = d.qeb_compression;
  if (d.qeb_compression.min_bytes == 0) {
    if (!replaced(fallback, "BRELLIX_SETTINGS_DEGRADED error_id=qeb-compression-invalid field=minBytes")) return false;
    s.qeb_compression.min_bytes = 512;
  }
  s.default_ban_timeout_secs = d.default_ban_timeout_secs;
  if (d.default_ban_timeout_secs < 60 || d.default_ban_timeout_secs > 2147483647) {
    if (!replaced(fallback, "BRELLIX_SETTINGS_DEGRADED error_id=default-ban-timeout-out-of-range")) return false;
    s.default_ban_timeout_secs = 2678400;
  }

  s.drop_search_results = d.drop_search_results;
  s.drop_search_requests = d.drop_search_requests;
  s.drop_browse_results = d.drop_browse_results;
  s.drop_browse_requests = d.drop_browse_requests;
  return true;
}

}  // namespace

SettingsResult<OpenNapSettingsRecord> parse_settings_snapshot(const SettingsSectionRow& listeners_row,
                                                              const SettingsSectionRow& runtime_row,
                                                              const SettingsSectionRow& identity_row,
                                                              StoredFallback fallback) {
  // Documents and identity.
  if (listeners_row.revision != runtime_row.revision || identity_row.revision != 1) return stored_invalid();
  auto listeners = read_listener_document(listeners_row.json_value);
  if (!listeners) return stored_invalid();
  auto document = read_runtime_document(runtime_row.json_value);
  if (!document) return stored_invalid();
  auto identity = read_identity_document(identity_row.json_value);
  if (!identity) return stored_invalid();
  auto server_id = parse_server_id(identity->server_id);
  if (!server_id || *server_id == ServerId{}) return stored_invalid();
  auto endpoints = stored_endpoints(*listeners);
  if (!endpoints) return stored_invalid();
  const RuntimeDocument& d = *document;

  // Construction, then the families in order; a refusal is fatal unless noted.
  auto built = construct_snapshot(d, std::move(*endpoints));
  if (!built) return stored_invalid();
  OpenNapSettings s = std::move(*built);
  if (!apply_login_families(d, s) || !apply_command_families(d, s) || !apply_switch_families(d, s, fallback) ||
      !apply_fallback_families(d, s, fallback) || !apply_moderation_families(d, s) || !apply_tuning(d, s, fallback)) {
    return stored_invalid();
  }
  return OpenNapSettingsRecord{std::move(s), listeners_row.revision, *server_id};
}

}  // namespace brellix::settings
