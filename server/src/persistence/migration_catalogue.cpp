#include "persistence/migration_catalogue.h"

#include <array>
#include <initializer_list>

#include "persistence/migrations.h"
#include "persistence/reserved_name_keys.h"
#include "persistence/schema_pragmas.h"
#include "persistence/schema_sql.h"
#include "settings/point_settings.h"

namespace brellix::persistence {

namespace sql = schema_sql;

std::string schema_sql::revision_trigger_sql(const RevisionTrigger& trigger) {
  std::string text = "CREATE TRIGGER ";
  text += trigger.name;
  text += " AFTER ";
  text += trigger.event;
  text += " ON ";
  text += trigger.table;
  text += " BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = '";
  text += trigger.scope;
  text += "'; END";
  return text;
}

PersistenceResult<void> run_statement(Connection& connection, std::string_view statement) {
  auto done = connection.execute(statement);
  if (!done) return std::unexpected(PersistenceError::from(std::move(done.error())));
  return {};
}

namespace {

using Result = PersistenceResult<void>;

Result invalid_schema() {
  return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidSchema));
}

Result run_all(Connection& c, std::initializer_list<std::string_view> statements) {
  for (auto statement : statements) {
    if (auto ok = run_statement(c, statement); !ok) return ok;
  }
  return {};
}

Result create_triggers(Connection& c, std::span<const sql::RevisionTrigger> triggers) {
  for (const auto& trigger : triggers) {
    if (auto ok = run_statement(c, sql::revision_trigger_sql(trigger)); !ok) return ok;
  }
  return {};
}

Result run_with_integers(Connection& c, std::string_view statement, std::int64_t first,
                         std::int64_t second) {
  auto prepared = c.prepare(statement);
  if (!prepared) return std::unexpected(PersistenceError::from(std::move(prepared.error())));
  if (auto ok = prepared->bind(1, first); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  if (auto ok = prepared->bind(2, second); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  if (auto ok = prepared->run(); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  return {};
}

Result run_with_texts(Connection& c, std::string_view statement, std::string_view first,
                      std::string_view second) {
  auto prepared = c.prepare(statement);
  if (!prepared) return std::unexpected(PersistenceError::from(std::move(prepared.error())));
  if (auto ok = prepared->bind_text(1, first); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  if (auto ok = prepared->bind_text(2, second); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  if (auto ok = prepared->run(); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  return {};
}

Result nothing(Connection&, MigrationRunState&) { return {}; }

// ------------------------------------------------------------ versions 1-32

Result v1_foundation(Connection& c, MigrationRunState&) {
  return run_all(c, {sql::kUsers, sql::kApplicationSecrets, sql::kAdminAccessPolicyV1,
                     "INSERT INTO admin_access_policy (singleton, exposure, password_configured) "
                     "VALUES (1, 'loopback', 0)"});
}

Result v2_app_settings(Connection& c, MigrationRunState&) {
  auto done = c.execute_batch(sql::kAppSettingsBatch);
  if (!done) return std::unexpected(PersistenceError::from(std::move(done.error())));
  return {};
}

Result v3_protocol_locale(Connection& c, MigrationRunState&) { return upgrade_runtime_document_v3(c); }

Result v4_registered_channels(Connection& c, MigrationRunState&) {
  return run_all(c, {sql::kRegisteredChannelState,
                     "INSERT INTO registered_channel_state (singleton, revision) VALUES (1, 1)",
                     sql::kRegisteredChannels});
}

Result v5_channel_membership(Connection& c, MigrationRunState&) {
  if (auto ok = run_all(c, {"ALTER TABLE registered_channels ADD COLUMN member_limit INTEGER NOT NULL "
                            "DEFAULT 100 CHECK(member_limit BETWEEN 2 AND 65535)",
                            sql::kChannelRuntimePolicy});
      !ok) {
    return ok;
  }
  return run_with_integers(c,
                           "INSERT INTO channel_runtime_policy (singleton, revision, allow_dynamic_create, "
                           "max_channels_per_user, max_channels_total) VALUES (1, 1, 0, ?1, ?2)",
                           10, 100);
}

Result v6_channel_public(Connection& c, MigrationRunState&) {
  return run_statement(c,
                       "ALTER TABLE channel_runtime_policy ADD COLUMN max_channel_public_bytes INTEGER NOT "
                       "NULL DEFAULT 8192 CHECK(max_channel_public_bytes BETWEEN 1 AND 65535)");
}

Result v7_login_policy(Connection& c, MigrationRunState&) { return upgrade_runtime_document_v7(c); }

Result v8_user_state(Connection& c, MigrationRunState&) {
  if (auto ok = run_statement(c, sql::kUserState); !ok) return ok;
  auto filled = run_statement(
      c, "INSERT INTO user_state (user_id, generic_wallop_preference) SELECT id, 'visible' FROM users");
  if (!filled && filled.error().storage.is_constraint()) return invalid_schema();
  return filled;
}

Result v9_audit_events(Connection& c, MigrationRunState&) {
  return run_all(c, {sql::kAuditEvents, sql::kAuditEventsRetentionIndex});
}

Result v10_metric_buckets(Connection& c, MigrationRunState&) {
  return run_all(c, {sql::kMetricBucketsV10, sql::kMetricBucketsRangeIndex});
}

Result v11_log_output(Connection& c, MigrationRunState&) {
  return run_statement(
      c,
      "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
      "('log_output', 1, '{\"loginLogout\":true,\"searchRequests\":true,\"fileTransfers\":true}', "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'migration-v11')");
}

Result v12_admin_read_models(Connection& c, MigrationRunState&) {
  return run_all(c, {sql::kUserActivity, "INSERT INTO user_activity (user_id) SELECT users.id FROM users",
                     sql::kBanEntries, sql::kBanEntriesBannedAtIndex});
}

Result v13_admin_read_revisions(Connection& c, MigrationRunState&) {
  if (auto ok = run_all(c, {sql::kAdminReadRevisions,
                            "INSERT INTO admin_read_revisions (scope, revision) VALUES ('users', 0), ('bans', 0)"});
      !ok) {
    return ok;
  }
  if (auto ok = create_triggers(c, sql::kAdminReadUsersTriggers); !ok) return ok;
  return create_triggers(c, sql::kAdminReadBansTriggers);
}

Result v14_linked_servers(Connection& c, MigrationRunState&) {
  return run_statement(c, sql::kLinkedServersV14);
}

Result v15_linked_server_revisions(Connection& c, MigrationRunState&) {
  if (auto ok = run_statement(c, "INSERT INTO admin_read_revisions (scope, revision) VALUES ('linked_servers', 0)");
      !ok) {
    return ok;
  }
  return create_triggers(c, sql::kLinkedServersTriggers);
}

Result v16_link_sync_fields(Connection& c, MigrationRunState&) {
  return run_all(c, {sql::kUserLinkSyncV16, sql::kBanLinkSync,
                     "INSERT INTO user_link_sync (user_id, password_ciphertext, created, created_by, last_set_by) "
                     "SELECT id, NULL, created_at, created_by, created_by FROM users",
                     "INSERT INTO ban_link_sync (ban_id) SELECT id FROM ban_entries"});
}

Result v17_link_sync_revisions(Connection& c, MigrationRunState&) {
  return create_triggers(c, sql::kLinkSyncTriggers);
}

Result v18_link_runtime_settings(Connection& c, MigrationRunState&) {
  return run_all(
      c, {"ALTER TABLE linked_servers ADD COLUMN lan_override_ip TEXT",
          "ALTER TABLE linked_servers ADD COLUMN compression_mode TEXT NOT NULL DEFAULT 'auto' "
          "CHECK(compression_mode IN ('none', 'max', 'auto'))",
          "ALTER TABLE linked_servers ADD COLUMN auto_reconnect INTEGER NOT NULL DEFAULT 1 "
          "CHECK(auto_reconnect IN (0, 1))",
          "ALTER TABLE linked_servers ADD COLUMN reconnect_seconds INTEGER NOT NULL DEFAULT 60 "
          "CHECK(reconnect_seconds >= 1)",
          "ALTER TABLE linked_servers ADD COLUMN comment TEXT NOT NULL DEFAULT ''",
          sql::kServerLinkSettingsV18,
          "INSERT INTO server_link_settings (id, hub_mode, sync_bans, sync_registered) VALUES (1, 0, 1, 1)"});
}

Result v19_registration_presence(Connection& c, MigrationRunState&) {
  if (auto ok = run_all(c, {sql::kRegistrationPresence,
                            "INSERT INTO registration_presence (user_id, present) SELECT id, 1 FROM users"});
      !ok) {
    return ok;
  }
  return create_triggers(c, sql::kRegistrationPresenceTriggers);
}

Result v20_point_ledger(Connection& c, MigrationRunState&) {
  if (auto ok = run_statement(c, sql::kPointAccounts); !ok) return ok;
  if (auto ok = run_with_texts(c,
                               "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
                               "VALUES (?1, 1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'migration-v20')",
                               "points", settings::kDefaultPointSettingsJson);
      !ok) {
    return ok;
  }
  return run_statement(c,
                       "INSERT INTO point_accounts (user_id, balance, updated_at) SELECT id, 0, "
                       "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM users");
}

Result v23_point_balance_only(Connection& c, MigrationRunState&) {
  auto stored = read_point_accounts_sql(c);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value() || **stored != sql::kPointAccounts) {
    if (auto ok = run_all(c, {"ALTER TABLE point_accounts RENAME TO point_accounts_v23_legacy", sql::kPointAccounts,
                              "INSERT INTO point_accounts (user_id, balance, updated_at) SELECT user_id, "
                              "balance, updated_at FROM point_accounts_v23_legacy",
                              "DROP TABLE point_accounts_v23_legacy"});
        !ok) {
      return ok;
    }
  }
  return run_all(c, {"DROP TABLE IF EXISTS point_history_revisions",
                     "DROP INDEX IF EXISTS point_transactions_from_history",
                     "DROP INDEX IF EXISTS point_transactions_to_history",
                     "DROP TABLE IF EXISTS point_transactions"});
}

Result v24_channel_operators(Connection& c, MigrationRunState&) {
  auto present = column_exists(c, "registered_channels", "operators_json");
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return verify_schema_after_version(c, 24);
  return run_statement(c,
                       "ALTER TABLE registered_channels ADD COLUMN operators_json TEXT NOT NULL DEFAULT '[]' "
                       "CHECK(json_valid(operators_json) = 1 AND json_type(operators_json) = 'array')");
}

Result v25_channel_bans(Connection& c, MigrationRunState&) {
  auto exists = channel_bans_table_exists(c);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return verify_schema_after_version(c, 25);
  return run_statement(c, sql::kChannelBans);
}

Result v26_channel_modes(Connection& c, MigrationRunState&) {
  auto moderated = column_exists(c, "registered_channels", "is_moderated");
  if (!moderated) return std::unexpected(std::move(moderated.error()));
  auto changeable = column_exists(c, "registered_channels", "is_topic_changeable");
  if (!changeable) return std::unexpected(std::move(changeable.error()));
  if (*moderated && *changeable) return verify_schema_after_version(c, 26);
  if (*moderated || *changeable) return invalid_schema();
  return run_all(c, {"ALTER TABLE registered_channels ADD COLUMN is_moderated INTEGER NOT NULL DEFAULT 0 "
                     "CHECK(is_moderated IN (0, 1))",
                     "ALTER TABLE registered_channels ADD COLUMN is_topic_changeable INTEGER NOT NULL DEFAULT 0 "
                     "CHECK(is_topic_changeable IN (0, 1))",
                     "UPDATE registered_channels SET is_topic_changeable = 1 WHERE topic <> ''"});
}

Result v27_channel_voices(Connection& c, MigrationRunState&) {
  auto present = column_exists(c, "registered_channels", "voices_json");
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return verify_schema_after_version(c, 27);
  return run_statement(c,
                       "ALTER TABLE registered_channels ADD COLUMN voices_json TEXT NOT NULL DEFAULT '[]' "
                       "CHECK(json_valid(voices_json) = 1 AND json_type(voices_json) = 'array')");
}

Result v28_friend_accounts(Connection& c, MigrationRunState&) {
  auto exists = friend_accounts_table_exists(c);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) {
    if (auto ok = require_columns(c, "friend_accounts", {"account_id"}); !ok) return ok;
  } else if (auto ok = run_statement(c, sql::kFriendAccounts); !ok) {
    return ok;
  }
  for (const auto& trigger : sql::kFriendAccountsTriggers) {
    auto present = trigger_exists(c, trigger.name);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) continue;
    if (auto ok = run_statement(c, sql::revision_trigger_sql(trigger)); !ok) return ok;
  }
  return {};
}

Result v29_link_redirect_settings(Connection& c, MigrationRunState&) {
  if (auto ok = run_all(
          c, {"ALTER TABLE linked_servers RENAME TO linked_servers_v28", sql::kLinkedServersV29,
              "INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext, lan_override_ip, "
              "compression_mode, auto_reconnect, reconnect_seconds, redirect_target, comment) SELECT hostname, "
              "port, enabled, password_ciphertext, lan_override_ip, compression_mode, auto_reconnect, "
              "reconnect_seconds, 1, comment FROM linked_servers_v28",
              "DROP TABLE linked_servers_v28"});
      !ok) {
    return ok;
  }
  if (auto ok = create_triggers(c, sql::kLinkedServersTriggers); !ok) return ok;
  return run_all(c, {"ALTER TABLE server_link_settings RENAME TO server_link_settings_v28",
                     sql::kServerLinkSettingsV29,
                     "INSERT INTO server_link_settings (id, hub_mode, sync_bans, sync_registered, "
                     "redirect_enabled) SELECT id, hub_mode, sync_bans, sync_registered, 0 FROM "
                     "server_link_settings_v28",
                     "DROP TABLE server_link_settings_v28"});
}

Result v30_credential_encoding(Connection& c, MigrationRunState&) {
  auto stored = read_user_link_sync_sql(c);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value() || **stored != sql::kUserLinkSyncV16) return invalid_schema();
  return run_statement(c,
                       "ALTER TABLE user_link_sync ADD COLUMN credential_encoding TEXT NOT NULL DEFAULT 'raw' "
                       "CHECK (credential_encoding IN ('raw','slavanap_encoded'))");
}

Result v31_accept_remote_users(Connection& c, MigrationRunState&) {
  return run_statement(c,
                       "ALTER TABLE server_link_settings ADD COLUMN accept_remote_users INTEGER NOT NULL "
                       "DEFAULT 1 CHECK(accept_remote_users IN (0, 1))");
}

Result v32_announcement_delivery(Connection& c, MigrationRunState&) {
  return run_statement(c, sql::kAnnouncementDelivery);
}

// ----------------------------------------------------------- versions 33-65

Result v33_sender_guard(Connection& c, MigrationRunState&) {
  return run_all(c, {sql::kUsersSenderInsertV33, sql::kUsersSenderUpdateV33});
}

Result drop_sender_guards(Connection& c) {
  return run_all(c, {"DROP TRIGGER users_announcement_sender_insert",
                     "DROP TRIGGER users_announcement_sender_update"});
}

Result v34_sender_key(Connection& c, MigrationRunState&) {
  if (auto ok = store_announcement_sender_key(c); !ok) return ok;
  if (auto ok = drop_sender_guards(c); !ok) return ok;
  return run_all(c, {sql::kUsersSenderInsertV33, sql::kUsersSenderUpdateV33});
}

Result v35_role_labels(Connection& c, MigrationRunState&) {
  if (auto ok = store_role_reserved_keys(c); !ok) return ok;
  if (auto ok = drop_sender_guards(c); !ok) return ok;
  return run_all(c, {sql::kUsersSenderInsert, sql::kUsersSenderUpdate});
}

Result v36_client_software_stats(Connection& c, MigrationRunState&) {
  return run_statement(c, sql::kClientSoftwareStats);
}

Result v37_channel_motd(Connection& c, MigrationRunState&) {
  return run_statement(c, "ALTER TABLE registered_channels ADD COLUMN motd TEXT NOT NULL DEFAULT ''");
}

Result v38_filename_block_rules(Connection& c, MigrationRunState&) {
  return run_statement(c, sql::kFilenameBlockRules);
}

Result v39_sync_blocks(Connection& c, MigrationRunState&) {
  return run_all(c, {"ALTER TABLE server_link_settings ADD COLUMN sync_blocks INTEGER NOT NULL DEFAULT 0 "
                     "CHECK(sync_blocks IN (0, 1))",
                     "UPDATE server_link_settings SET sync_blocks = hub_mode"});
}

Result v40_max_direct_links(Connection& c, MigrationRunState&) {
  return run_statement(c,
                       "ALTER TABLE server_link_settings ADD COLUMN max_direct_links INTEGER NOT NULL DEFAULT 0 "
                       "CHECK(max_direct_links >= 0)");
}

Result v41_msgserv_messages(Connection& c, MigrationRunState&) {
  return run_all(c, {sql::kMsgservMessages, sql::kMsgservMessagesRecipientIndex});
}

Result v42_password_deny(Connection& c, MigrationRunState&) {
  return run_statement(c, sql::kPasswordDenyEntries);
}

Result v43_user_id_deny(Connection& c, MigrationRunState&) {
  return run_statement(c, sql::kUserIdDenyEntries);
}

Result v44_anonymous_channel(Connection& c, MigrationRunState&) {
  return run_all(c, {"ALTER TABLE registered_channels ADD COLUMN is_anonymous INTEGER NOT NULL DEFAULT 0 "
                     "CHECK(is_anonymous IN (0, 1))",
                     "ALTER TABLE registered_channels ADD COLUMN anonymous_label TEXT NOT NULL DEFAULT ''"});
}

Result v45_anonymous_policy(Connection& c, MigrationRunState&) {
  return run_all(c, {"ALTER TABLE channel_runtime_policy ADD COLUMN anonymous_leech_identity INTEGER NOT NULL "
                     "DEFAULT 1 CHECK(anonymous_leech_identity IN (0, 1))",
                     "ALTER TABLE channel_runtime_policy ADD COLUMN anonymous_user_cap INTEGER NOT NULL DEFAULT "
                     "1000 CHECK(anonymous_user_cap BETWEEN 2 AND 65535)"});
}

Result v46_login_consent(Connection& c, MigrationRunState&) { return run_statement(c, sql::kLoginConsent); }

Result v47_smtp_settings(Connection& c, MigrationRunState&) { return run_statement(c, sql::kSmtpSettings); }

Result v48_access_control_rules(Connection& c, MigrationRunState&) {
  return run_statement(c, sql::kAccessControlRules);
}

Result v49_access_ban_provenance(Connection& c, MigrationRunState&) {
  return run_statement(c, sql::kAccessBanProvenance);
}

Result v50_generated_password(Connection& c, MigrationRunState&) {
  return run_statement(c, sql::kGeneratedPasswordSettings);
}

Result v51_password_recovery(Connection& c, MigrationRunState&) {
  return run_all(c, {sql::kAccountRecoveryEmails, sql::kPasswordReissuePending});
}

Result v52_smtp_sender(Connection& c, MigrationRunState&) {
  return run_statement(c,
                       "ALTER TABLE smtp_settings ADD COLUMN sender_address TEXT NOT NULL DEFAULT '' "
                       "CHECK(length(sender_address) <= 254 AND instr(sender_address, char(13)) = 0 AND "
                       "instr(sender_address, char(10)) = 0 AND instr(sender_address, char(0)) = 0)");
}

Result v53_meta_ports(Connection& c, MigrationRunState&) {
  return run_statement(c,
                       "ALTER TABLE server_link_settings ADD COLUMN meta_ports TEXT NOT NULL DEFAULT '8875' "
                       "CHECK(length(meta_ports) <= 512 AND instr(meta_ports, char(13)) = 0 AND "
                       "instr(meta_ports, char(10)) = 0 AND instr(meta_ports, char(0)) = 0)");
}

Result v54_link_auth_mode(Connection& c, MigrationRunState&) {
  return run_all(c, {"ALTER TABLE linked_servers ADD COLUMN auth_mode TEXT NOT NULL DEFAULT 'password' "
                     "CHECK(auth_mode IN ('resolve', 'password'))",
                     "ALTER TABLE linked_servers ADD COLUMN remote_password_ciphertext BLOB NOT NULL DEFAULT x''",
                     "UPDATE linked_servers SET remote_password_ciphertext = password_ciphertext"});
}

Result v55_link_alias(Connection& c, MigrationRunState&) {
  return run_statement(c,
                       "ALTER TABLE linked_servers ADD COLUMN alias TEXT NOT NULL DEFAULT '' CHECK(length(alias) "
                       "<= 253 AND instr(alias, char(13)) = 0 AND instr(alias, char(10)) = 0 AND instr(alias, "
                       "char(0)) = 0)");
}

Result v56_winmx_abolition(Connection& c, MigrationRunState&) { return drop_retired_runtime_keys_v56(c); }

Result v57_max_sessions(Connection& c, MigrationRunState& state) { return clamp_max_sessions_v57(c, state); }

Result v59_network_build(Connection& c, MigrationRunState&) {
  auto present = column_exists(c, "linked_servers", "network_build");
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  return run_statement(c,
                       "ALTER TABLE linked_servers ADD COLUMN network_build TEXT NOT NULL DEFAULT '19' "
                       "CHECK(network_build IN ('18', '19'))");
}

Result v60_point_negative_limit(Connection& c, MigrationRunState&) {
  if (auto ok = ensure_point_negative_limit_v60(c); !ok) return ok;
  return run_statement(c,
                       "UPDATE point_accounts SET balance = 0, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', "
                       "'now') WHERE balance < 0");
}

Result v61_guild_peers(Connection& c, MigrationRunState&) {
  auto count = count_guild_peers_tables(c);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count == 1) return {};
  return run_statement(c, sql::kGuildPeers);
}

Result v62_admin_access_lan(Connection& c, MigrationRunState&) {
  return run_all(c, {sql::kAdminAccessPolicyV2,
                     "INSERT INTO admin_access_policy_v2 (singleton, exposure, password_configured) SELECT "
                     "singleton, exposure, password_configured FROM admin_access_policy",
                     "DROP TABLE admin_access_policy",
                     "ALTER TABLE admin_access_policy_v2 RENAME TO admin_access_policy"});
}

Result v63_last_seen(Connection& c, MigrationRunState&) {
  auto activity_tables = count_user_activity_tables(c);
  if (!activity_tables) return std::unexpected(std::move(activity_tables.error()));
  auto has_last_ip = column_exists(c, "user_link_sync", "last_ip");
  if (!has_last_ip) return std::unexpected(std::move(has_last_ip.error()));
  if (*has_last_ip) {
    if (auto ok = run_statement(c, "ALTER TABLE user_link_sync RENAME COLUMN last_ip TO last_ipv4"); !ok) return ok;
  }
  auto has_ipv6 = column_exists(c, "user_link_sync", "last_ipv6");
  if (!has_ipv6) return std::unexpected(std::move(has_ipv6.error()));
  if (!*has_ipv6) {
    if (auto ok = run_statement(c, "ALTER TABLE user_link_sync ADD COLUMN last_ipv6 TEXT"); !ok) return ok;
  }
  if (*activity_tables == 1) {
    auto has_visit = column_exists(c, "user_activity", "last_visit_utc");
    if (!has_visit) return std::unexpected(std::move(has_visit.error()));
    if (*has_visit) {
      if (auto ok = run_statement(
              c, "UPDATE user_link_sync SET last_seen = unixepoch(user_activity.last_visit_utc) FROM "
                 "user_activity WHERE user_activity.user_id = user_link_sync.user_id AND "
                 "unixepoch(user_activity.last_visit_utc) > user_link_sync.last_seen");
          !ok) {
        return ok;
      }
    }
    return run_statement(c, "DROP TABLE user_activity");
  }
  return {};
}

Result v64_metric_kpi_columns(Connection& c, MigrationRunState&) {
  for (const auto& figure : sql::kMetricKeyFigures) {
    auto present = column_exists(c, "metric_buckets", figure.name);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) continue;
    std::string statement = "ALTER TABLE metric_buckets ADD COLUMN ";
    statement += figure.name;
    statement += ' ';
    statement += figure.type;
    if (auto ok = run_statement(c, statement); !ok) return ok;
  }
  return {};
}

Result v65_user_online_rates(Connection& c, MigrationRunState&) {
  auto count = count_user_online_rates_tables(c);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count == 1) return {};
  return run_statement(c, sql::kUserOnlineRates);
}

constexpr std::array<MigrationEntry, kCurrentSchemaVersion> kCatalogue = {{
    {1, "foundation-v1", v1_foundation},
    {2, "app-settings-v2", v2_app_settings},
    {3, "protocol-locale-v3", v3_protocol_locale},
    {4, "registered-channels-v4", v4_registered_channels},
    {5, "channel-membership-v5", v5_channel_membership},
    {6, "channel-public-v6", v6_channel_public},
    {7, "login-policy-v7", v7_login_policy},
    {8, "user-state-v8", v8_user_state},
    {9, "audit-events-v9", v9_audit_events},
    {10, "metric-buckets-v10", v10_metric_buckets},
    {11, "log-output-settings-v11", v11_log_output},
    {12, "admin-read-models-v12", v12_admin_read_models},
    {13, "admin-read-revisions-v13", v13_admin_read_revisions},
    {14, "linked-servers-v14", v14_linked_servers},
    {15, "linked-server-revisions-v15", v15_linked_server_revisions},
    {16, "link-sync-fields-v16", v16_link_sync_fields},
    {17, "link-sync-revisions-v17", v17_link_sync_revisions},
    {18, "link-runtime-settings-v18", v18_link_runtime_settings},
    {19, "registration-presence-v19", v19_registration_presence},
    {20, "point-ledger-v20", v20_point_ledger},
    {21, "point-ledger-restrictive-fks-v21", nothing},
    {22, "point-history-revisions-v22", nothing},
    {23, "point-balance-only-v23", v23_point_balance_only},
    {24, "channel-operators-v24", v24_channel_operators},
    {25, "channel-bans-v25", v25_channel_bans},
    {26, "channel-modes-v26", v26_channel_modes},
    {27, "channel-voices-v27", v27_channel_voices},
    {28, "friend-accounts-v28", v28_friend_accounts},
    {29, "link-redirect-settings-v29", v29_link_redirect_settings},
    {30, "credential-encoding-v30", v30_credential_encoding},
    {31, "accept-remote-users-v31", v31_accept_remote_users},
    {32, "announcement-delivery-v32", v32_announcement_delivery},
    {33, "announcement-sender-guard-v33", v33_sender_guard},
    {34, "announcement-sender-key-v34", v34_sender_key},
    {35, "role-label-reservation-v35", v35_role_labels},
    {36, "client-software-stats-v36", v36_client_software_stats},
    {37, "channel-motd-v37", v37_channel_motd},
    {38, "filename-block-rules-v38", v38_filename_block_rules},
    {39, "sync-blocks-v39", v39_sync_blocks},
    {40, "max-direct-links-v40", v40_max_direct_links},
    {41, "msgserv-messages-v41", v41_msgserv_messages},
    {42, "password-deny-entries-v42", v42_password_deny},
    {43, "user-id-deny-entries-v43", v43_user_id_deny},
    {44, "anonymous-channel-v44", v44_anonymous_channel},
    {45, "anonymous-channel-policy-v45", v45_anonymous_policy},
    {46, "login-consent-v46", v46_login_consent},
    {47, "smtp-settings-v47", v47_smtp_settings},
    {48, "access-control-rules-v48", v48_access_control_rules},
    {49, "access-ban-provenance-v49", v49_access_ban_provenance},
    {50, "generated-password-v50", v50_generated_password},
    {51, "password-recovery-v51", v51_password_recovery},
    {52, "smtp-sender-v52", v52_smtp_sender},
    {53, "meta-ports-v53", v53_meta_ports},
    {54, "link-auth-mode-v54", v54_link_auth_mode},
    {55, "link-alias-v55", v55_link_alias},
    {56, "winmx-abolition-v56", v56_winmx_abolition},
    {57, "max-sessions-ceiling-v57", v57_max_sessions},
    {58, "filename-block-literal-rules-v58", nothing},
    {59, "link-network-build-v59", v59_network_build},
    {60, "point-negative-limit-v60", v60_point_negative_limit},
    {61, "guild-peers-v61", v61_guild_peers},
    {62, "admin-access-lan-v62", v62_admin_access_lan},
    {63, "last-seen-unification-v63", v63_last_seen},
    {64, "metric-kpi-columns-v64", v64_metric_kpi_columns},
    {65, "user-online-rates-v65", v65_user_online_rates},
}};

}  // namespace

std::span<const MigrationEntry> migration_catalogue() { return kCatalogue; }

const std::array<std::string_view, kCurrentSchemaVersion> migration_names = [] {
  std::array<std::string_view, kCurrentSchemaVersion> names{};
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) names[i] = kCatalogue[i].name;
  return names;
}();

}  // namespace brellix::persistence
