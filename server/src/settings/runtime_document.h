// The runtime settings document of section `open_nap_runtime`: 128 fields
// under 129 keys (`extendedReportAlias` is a second key of `displayName`),
// nine of them required, eleven retired keys read over and never written.
// Read from stored JSON text in object or array form, and written back
// compactly in field order. The reader only reads: ranges, trimming and
// fallbacks belong to the settings load. A default-built RuntimeDocument holds
// every absent-key default (the required fields are empty there).
// Pure functions over plain data; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/client_block.h"
#include "settings/consent_document.h"
#include "settings/document_reader.h"
#include "settings/force_enter.h"
#include "settings/json_text.h"
#include "settings/settings_enums.h"
#include "settings/tuning_documents.h"

namespace brellix::settings {

// The value of `commonPassword`, tagged by its key `mode`: "disabled" carries
// nothing, "required" carries the stored hash `password_hash`.
struct CommonEntrancePasswordDocument {
  CommonPasswordMode mode = CommonPasswordMode::Disabled;
  std::string password_hash;  // empty unless mode is Required
  bool operator==(const CommonEntrancePasswordDocument&) const = default;
};

// A dotted-decimal IPv4 address, most significant part first.
struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  bool operator==(const Ipv4Address&) const = default;
};
// Four parts 0 to 255 joined by dots, no leading zeros, nothing around them.
std::optional<Ipv4Address> parse_ipv4_address(std::string_view text);
std::string format_ipv4_address(const Ipv4Address& address);

// The six user-level display names, "Leech" to "Console" by default.
using RoleLabelSet = std::array<std::string, 6>;

std::string default_admin_role_label();       // "Admin"
std::string default_login_message_sender();   // "LoginIMBot"
std::string default_announcement_sender();    // "Announcement"
std::string default_update_check_endpoint();  // the update-check service
std::vector<std::uint16_t> default_blocked_transfer_ports();  // 6699, 7743
std::vector<std::uint16_t> default_trap_ports();              // 8888, 8875, 7743
RoleLabelSet default_role_display_names();

struct RuntimeDocument {
  std::string server_fqdn;                                   // 0, required
  std::uint64_t max_sessions = 0;                            // 1, required
  std::uint64_t max_payload = 0;                             // 2, required
  std::uint64_t login_timeout_millis = 0;                    // 3, required
  std::uint16_t max_connections_per_ip = 3;                  // 4
  DiscardedValue connection_limit_exceptions;                // 5, retired
  std::uint16_t max_new_logins_per_minute = 0;               // 6
  std::optional<std::uint16_t> max_new_logins_per_second;    // 7
  bool reconnect_cooldown_enabled = true;                    // 8
  std::string console_username = default_admin_role_label(); // 9
  std::uint8_t console_speed = 0;                            // 10
  ProtocolLocale protocol_locale = ProtocolLocale::JaJp;     // 11, required
  bool allow_unregistered = false;                           // 12, required
  CommonEntrancePasswordDocument common_password;            // 13, required
  std::optional<std::string> retained_common_password_hash;  // 14
  std::int64_t unregistered_level = 0;                       // 15, required
  bool login_notice_enabled = false;                         // 16
  std::string login_message_sender = default_login_message_sender();  // 17
  std::string login_notice_body;                             // 18
  std::string motd;                                          // 19
  std::uint16_t max_ignore_list_entries = 32;                // 20
  std::uint16_t max_hotlist_entries = 32;                    // 21
  bool show_operators = false;                               // 22
  bool old_op_say = false;                                   // 23
  std::optional<std::string> force_invite_command;           // 24
  DiscardedValue force_invite_mod_only;                      // 25, retired
  std::optional<std::vector<std::string>> invite_aliases;    // 26, read only
  std::optional<std::string> invite_alias;                   // 27
  std::uint32_t search_default_results = 10000;              // 28
  std::optional<std::uint32_t> search_owner_result_cap = 1000;  // 29, null: none
  bool remote_search_enabled = true;                         // 30
  std::uint32_t remote_search_max_results = 10000;           // 31
  std::optional<std::uint32_t> combined_query_rate_limit = 6;   // 32, null: none
  std::optional<std::uint32_t> browse_max_results;           // 33
  std::optional<std::uint32_t> remote_browse_max_results;    // 34
  std::vector<ClientBlockRule> client_block_rules;           // 35
  std::uint32_t retention_days = 90;                         // 36
  bool update_check_enabled = true;                          // 37
  std::string update_check_endpoint = default_update_check_endpoint();  // 38
  DiscardedValue port_verification_endpoint;                 // 39, retired
  bool chat_timestamp = true;                                // 40
  bool channel_log_enabled = true;                           // 41
  std::uint32_t channel_log_retention_days = 90;             // 42
  std::uint16_t private_message_byte_limit = 8192;           // 43
  std::uint64_t default_ban_timeout_secs = 2678400;          // 44
  bool enable_msgserv = true;                                // 45
  bool password_minimum_length_enabled = true;               // 46
  std::uint8_t password_minimum_length = 5;                  // 47
  DiscardedValue password_denylist_enabled;                  // 48, retired
  bool user_id_blacklist_enabled = true;                     // 49
  bool filename_blocklist_enabled = true;                    // 50
  bool extended_report_enabled = false;                      // 51
  std::uint16_t extended_report_port = 1228;                 // 52
  bool extended_report_hide_small_or_hub = true;             // 53
  bool extended_report_true_stats = false;                   // 54
  std::string display_name;                                  // 55, also `extendedReportAlias`
  DiscardedValue guild_abbreviation;                         // 56, retired
  bool startup_browser_enabled = false;                      // 57
  bool upnp_enabled = false;                                 // 58
  std::string protocol_language_name;                        // 59
  bool listall_for_users = false;                            // 60
  DiscardedValue restrict_outgoing_links;                    // 61, retired
  DiscardedValue outgoing_link_allowlist;                    // 62, retired
  bool transfer_request_limit_enabled = false;               // 63
  std::uint32_t transfer_request_window_minutes = 3;         // 64
  std::uint32_t transfer_request_count = 60;                 // 65
  std::uint32_t transfer_request_block_duration = 1;         // 66
  TransferRequestBlockUnit transfer_request_block_unit = TransferRequestBlockUnit::Hours;      // 67
  TransferRequestBlockMethod transfer_request_block_method = TransferRequestBlockMethod::Block;  // 68
  std::uint32_t transfer_request_ban_minutes = 60;           // 69
  std::optional<std::uint64_t> share_per_user_cap;           // 70
  std::optional<std::uint64_t> share_server_total_cap;       // 71
  bool share_search_paused = false;                          // 72
  bool channel_rtf_enabled = false;                          // 73
  bool prepend_channel_hash = true;                          // 74
  bool keyword_file_autojoin_enabled = true;                 // 75
  std::string keyword_file_autojoin_prefix;                  // 76
  ForceEnterSettings force_enter;                            // 77
  ConsentDocument consent;                                   // 78
  bool local2global_moderator_only = false;                  // 79
  std::optional<Ipv4Address> local2global_external_address;  // 80
  bool leech_history_persistence = false;                    // 81
  bool announcement_enabled = false;                         // 82, required
  std::uint16_t announcement_interval_days = 6;              // 83
  std::uint32_t announcement_max_deliveries = 1;             // 84
  std::string announcement_sender = default_announcement_sender();  // 85
  DiscardedValue announcement_sender_key;                    // 86, retired
  std::string announcement_body;                             // 87
  std::uint64_t announcement_revision = 1;                   // 88
  RoleLabelSet role_display_names = default_role_display_names();  // 89
  std::vector<std::string> role_reserved_keys;               // 90
  bool chat_flood_enabled = true;                            // 91
  std::uint32_t chat_flood_window_seconds = 60;              // 92
  std::uint32_t chat_flood_same_message_count = 10;          // 93
  std::uint32_t chat_flood_total_message_count = 60;         // 94
  std::uint32_t chat_flood_mute_minutes = 10;                // 95
  bool allow_register = false;                               // 96
  DiscardedValue share_error_inform;                         // 97, retired
  bool prevent_shouting = true;                              // 98
  bool allow_two_byte_username = false;                      // 99
  bool remote_admin_ok = false;                              // 100
  std::optional<std::string> remote_admin_password_hash;     // 101
  bool block_transfer_port = false;                          // 102
  std::vector<std::uint16_t> blocked_transfer_ports = default_blocked_transfer_ports();  // 103
  bool enable_trap_port = false;                             // 104
  std::vector<std::uint16_t> trap_ports = default_trap_ports();  // 105
  std::optional<std::uint64_t> min_share_ban_files;          // 106
  std::optional<std::uint64_t> min_share_ban_bytes;          // 107
  std::optional<std::uint64_t> min_share_leech_files;        // 108
  std::optional<std::uint64_t> min_share_leech_bytes;        // 109
  std::uint64_t min_share_grace_secs = 180;                  // 110
  MinShareCombination min_share_ban_combination = MinShareCombination::Or;    // 111
  MinShareCombination min_share_leech_combination = MinShareCombination::Or;  // 112
  DiscardedValue min_share_temporary_ban;                    // 113, retired
  DiscardedValue min_share_temporary_ban_secs;               // 114, retired
  bool allow_share = true;                                   // 115
  bool block_allow_share = false;                            // 116
  bool block_allow_share_admins = false;                     // 117
  std::uint64_t stats_push_secs = 60;                        // 118
  TcpKeepaliveSettings tcp_keepalive;                        // 119
  ClientPayloadLimitSettings client_payload_limits;          // 120
  ServerLivenessProbeSettings server_liveness_probe;         // 121
  QebHashProofSettings qeb_hash_proof;                       // 122
  QebCompressionSettings qeb_compression;                    // 123
  bool drop_search_results = true;                           // 124
  bool drop_search_requests = true;                          // 125
  bool drop_browse_results = true;                           // 126
  bool drop_browse_requests = true;                          // 127

  bool operator==(const RuntimeDocument&) const = default;
};

inline constexpr std::size_t kRuntimeDocumentFieldCount = 128;
inline constexpr std::size_t kRuntimeDocumentKeyCount = 129;

// The document's table: fields in field order, the 129 keys in key order.
extern const DocumentShape kRuntimeDocumentShape;

// The stored text of `open_nap_runtime`: the document in object or array
// form, then only whitespace.
DocumentResult<RuntimeDocument> read_runtime_document(std::string_view text);
// Compact JSON in field order; retired keys and `inviteAliases` are never
// written, the tuning documents only when they differ from their defaults.
std::string write_runtime_document(const RuntimeDocument& document);

// The same document from a parsed value, as a migration reads it after
// editing: entries visited in ascending key order, no positions in failures,
// surplus list elements refused as "invalid length".
DocumentResult<RuntimeDocument> deserialize_runtime_document_value(const JsonValue& value);
DocumentResult<RuntimeDocument> read_runtime_document_value(const JsonValue& value);

// The value of `commonPassword` at the reader's position.
DocumentResult<CommonEntrancePasswordDocument> deserialize_common_password_document(TextReader& reader);
DocumentResult<CommonEntrancePasswordDocument> read_common_password_value(const JsonValue& value);
void write_common_password_document(JsonTextWriter& writer, const CommonEntrancePasswordDocument& document);

}  // namespace brellix::settings
