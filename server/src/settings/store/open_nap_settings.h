// The runtime settings snapshot `OpenNapSettings`: every setting of the
// OpenNap service as one validated value, built from the sections
// `open_nap_listeners`, `open_nap_runtime` and `server_identity` and the
// one-flag sections `network_ipv6`, `multi_login` and `open_nap_tls`.
// Loading hands out an OpenNapSettingsRecord (snapshot, revision, server
// identifier); a writer copies the snapshot, changes the copy through the
// family setters (settings/store/settings_setters.h) and saves it with the
// revision it read (settings/store/snapshot_save.h).
// Plain values: a snapshot belongs to its holder; copy it to share it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/client_block.h"
#include "settings/force_enter.h"
#include "settings/runtime_document.h"
#include "settings/settings_enums.h"
#include "settings/store/ip_address.h"
#include "settings/store/settings_error.h"
#include "settings/tuning_documents.h"

namespace brellix::settings {

// The login timeout: whole seconds and the nanoseconds beyond them.
struct LoginTimeout {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool is_zero() const { return seconds == 0 && nanoseconds == 0; }
  bool operator==(const LoginTimeout&) const = default;
};

// The consent settings as the snapshot holds them (texts always present).
struct ConsentSettings {
  std::string body;
  std::string accept_phrase;
  std::uint16_t mistype_ban_attempts = 9;
  std::uint16_t mistype_ban_hours = 24;
  std::uint16_t retention_days = 7;
  bool enabled = false;
  bool chat_block = true;
  bool transfer_block = false;
  bool mistype_ban_enabled = true;
  bool operator==(const ConsentSettings&) const = default;
};

// The canonical role labels in level order: Leech, User, Moderator, Admin,
// Elite, Console.
RoleLabelSet canonical_role_labels();

struct OpenNapSettings {
  // Listener and session limits.
  std::vector<SocketEndpoint> endpoints;
  std::uint64_t max_sessions = 0;
  std::uint64_t max_payload = 0;
  LoginTimeout login_timeout;
  bool listen_ipv6 = true;           // section network_ipv6
  bool open_nap_tls_enabled = true;  // section open_nap_tls
  std::uint16_t max_connections_per_ip = 3;
  std::uint16_t max_new_logins_per_minute = 0;
  bool reconnect_cooldown_enabled = true;
  TcpKeepaliveSettings tcp_keepalive;
  ClientPayloadLimitSettings client_payload_limits;
  ServerLivenessProbeSettings server_liveness_probe;
  QebHashProofSettings qeb_hash_proof;
  QebCompressionSettings qeb_compression;
  std::uint64_t stats_push_secs = 60;

  // Server identity, language and console.
  std::string server_fqdn;
  std::string display_name;
  ProtocolLocale protocol_locale = ProtocolLocale::JaJp;
  std::string protocol_language_name;
  std::string console_username = "Admin";
  std::uint8_t console_speed = 0;

  // Admission, accounts and login.
  bool allow_unregistered = false;
  std::uint64_t unregistered_level = 1;  // 0 Leech or 1 User
  std::optional<std::string> common_password;  // the PHC hash
  std::optional<std::string> retained_common_password_hash;
  bool multi_login_enabled = false;  // section multi_login
  bool allow_register = false;
  bool allow_two_byte_username = false;
  bool password_minimum_length_enabled = true;
  std::uint8_t password_minimum_length = 5;
  bool user_id_blacklist_enabled = true;
  bool filename_blocklist_enabled = true;
  bool remote_admin_ok = false;
  std::optional<std::string> remote_admin_password_hash;
  std::vector<ClientBlockRule> client_block_rules;
  bool block_transfer_port = false;
  std::vector<std::uint16_t> blocked_transfer_ports;
  bool enable_trap_port = false;
  std::vector<std::uint16_t> trap_ports;

  // Login notice, message of the day and announcement.
  bool login_notice_enabled = false;
  std::string login_message_sender = "LoginIMBot";
  std::string login_notice_body;
  std::string motd;
  bool announcement_enabled = false;
  std::uint16_t announcement_interval_days = 6;
  std::uint32_t announcement_max_deliveries = 1;
  std::string announcement_sender = "Announcement";
  std::string announcement_body;
  std::uint64_t announcement_revision = 1;

  // Chat, channels and users.
  bool show_operators = false;
  bool old_op_say = false;
  std::string invite_alias;
  bool chat_timestamp = true;
  bool channel_log_enabled = true;
  std::uint32_t channel_log_retention_days = 90;
  std::uint32_t retention_days = 90;
  std::uint16_t private_message_byte_limit = 8192;
  bool channel_rtf_enabled = false;
  bool prepend_channel_hash = true;
  bool keyword_file_autojoin_enabled = true;
  std::string keyword_file_autojoin_prefix;
  ForceEnterSettings force_enter;
  ConsentSettings consent;
  bool chat_flood_enabled = true;
  std::uint32_t chat_flood_window_seconds = 60;
  std::uint32_t chat_flood_same_message_count = 10;
  std::uint32_t chat_flood_total_message_count = 60;
  std::uint32_t chat_flood_mute_minutes = 10;
  bool prevent_shouting = true;
  std::uint16_t max_ignore_list_entries = 32;
  std::uint16_t max_hotlist_entries = 32;
  bool enable_msgserv = true;
  RoleLabelSet role_display_names = canonical_role_labels();
  bool local2global_moderator_only = false;
  std::optional<Ipv4Address> local2global_external_address;
  bool leech_history_persistence = false;
  std::uint64_t default_ban_timeout_secs = 2678400;

  // Search, browse, shares and transfers.
  std::uint32_t search_default_results = 10000;
  std::optional<std::uint32_t> search_owner_result_cap = 1000;
  bool remote_search_enabled = true;
  std::uint32_t remote_search_max_results = 10000;
  std::optional<std::uint32_t> combined_query_rate_limit = 6;
  std::optional<std::uint32_t> browse_max_results;
  std::optional<std::uint32_t> remote_browse_max_results;
  bool listall_for_users = false;
  bool drop_search_results = true;
  bool drop_search_requests = true;
  bool drop_browse_results = true;
  bool drop_browse_requests = true;
  std::optional<std::uint64_t> share_per_user_cap;
  std::optional<std::uint64_t> share_server_total_cap;
  bool share_search_paused = false;
  bool block_allow_share = false;
  bool block_allow_share_admins = false;
  std::optional<std::uint64_t> min_share_ban_files;
  std::optional<std::uint64_t> min_share_ban_bytes;
  std::optional<std::uint64_t> min_share_leech_files;
  std::optional<std::uint64_t> min_share_leech_bytes;
  std::uint64_t min_share_grace_secs = 180;
  MinShareCombination min_share_ban_combination = MinShareCombination::Or;
  MinShareCombination min_share_leech_combination = MinShareCombination::Or;
  bool transfer_request_limit_enabled = false;
  std::uint32_t transfer_request_window_minutes = 3;
  std::uint32_t transfer_request_count = 60;
  std::uint32_t transfer_request_block_duration = 1;
  TransferRequestBlockUnit transfer_request_block_unit = TransferRequestBlockUnit::Hours;
  TransferRequestBlockMethod transfer_request_block_method = TransferRequestBlockMethod::Block;
  std::uint32_t transfer_request_ban_minutes = 60;

  // Maintenance.
  bool update_check_enabled = true;
  std::string update_check_endpoint = default_update_check_endpoint();
  bool extended_report_enabled = false;
  std::uint16_t extended_report_port = 1228;
  bool extended_report_hide_small_or_hub = true;
  bool extended_report_true_stats = false;
  bool startup_browser_enabled = false;
  bool upnp_enabled = false;

  bool operator==(const OpenNapSettings&) const = default;
};

// A server identifier: 16 bytes of a UUID.
using ServerId = std::array<std::uint8_t, 16>;
// Lower-case hexadecimal in the 8-4-4-4-12 grouping.
std::string format_server_id(const ServerId& id);
// The hyphenated form (either letter case) or the 32 digits alone.
std::optional<ServerId> parse_server_id(std::string_view text);

struct OpenNapSettingsRecord {
  OpenNapSettings settings;
  std::uint64_t revision = 0;  // of open_nap_listeners and open_nap_runtime
  ServerId server_id{};
  bool operator==(const OpenNapSettingsRecord&) const = default;
};

// The constructor. Checks, in order: maxSessions and maxPayload 1 to 65535;
// the login timeout not zero; the server name passes the server identity
// frame check at maxPayload; the unregistered level 0 or 1. Every other field
// takes its built-in value; the invite alias and the consent texts come from
// the protocol texts of `locale`.
SettingsResult<OpenNapSettings> new_settings_snapshot(std::vector<SocketEndpoint> endpoints,
                                                      std::uint64_t max_sessions, std::uint64_t max_payload,
                                                      std::uint64_t login_timeout_seconds,
                                                      std::uint32_t login_timeout_nanoseconds,
                                                      std::string server_fqdn, ProtocolLocale locale,
                                                      bool allow_unregistered,
                                                      std::optional<std::string> common_password,
                                                      std::uint64_t unregistered_level);

// The first-run snapshot: 0.0.0.0:8888, 1000 sessions, payload 65535, 60 s
// login timeout, ja-JP, no unregistered logins, console user
// "Console-" + 8 random hexadecimal digits.
SettingsResult<OpenNapSettings> default_settings_snapshot(std::string server_fqdn);

// The consent defaults with the texts of `locale` (accept phrase trimmed).
ConsentSettings consent_settings_for_locale(ProtocolLocale locale);
// After a switch of the protocol locale from `from` to the settings' own:
// the consent terms, the accept phrase and the invite alias that are still
// the untouched first-start text of `from` become the text of the new
// locale; a text the operator edited stays as written.
OpenNapSettings follow_protocol_locale_defaults(OpenNapSettings settings, ProtocolLocale from);

// The settings as the consent document holds them (both texts present).
ConsentDocument consent_document_of(const ConsentSettings& consent);

// Replaces `consoleUsername` when the name passes the account-name check in
// the mode the snapshot's `allowTwoByteUsername` selects.
SettingsResult<OpenNapSettings> set_console_username(OpenNapSettings settings, std::string name);

// A deep copy (every text, list and nested record copied).
OpenNapSettings clone_settings_snapshot(const OpenNapSettings& settings);

// The first white-space separated word of a text; empty when there is none.
std::string first_word(std::string_view text);

}  // namespace brellix::settings
