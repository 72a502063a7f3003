// The statements that build the schema of main.sqlite, exactly as the
// migrations run them. The structure checks compare the texts that SQLite
// stores for them in sqlite_schema byte for byte, so not one byte of these
// may change: a new shape needs a new migration.
// Internal to the persistence module.
#pragma once

#include <string>
#include <string_view>

namespace brellix::persistence::schema_sql {

// ------------------------------------------------------------------ accounts

inline constexpr std::string_view kUsers =
    R"(CREATE TABLE users (id BLOB PRIMARY KEY, username TEXT NOT NULL, username_key TEXT NOT NULL UNIQUE, username_key_version INTEGER NOT NULL, password_hash TEXT NOT NULL, password_kind TEXT NOT NULL CHECK(password_kind IN ('normal','generated')), level INTEGER NOT NULL CHECK(level BETWEEN 0 AND 5), enabled INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, created_by TEXT NOT NULL))";

inline constexpr std::string_view kApplicationSecrets =
    R"(CREATE TABLE application_secrets (name TEXT PRIMARY KEY, secret BLOB NOT NULL, created_at INTEGER NOT NULL))";

inline constexpr std::string_view kUserState =
    R"(CREATE TABLE user_state (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id), generic_wallop_preference TEXT NOT NULL CHECK(generic_wallop_preference IN ('visible','hidden'))))";

inline constexpr std::string_view kRegistrationPresence =
    R"(CREATE TABLE registration_presence (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE, present INTEGER NOT NULL CHECK(present IN (0, 1))))";

inline constexpr std::string_view kPointAccounts =
    R"(CREATE TABLE point_accounts (user_id BLOB PRIMARY KEY REFERENCES users(id) ON DELETE RESTRICT, balance INTEGER NOT NULL, updated_at TEXT NOT NULL))";

inline constexpr std::string_view kFriendAccounts =
    R"(CREATE TABLE friend_accounts (account_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE))";

inline constexpr std::string_view kClientSoftwareStats =
    R"(CREATE TABLE client_software_stats (normalized_key TEXT PRIMARY KEY, display_name TEXT NOT NULL, login_count INTEGER NOT NULL))";

inline constexpr std::string_view kAccountRecoveryEmails =
    R"(CREATE TABLE account_recovery_emails (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE, address TEXT NOT NULL CHECK(length(address) BETWEEN 3 AND 254 AND instr(address, char(13)) = 0 AND instr(address, char(10)) = 0 AND instr(address, char(0)) = 0), updated_at INTEGER NOT NULL, updated_by TEXT NOT NULL))";

inline constexpr std::string_view kPasswordReissuePending =
    R"(CREATE TABLE password_reissue_pending (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE, temporary_hash TEXT NOT NULL, issued_at INTEGER NOT NULL, expires_at INTEGER NOT NULL CHECK(expires_at > issued_at), issued_by TEXT NOT NULL))";

inline constexpr std::string_view kGeneratedPasswordSettings =
    R"(CREATE TABLE generated_password_settings (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), mark_consented INTEGER NOT NULL CHECK(mark_consented IN (0, 1)), secret_ciphertext BLOB NOT NULL, updated_at INTEGER NOT NULL))";

inline constexpr std::string_view kUserOnlineRates =
    R"(CREATE TABLE user_online_rates (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE, online_rate REAL NOT NULL CHECK(online_rate >= 0 AND online_rate <= 1), rate_online INTEGER NOT NULL CHECK(rate_online IN (0, 1)), rate_updated_at INTEGER NOT NULL CHECK(rate_updated_at >= 0)))";

inline constexpr std::string_view kUserActivity =
    R"(CREATE TABLE user_activity (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id), transfer_bytes INTEGER NOT NULL DEFAULT 0 CHECK(transfer_bytes >= 0), last_ip_address TEXT, last_visit_utc TEXT))";

// Reserved-name guards: the form of versions 33 and 34, then the final form.
inline constexpr std::string_view kUsersSenderInsertV33 =
    R"(CREATE TRIGGER users_announcement_sender_insert BEFORE INSERT ON users WHEN NEW.username_key = COALESCE((SELECT json_extract(json_value, '$.announcementSenderKey') FROM app_settings WHERE section = 'open_nap_runtime'), '') BEGIN SELECT RAISE(ABORT, 'reserved announcement sender'); END)";
inline constexpr std::string_view kUsersSenderUpdateV33 =
    R"(CREATE TRIGGER users_announcement_sender_update BEFORE UPDATE OF username, username_key ON users WHEN NEW.username_key = COALESCE((SELECT json_extract(json_value, '$.announcementSenderKey') FROM app_settings WHERE section = 'open_nap_runtime'), '') BEGIN SELECT RAISE(ABORT, 'reserved announcement sender'); END)";
inline constexpr std::string_view kUsersSenderInsert =
    R"(CREATE TRIGGER users_announcement_sender_insert BEFORE INSERT ON users WHEN NEW.username_key = COALESCE((SELECT json_extract(json_value, '$.announcementSenderKey') FROM app_settings WHERE section = 'open_nap_runtime'), '') OR EXISTS(SELECT 1 FROM json_each(COALESCE((SELECT json_extract(json_value, '$.roleReservedKeys') FROM app_settings WHERE section = 'open_nap_runtime'), '[]')) WHERE value = NEW.username_key) BEGIN SELECT RAISE(ABORT, 'reserved username'); END)";
inline constexpr std::string_view kUsersSenderUpdate =
    R"(CREATE TRIGGER users_announcement_sender_update BEFORE UPDATE OF username, username_key ON users WHEN NEW.username_key = COALESCE((SELECT json_extract(json_value, '$.announcementSenderKey') FROM app_settings WHERE section = 'open_nap_runtime'), '') OR EXISTS(SELECT 1 FROM json_each(COALESCE((SELECT json_extract(json_value, '$.roleReservedKeys') FROM app_settings WHERE section = 'open_nap_runtime'), '[]')) WHERE value = NEW.username_key) BEGIN SELECT RAISE(ABORT, 'reserved username'); END)";

// --------------------------------------------------------- bans and lists

inline constexpr std::string_view kBanEntries =
    R"(CREATE TABLE ban_entries (id BLOB PRIMARY KEY, username TEXT, ip_address TEXT, banned_at_utc TEXT NOT NULL, expires_at_utc TEXT, reason TEXT NOT NULL, CHECK(username IS NOT NULL OR ip_address IS NOT NULL)))";
inline constexpr std::string_view kBanEntriesBannedAtIndex =
    R"(CREATE INDEX ban_entries_banned_at_utc ON ban_entries(banned_at_utc, id))";

inline constexpr std::string_view kAccessControlRules =
    R"(CREATE TABLE access_control_rules (id INTEGER PRIMARY KEY AUTOINCREMENT, value TEXT NOT NULL, kind TEXT NOT NULL CHECK(kind IN ('hostname', 'ipv4', 'ipv6', 'cidr', 'netmask')), action TEXT NOT NULL CHECK(action IN ('deny-always', 'deny-bad-auth', 'clear-consent', 'reflect-ban')), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1))))";
inline constexpr std::string_view kAccessBanProvenance =
    R"(CREATE TABLE access_ban_provenance (ban_id BLOB PRIMARY KEY NOT NULL REFERENCES ban_entries(id) ON DELETE CASCADE, rule_id INTEGER NOT NULL))";
inline constexpr std::string_view kFilenameBlockRules =
    R"(CREATE TABLE filename_block_rules (sort_order INTEGER PRIMARY KEY CHECK(sort_order >= 0), rule_text TEXT NOT NULL))";
inline constexpr std::string_view kPasswordDenyEntries =
    R"(CREATE TABLE password_deny_entries (sort_order INTEGER PRIMARY KEY CHECK(sort_order >= 0), password_text TEXT NOT NULL))";
inline constexpr std::string_view kUserIdDenyEntries =
    R"(CREATE TABLE user_id_deny_entries (sort_order INTEGER PRIMARY KEY CHECK(sort_order >= 0), fragment_text TEXT NOT NULL))";
inline constexpr std::string_view kLoginConsent =
    R"(CREATE TABLE login_consent (subject_key BLOB PRIMARY KEY NOT NULL, approved_at INTEGER, mistyped INTEGER NOT NULL DEFAULT 0 CHECK(mistyped >= 0), banned_until INTEGER))";

// ----------------------------------------------------------------- channels

inline constexpr std::string_view kRegisteredChannelState =
    R"(CREATE TABLE registered_channel_state (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), revision INTEGER NOT NULL CHECK(revision > 0)))";
inline constexpr std::string_view kRegisteredChannels =
    R"(CREATE TABLE registered_channels (name TEXT PRIMARY KEY, topic TEXT NOT NULL, is_private INTEGER NOT NULL CHECK(is_private IN (0, 1)), min_level INTEGER NOT NULL CHECK(min_level BETWEEN 0 AND 5), sort_order INTEGER NOT NULL UNIQUE CHECK(sort_order >= 0)))";
inline constexpr std::string_view kChannelRuntimePolicy =
    R"(CREATE TABLE channel_runtime_policy (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), revision INTEGER NOT NULL CHECK(revision > 0), allow_dynamic_create INTEGER NOT NULL CHECK(allow_dynamic_create IN (0, 1)), max_channels_per_user INTEGER NOT NULL CHECK(max_channels_per_user BETWEEN 0 AND 15), max_channels_total INTEGER NOT NULL CHECK(max_channels_total BETWEEN 0 AND 1023)))";
inline constexpr std::string_view kChannelBans =
    R"(CREATE TABLE channel_bans (channel_name TEXT NOT NULL REFERENCES registered_channels(name) ON DELETE CASCADE, ban TEXT NOT NULL COLLATE NOCASE, sort_order INTEGER NOT NULL CHECK(sort_order >= 0), PRIMARY KEY(channel_name, sort_order), UNIQUE(channel_name, ban)))";

// --------------------------------------------------------- links and guild

inline constexpr std::string_view kLinkedServersV14 =
    R"(CREATE TABLE linked_servers (hostname TEXT COLLATE NOCASE NOT NULL, port INTEGER NOT NULL CHECK(port BETWEEN 1 AND 65535), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), password_ciphertext BLOB NOT NULL, PRIMARY KEY(hostname, port)))";
inline constexpr std::string_view kLinkedServersV29 =
    R"(CREATE TABLE linked_servers (hostname TEXT COLLATE NOCASE NOT NULL, port INTEGER NOT NULL CHECK(port BETWEEN 1 AND 65535), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), password_ciphertext BLOB NOT NULL, lan_override_ip TEXT, compression_mode TEXT NOT NULL DEFAULT 'auto' CHECK(compression_mode IN ('none', 'max', 'auto')), auto_reconnect INTEGER NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1)), reconnect_seconds INTEGER NOT NULL DEFAULT 60 CHECK(reconnect_seconds >= 1), redirect_target INTEGER NOT NULL DEFAULT 1 CHECK(redirect_target IN (0, 1)), comment TEXT NOT NULL DEFAULT '', PRIMARY KEY(hostname, port)))";
inline constexpr std::string_view kLinkedServersFinal =
    R"(CREATE TABLE linked_servers (hostname TEXT COLLATE NOCASE NOT NULL, port INTEGER NOT NULL CHECK(port BETWEEN 1 AND 65535), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), password_ciphertext BLOB NOT NULL, lan_override_ip TEXT, compression_mode TEXT NOT NULL DEFAULT 'auto' CHECK(compression_mode IN ('none', 'max', 'auto')), auto_reconnect INTEGER NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1)), reconnect_seconds INTEGER NOT NULL DEFAULT 60 CHECK(reconnect_seconds >= 1), redirect_target INTEGER NOT NULL DEFAULT 1 CHECK(redirect_target IN (0, 1)), comment TEXT NOT NULL DEFAULT '', auth_mode TEXT NOT NULL DEFAULT 'password' CHECK(auth_mode IN ('resolve', 'password')), remote_password_ciphertext BLOB NOT NULL DEFAULT x'', alias TEXT NOT NULL DEFAULT '' CHECK(length(alias) <= 253 AND instr(alias, char(13)) = 0 AND instr(alias, char(10)) = 0 AND instr(alias, char(0)) = 0), network_build TEXT NOT NULL DEFAULT '19' CHECK(network_build IN ('18', '19')), PRIMARY KEY(hostname, port)))";

inline constexpr std::string_view kServerLinkSettingsV18 =
    R"(CREATE TABLE server_link_settings (id INTEGER PRIMARY KEY CHECK(id = 1), hub_mode INTEGER NOT NULL CHECK(hub_mode IN (0, 1)), sync_bans INTEGER NOT NULL CHECK(sync_bans IN (0, 1)), sync_registered INTEGER NOT NULL CHECK(sync_registered IN (0, 1))))";
inline constexpr std::string_view kServerLinkSettingsV29 =
    R"(CREATE TABLE server_link_settings (id INTEGER PRIMARY KEY CHECK(id = 1), hub_mode INTEGER NOT NULL CHECK(hub_mode IN (0, 1)), sync_bans INTEGER NOT NULL CHECK(sync_bans IN (0, 1)), sync_registered INTEGER NOT NULL CHECK(sync_registered IN (0, 1)), redirect_enabled INTEGER NOT NULL DEFAULT 0 CHECK(redirect_enabled IN (0, 1))))";
inline constexpr std::string_view kServerLinkSettingsFinal =
    R"(CREATE TABLE server_link_settings (id INTEGER PRIMARY KEY CHECK(id = 1), hub_mode INTEGER NOT NULL CHECK(hub_mode IN (0, 1)), sync_bans INTEGER NOT NULL CHECK(sync_bans IN (0, 1)), sync_registered INTEGER NOT NULL CHECK(sync_registered IN (0, 1)), redirect_enabled INTEGER NOT NULL DEFAULT 0 CHECK(redirect_enabled IN (0, 1)), accept_remote_users INTEGER NOT NULL DEFAULT 1 CHECK(accept_remote_users IN (0, 1)), sync_blocks INTEGER NOT NULL DEFAULT 0 CHECK(sync_blocks IN (0, 1)), max_direct_links INTEGER NOT NULL DEFAULT 0 CHECK(max_direct_links >= 0), meta_ports TEXT NOT NULL DEFAULT '8875' CHECK(length(meta_ports) <= 512 AND instr(meta_ports, char(13)) = 0 AND instr(meta_ports, char(10)) = 0 AND instr(meta_ports, char(0)) = 0)))";

inline constexpr std::string_view kUserLinkSyncV16 =
    R"(CREATE TABLE user_link_sync (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE, password_ciphertext BLOB, downloads INTEGER NOT NULL DEFAULT 0 CHECK(downloads >= 0), uploads INTEGER NOT NULL DEFAULT 0 CHECK(uploads >= 0), last_ip INTEGER NOT NULL DEFAULT 0 CHECK(last_ip >= 0), last_seen INTEGER NOT NULL DEFAULT 0 CHECK(last_seen >= 0), state_bits INTEGER NOT NULL DEFAULT 0 CHECK(state_bits >= 0), created INTEGER NOT NULL CHECK(created >= 0), created_by TEXT NOT NULL, last_set_by TEXT NOT NULL))";
inline constexpr std::string_view kUserLinkSyncFinal =
    R"(CREATE TABLE user_link_sync (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE, password_ciphertext BLOB, downloads INTEGER NOT NULL DEFAULT 0 CHECK(downloads >= 0), uploads INTEGER NOT NULL DEFAULT 0 CHECK(uploads >= 0), last_ipv4 INTEGER NOT NULL DEFAULT 0 CHECK(last_ipv4 >= 0), last_seen INTEGER NOT NULL DEFAULT 0 CHECK(last_seen >= 0), state_bits INTEGER NOT NULL DEFAULT 0 CHECK(state_bits >= 0), created INTEGER NOT NULL CHECK(created >= 0), created_by TEXT NOT NULL, last_set_by TEXT NOT NULL, credential_encoding TEXT NOT NULL DEFAULT 'raw' CHECK (credential_encoding IN ('raw','slavanap_encoded')), last_ipv6 TEXT))";

inline constexpr std::string_view kBanLinkSync =
    R"(CREATE TABLE ban_link_sync (ban_id BLOB PRIMARY KEY NOT NULL REFERENCES ban_entries(id) ON DELETE CASCADE, admin TEXT, banned_at INTEGER CHECK(banned_at >= 0), expires_at INTEGER CHECK(expires_at >= 0), last_attempt INTEGER NOT NULL DEFAULT 0 CHECK(last_attempt >= 0), using_value TEXT NOT NULL DEFAULT '', tries INTEGER NOT NULL DEFAULT 0 CHECK(tries >= 0)))";

inline constexpr std::string_view kGuildPeers =
    R"(CREATE TABLE guild_peers (hostname TEXT COLLATE NOCASE NOT NULL PRIMARY KEY CHECK(length(hostname) BETWEEN 1 AND 63 AND hostname NOT GLOB '*[^A-Za-z0-9._-]*'), port INTEGER NOT NULL CHECK(port BETWEEN 1 AND 65535), connect_host TEXT CHECK(connect_host IS NULL OR (length(connect_host) BETWEEN 1 AND 253 AND instr(connect_host, ' ') = 0)), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), key_ciphertext BLOB NOT NULL, auto_reconnect INTEGER NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1)), remote_abbreviation TEXT NOT NULL DEFAULT '' CHECK(length(CAST(remote_abbreviation AS BLOB)) <= 64), comment TEXT NOT NULL DEFAULT ''))";

// ----------------------------------------------------------------- revisions

inline constexpr std::string_view kAdminReadRevisions =
    R"(CREATE TABLE admin_read_revisions (scope TEXT PRIMARY KEY, revision INTEGER NOT NULL CHECK(revision >= 0)))";

// "CREATE TRIGGER {name} AFTER {event} ON {table} BEGIN UPDATE
// admin_read_revisions SET revision = revision + 1 WHERE scope = '{scope}'; END"
struct RevisionTrigger {
  std::string_view name;
  std::string_view event;
  std::string_view table;
  std::string_view scope;
};
std::string revision_trigger_sql(const RevisionTrigger& trigger);

inline constexpr RevisionTrigger kAdminReadUsersTriggers[] = {
    {"admin_read_users_after_insert", "INSERT", "users", "users"},
    {"admin_read_users_after_update", "UPDATE", "users", "users"},
    {"admin_read_users_after_delete", "DELETE", "users", "users"},
};
inline constexpr RevisionTrigger kAdminReadBansTriggers[] = {
    {"admin_read_bans_after_insert", "INSERT", "ban_entries", "bans"},
    {"admin_read_bans_after_update", "UPDATE", "ban_entries", "bans"},
    {"admin_read_bans_after_delete", "DELETE", "ban_entries", "bans"},
};
inline constexpr RevisionTrigger kLinkedServersTriggers[] = {
    {"admin_read_linked_servers_after_insert", "INSERT", "linked_servers", "linked_servers"},
    {"admin_read_linked_servers_after_update", "UPDATE", "linked_servers", "linked_servers"},
    {"admin_read_linked_servers_after_delete", "DELETE", "linked_servers", "linked_servers"},
};
inline constexpr RevisionTrigger kLinkSyncTriggers[] = {
    {"link_sync_users_after_insert", "INSERT", "user_link_sync", "users"},
    {"link_sync_users_after_update", "UPDATE", "user_link_sync", "users"},
    {"link_sync_users_after_delete", "DELETE", "user_link_sync", "users"},
    {"link_sync_bans_after_insert", "INSERT", "ban_link_sync", "bans"},
    {"link_sync_bans_after_update", "UPDATE", "ban_link_sync", "bans"},
    {"link_sync_bans_after_delete", "DELETE", "ban_link_sync", "bans"},
};
inline constexpr RevisionTrigger kRegistrationPresenceTriggers[] = {
    {"registration_presence_after_insert", "INSERT", "registration_presence", "users"},
    {"registration_presence_after_update", "UPDATE", "registration_presence", "users"},
    {"registration_presence_after_delete", "DELETE", "registration_presence", "users"},
};
inline constexpr RevisionTrigger kFriendAccountsTriggers[] = {
    {"friend_accounts_after_insert", "INSERT", "friend_accounts", "users"},
    {"friend_accounts_after_delete", "DELETE", "friend_accounts", "users"},
};

// ------------------------------------------------- settings, audit, metrics

// Run as a batch; SQLite stores it without the final ";".
inline constexpr std::string_view kAppSettingsBatch =
    R"(CREATE TABLE app_settings (section TEXT PRIMARY KEY, revision INTEGER NOT NULL CHECK(revision > 0), json_value TEXT NOT NULL, updated_at TEXT NOT NULL, updated_by TEXT NOT NULL);)";

inline constexpr std::string_view kAdminAccessPolicyV1 =
    R"(CREATE TABLE admin_access_policy (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), exposure TEXT NOT NULL CHECK(exposure IN ('loopback', 'external')), password_configured INTEGER NOT NULL CHECK(password_configured IN (0, 1))))";
inline constexpr std::string_view kAdminAccessPolicyV2 =
    R"(CREATE TABLE admin_access_policy_v2 (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), exposure TEXT NOT NULL CHECK(exposure IN ('loopback','lan','external')), password_configured INTEGER NOT NULL CHECK(password_configured IN (0,1))))";
// What SQLite stores after admin_access_policy_v2 is renamed.
inline constexpr std::string_view kAdminAccessPolicyFinal =
    R"(CREATE TABLE "admin_access_policy" (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), exposure TEXT NOT NULL CHECK(exposure IN ('loopback','lan','external')), password_configured INTEGER NOT NULL CHECK(password_configured IN (0,1))))";

inline constexpr std::string_view kAnnouncementDelivery =
    R"(CREATE TABLE IF NOT EXISTS announcement_delivery (subject_key BLOB PRIMARY KEY NOT NULL, sent_count INTEGER NOT NULL CHECK(sent_count >= 0), last_sent_at INTEGER NOT NULL))";

inline constexpr std::string_view kSmtpSettings =
    R"(CREATE TABLE smtp_settings (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), host TEXT NOT NULL, port INTEGER NOT NULL CHECK(port BETWEEN 1 AND 65535), transport_security TEXT NOT NULL CHECK(transport_security IN ('none', 'starttls', 'implicit-tls')), auth_mode TEXT NOT NULL CHECK(auth_mode IN ('none', 'username-password')), username TEXT NOT NULL, password_ciphertext BLOB))";

inline constexpr std::string_view kMsgservMessages =
    R"(CREATE TABLE msgserv_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, recipient TEXT NOT NULL, unread INTEGER NOT NULL CHECK(unread IN (0, 1)), stamp_date TEXT NOT NULL, stamp_time TEXT NOT NULL, sender TEXT NOT NULL, body TEXT NOT NULL))";
inline constexpr std::string_view kMsgservMessagesRecipientIndex =
    R"(CREATE INDEX msgserv_messages_recipient ON msgserv_messages (recipient, id))";

inline constexpr std::string_view kAuditEvents =
    R"(CREATE TABLE audit_events (id INTEGER PRIMARY KEY AUTOINCREMENT, occurred_at TEXT NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL, target TEXT NOT NULL, outcome TEXT NOT NULL, details_json TEXT NOT NULL CHECK(json_valid(details_json) = 1 AND json_type(details_json) = 'object')))";
inline constexpr std::string_view kAuditEventsRetentionIndex =
    R"(CREATE INDEX audit_events_retention_occurred_at ON audit_events(occurred_at))";

inline constexpr std::string_view kMetricBucketsV10 =
    "CREATE TABLE metric_buckets (\n"
    "  bucket_start_utc INTEGER NOT NULL,\n"
    "  bucket_width_seconds INTEGER NOT NULL\n"
    "    CHECK(bucket_width_seconds IN (60, 300, 1800, 7200)),\n"
    "  cpu_average REAL NOT NULL,\n"
    "  cpu_maximum REAL NOT NULL,\n"
    "  memory_average REAL NOT NULL,\n"
    "  memory_maximum INTEGER NOT NULL,\n"
    "  sample_count INTEGER NOT NULL CHECK(sample_count > 0),\n"
    "  CHECK(bucket_start_utc % bucket_width_seconds = 0),\n"
    "  PRIMARY KEY(bucket_start_utc, bucket_width_seconds)\n"
    ")";
inline constexpr std::string_view kMetricBucketsFinal =
    "CREATE TABLE metric_buckets (\n"
    "  bucket_start_utc INTEGER NOT NULL,\n"
    "  bucket_width_seconds INTEGER NOT NULL\n"
    "    CHECK(bucket_width_seconds IN (60, 300, 1800, 7200)),\n"
    "  cpu_average REAL NOT NULL,\n"
    "  cpu_maximum REAL NOT NULL,\n"
    "  memory_average REAL NOT NULL,\n"
    "  memory_maximum INTEGER NOT NULL,\n"
    "  sample_count INTEGER NOT NULL CHECK(sample_count > 0), online_users REAL, committed_files "
    "REAL, connected_links REAL, receive_bytes_per_second REAL, transmit_bytes_per_second REAL, "
    "searches INTEGER, transfers INTEGER, browses INTEGER, disk_read_bytes_per_second REAL, "
    "disk_write_bytes_per_second REAL, disk_free_bytes INTEGER,\n"
    "  CHECK(bucket_start_utc % bucket_width_seconds = 0),\n"
    "  PRIMARY KEY(bucket_start_utc, bucket_width_seconds)\n"
    ")";
inline constexpr std::string_view kMetricBucketsRangeIndex =
    "CREATE INDEX metric_buckets_range\n"
    "  ON metric_buckets(bucket_width_seconds, bucket_start_utc)";

// The key figures that metric buckets gained later, in their column order.
struct MetricKeyFigure {
  std::string_view name;
  std::string_view type;
};
inline constexpr MetricKeyFigure kMetricKeyFigures[] = {
    {"online_users", "REAL"},
    {"committed_files", "REAL"},
    {"connected_links", "REAL"},
    {"receive_bytes_per_second", "REAL"},
    {"transmit_bytes_per_second", "REAL"},
    {"searches", "INTEGER"},
    {"transfers", "INTEGER"},
    {"browses", "INTEGER"},
    {"disk_read_bytes_per_second", "REAL"},
    {"disk_write_bytes_per_second", "REAL"},
    {"disk_free_bytes", "INTEGER"},
};

}  // namespace brellix::persistence::schema_sql
