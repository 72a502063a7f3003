// Structure checks after each migration version. Every item reads only; the
// first deviation fails the check with InvalidSchema.
#include <initializer_list>
#include <string>
#include <vector>

#include "persistence/migrations.h"
#include "persistence/schema_sql.h"
#include <nlohmann/json.hpp>

#include "settings/point_settings.h"

namespace brellix::persistence {

namespace {

namespace sql = schema_sql;
using Result = PersistenceResult<void>;

Result invalid_schema() {
  return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidSchema));
}

// ------------------------------------------------------- accepted text forms

// Removes ", <definition>" from a stored CREATE text, as the form before the
// column was added.
std::string without_column(std::string text, std::string_view definition) {
  const std::string needle = ", " + std::string(definition);
  const auto at = text.find(needle);
  if (at != std::string::npos) text.erase(at, needle.size());
  return text;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct AcceptedForms {
  std::vector<std::string> linked_servers;        // 993, 914, 762, 620, 543
  std::vector<std::string> server_link_settings;  // 735, 554, 480, 411, 326, 247
  std::vector<std::string> user_link_sync;        // 648, 628, 521
};

const AcceptedForms& accepted_forms() {
  static const AcceptedForms forms = [] {
    AcceptedForms f;
    std::string ls(sql::kLinkedServersFinal);
    f.linked_servers.push_back(ls);
    ls = without_column(ls, "network_build TEXT NOT NULL DEFAULT '19' CHECK(network_build IN ('18', '19'))");
    f.linked_servers.push_back(ls);
    ls = without_column(ls,
                        "alias TEXT NOT NULL DEFAULT '' CHECK(length(alias) <= 253 AND instr(alias, char(13)) = 0 "
                        "AND instr(alias, char(10)) = 0 AND instr(alias, char(0)) = 0)");
    f.linked_servers.push_back(ls);
    ls = without_column(ls, "remote_password_ciphertext BLOB NOT NULL DEFAULT x''");
    ls = without_column(ls, "auth_mode TEXT NOT NULL DEFAULT 'password' CHECK(auth_mode IN ('resolve', 'password'))");
    f.linked_servers.push_back(ls);
    ls = without_column(ls, "redirect_target INTEGER NOT NULL DEFAULT 1 CHECK(redirect_target IN (0, 1))");
    f.linked_servers.push_back(ls);

    std::string sls(sql::kServerLinkSettingsFinal);
    f.server_link_settings.push_back(sls);
    sls = without_column(sls,
                         "meta_ports TEXT NOT NULL DEFAULT '8875' CHECK(length(meta_ports) <= 512 AND "
                         "instr(meta_ports, char(13)) = 0 AND instr(meta_ports, char(10)) = 0 AND "
                         "instr(meta_ports, char(0)) = 0)");
    f.server_link_settings.push_back(sls);
    sls = without_column(sls, "max_direct_links INTEGER NOT NULL DEFAULT 0 CHECK(max_direct_links >= 0)");
    f.server_link_settings.push_back(sls);
    sls = without_column(sls, "sync_blocks INTEGER NOT NULL DEFAULT 0 CHECK(sync_blocks IN (0, 1))");
    f.server_link_settings.push_back(sls);
    sls = without_column(sls, "accept_remote_users INTEGER NOT NULL DEFAULT 1 CHECK(accept_remote_users IN (0, 1))");
    f.server_link_settings.push_back(sls);
    sls = without_column(sls, "redirect_enabled INTEGER NOT NULL DEFAULT 0 CHECK(redirect_enabled IN (0, 1))");
    f.server_link_settings.push_back(sls);

    std::string uls(sql::kUserLinkSyncFinal);
    f.user_link_sync.push_back(uls);
    uls = replace_all(without_column(uls, "last_ipv6 TEXT"), "last_ipv4", "last_ip");
    f.user_link_sync.push_back(uls);
    uls = without_column(uls,
                         "credential_encoding TEXT NOT NULL DEFAULT 'raw' CHECK (credential_encoding IN "
                         "('raw','slavanap_encoded'))");
    f.user_link_sync.push_back(uls);
    return f;
  }();
  return forms;
}

// ---------------------------------------------------------------- item kinds

PersistenceResult<std::optional<std::string>> stored_text(Connection& c, std::string_view type,
                                                          std::string_view name) {
  auto statement = c.prepare("SELECT sql FROM sqlite_schema WHERE type = ?1 AND name = ?2");
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (auto ok = statement->bind_text(1, type); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  if (auto ok = statement->bind_text(2, name); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
  if (!*row) return std::optional<std::string>{};
  auto text = statement->column_optional_text(0);
  if (!text) return std::unexpected(PersistenceError::from(std::move(text.error())));
  return std::move(*text);
}

template <typename Texts>
Result require_text_among(Connection& c, std::string_view type, std::string_view name, const Texts& accepted) {
  auto text = stored_text(c, type, name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!text->has_value()) return invalid_schema();
  for (const auto& candidate : accepted) {
    if (**text == std::string_view(candidate)) return {};
  }
  return invalid_schema();
}

Result require_text(Connection& c, std::string_view type, std::string_view name, std::string_view expected) {
  return require_text_among(c, type, name, std::initializer_list<std::string_view>{expected});
}

Result require_triggers(Connection& c, std::span<const sql::RevisionTrigger> triggers) {
  for (const auto& trigger : triggers) {
    if (auto ok = require_text(c, "trigger", trigger.name, sql::revision_trigger_sql(trigger)); !ok) return ok;
  }
  return {};
}

Result require_count(Connection& c, std::string_view statement, std::int64_t expected) {
  auto value = query_int64(c, statement);
  if (!value) return std::unexpected(PersistenceError::from(std::move(value.error())));
  if (*value != expected) return invalid_schema();
  return {};
}

Result require_trigger_present(Connection& c, std::string_view trigger) {
  auto present = trigger_exists(c, trigger);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return invalid_schema();
  return {};
}

Result require_exact_columns(Connection& c, std::string_view table, const std::vector<TableColumnInfo>& expected) {
  auto columns = read_table_columns(c, "PRAGMA table_info('" + std::string(table) + "')");
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (*columns != expected) return invalid_schema();
  return {};
}

Result require_exact_indexes(Connection& c, std::string_view table, const std::vector<IndexListEntry>& expected) {
  auto indexes = read_index_list(c, "PRAGMA index_list('" + std::string(table) + "')");
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  if (*indexes != expected) return invalid_schema();
  return {};
}

Result require_exact_index_columns(Connection& c, std::string_view index,
                                   const std::vector<IndexColumnInfo>& expected) {
  auto columns = read_index_columns(c, index);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (*columns != expected) return invalid_schema();
  return {};
}

Result require_foreign_keys_hold(Connection& c) {
  auto statement = c.prepare("PRAGMA foreign_key_check");
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  auto row = statement->step();
  if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
  if (*row) return invalid_schema();
  return {};
}

// --------------------------------------------------------------- own items

#define BRELLIX_CHECK(expression)    \
  do {                               \
    if (auto ok_ = (expression); !ok_) return ok_; \
  } while (false)

Result items_v1(Connection& c) {
  BRELLIX_CHECK(require_columns(c, "schema_migrations", {"version", "applied_at", "checksum"}));
  BRELLIX_CHECK(require_columns(c, "users",
                                {"id", "username", "username_key", "username_key_version", "password_hash",
                                 "password_kind", "level", "enabled", "created_at", "updated_at", "created_by"}));
  BRELLIX_CHECK(require_columns(c, "application_secrets", {"name", "secret", "created_at"}));
  return require_columns(c, "admin_access_policy", {"singleton", "exposure", "password_configured"});
}

Result items_v2(Connection& c) {
  return require_columns(c, "app_settings", {"section", "revision", "json_value", "updated_at", "updated_by"});
}

Result items_v4(Connection& c) {
  BRELLIX_CHECK(require_columns(c, "registered_channel_state", {"singleton", "revision"}));
  return require_columns(c, "registered_channels", {"name", "topic", "is_private", "min_level", "sort_order"});
}

Result items_v5(Connection& c) {
  BRELLIX_CHECK(require_columns(c, "registered_channels",
                                {"name", "topic", "is_private", "min_level", "sort_order", "member_limit"}));
  return require_columns(c, "channel_runtime_policy",
                         {"singleton", "revision", "allow_dynamic_create", "max_channels_per_user",
                          "max_channels_total"});
}

Result items_v6(Connection& c) {
  BRELLIX_CHECK(items_v5(c));
  return require_columns(c, "channel_runtime_policy",
                         {"singleton", "revision", "allow_dynamic_create", "max_channels_per_user",
                          "max_channels_total", "max_channel_public_bytes"});
}

Result items_v8(Connection& c) {
  BRELLIX_CHECK(require_text(c, "table", "user_state", sql::kUserState));
  BRELLIX_CHECK(require_exact_columns(
      c, "user_state", {{"user_id", "BLOB", 1, 1}, {"generic_wallop_preference", "TEXT", 1, 0}}));
  auto keys = read_foreign_keys(c, "PRAGMA foreign_key_list('user_state')");
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (*keys != std::vector<ForeignKeyInfo>{{"users", "user_id", "id", "NO ACTION", "NO ACTION"}}) {
    return invalid_schema();
  }
  BRELLIX_CHECK(require_count(c,
                              "SELECT COUNT(*) FROM user_state WHERE user_id IS NULL OR generic_wallop_preference "
                              "IS NULL OR generic_wallop_preference NOT IN ('visible', 'hidden')",
                              0));
  BRELLIX_CHECK(require_count(c,
                              "SELECT COUNT(*) FROM users LEFT JOIN user_state ON user_state.user_id = users.id "
                              "WHERE user_state.user_id IS NULL",
                              0));
  return require_count(c,
                       "SELECT COUNT(*) FROM user_state LEFT JOIN users ON users.id = user_state.user_id WHERE "
                       "users.id IS NULL",
                       0);
}

Result items_v9(Connection& c) {
  BRELLIX_CHECK(require_text(c, "table", "audit_events", sql::kAuditEvents));
  BRELLIX_CHECK(require_text(c, "index", "audit_events_retention_occurred_at", sql::kAuditEventsRetentionIndex));
  BRELLIX_CHECK(require_exact_columns(c, "audit_events",
                                      {{"id", "INTEGER", 0, 1},
                                       {"occurred_at", "TEXT", 1, 0},
                                       {"actor", "TEXT", 1, 0},
                                       {"action", "TEXT", 1, 0},
                                       {"target", "TEXT", 1, 0},
                                       {"outcome", "TEXT", 1, 0},
                                       {"details_json", "TEXT", 1, 0}}));
  BRELLIX_CHECK(require_exact_indexes(c, "audit_events", {{"audit_events_retention_occurred_at", 0, "c", 0}}));
  return require_exact_index_columns(c, "audit_events_retention_occurred_at", {{0, "occurred_at"}});
}

Result items_v10(Connection& c) {
  auto text = stored_text(c, "table", "metric_buckets");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!text->has_value()) return invalid_schema();
  const bool final_form = **text == sql::kMetricBucketsFinal;
  if (!final_form && **text != sql::kMetricBucketsV10) return invalid_schema();
  BRELLIX_CHECK(require_text(c, "index", "metric_buckets_range", sql::kMetricBucketsRangeIndex));
  std::vector<TableColumnInfo> columns = {
      {"bucket_start_utc", "INTEGER", 1, 1}, {"bucket_width_seconds", "INTEGER", 1, 2},
      {"cpu_average", "REAL", 1, 0},         {"cpu_maximum", "REAL", 1, 0},
      {"memory_average", "REAL", 1, 0},      {"memory_maximum", "INTEGER", 1, 0},
      {"sample_count", "INTEGER", 1, 0}};
  if (final_form) {
    for (const auto& figure : sql::kMetricKeyFigures) {
      columns.push_back({std::string(figure.name), std::string(figure.type), 0, 0});
    }
  }
  BRELLIX_CHECK(require_exact_columns(c, "metric_buckets", columns));
  BRELLIX_CHECK(require_exact_indexes(c, "metric_buckets",
                                      {{"metric_buckets_range", 0, "c", 0},
                                       {"sqlite_autoindex_metric_buckets_1", 1, "pk", 0}}));
  BRELLIX_CHECK(require_exact_index_columns(c, "metric_buckets_range",
                                            {{0, "bucket_width_seconds"}, {1, "bucket_start_utc"}}));
  return require_exact_index_columns(c, "sqlite_autoindex_metric_buckets_1",
                                     {{0, "bucket_start_utc"}, {1, "bucket_width_seconds"}});
}

Result items_v12(Connection& c) {
  auto activity = stored_text(c, "table", "user_activity");
  if (!activity) return std::unexpected(std::move(activity.error()));
  auto bans = stored_text(c, "table", "ban_entries");
  if (!bans) return std::unexpected(std::move(bans.error()));
  auto bans_index = stored_text(c, "index", "ban_entries_banned_at_utc");
  if (!bans_index) return std::unexpected(std::move(bans_index.error()));
  if (!activity->has_value()) {
    auto has_ipv6 = column_exists(c, "user_link_sync", "last_ipv6");
    if (!has_ipv6) return std::unexpected(std::move(has_ipv6.error()));
    if (!*has_ipv6) return invalid_schema();
  } else if (**activity != sql::kUserActivity) {
    return invalid_schema();
  }
  if (!bans->has_value() || **bans != sql::kBanEntries) return invalid_schema();
  if (!bans_index->has_value() || **bans_index != sql::kBanEntriesBannedAtIndex) return invalid_schema();
  BRELLIX_CHECK(require_columns(c, "ban_entries",
                                {"id", "username", "ip_address", "banned_at_utc", "expires_at_utc", "reason"}));
  if (activity->has_value()) {
    BRELLIX_CHECK(require_columns(c, "user_activity",
                                  {"user_id", "transfer_bytes", "last_ip_address", "last_visit_utc"}));
    BRELLIX_CHECK(require_count(c,
                                "SELECT COUNT(*) FROM users LEFT JOIN user_activity ON user_activity.user_id = "
                                "users.id WHERE user_activity.user_id IS NULL",
                                0));
  }
  return {};
}

Result items_v13(Connection& c) {
  BRELLIX_CHECK(require_text(c, "table", "admin_read_revisions", sql::kAdminReadRevisions));
  BRELLIX_CHECK(require_triggers(c, sql::kAdminReadUsersTriggers));
  BRELLIX_CHECK(require_triggers(c, sql::kAdminReadBansTriggers));
  return require_count(
      c, "SELECT COUNT(*) FROM admin_read_revisions WHERE scope IN ('users', 'bans') AND revision >= 0", 2);
}

Result items_v14(Connection& c) {
  return require_columns(c, "linked_servers", {"hostname", "port", "enabled", "password_ciphertext"});
}

Result items_v15(Connection& c) {
  BRELLIX_CHECK(require_triggers(c, sql::kLinkedServersTriggers));
  return require_count(
      c, "SELECT COUNT(*) FROM admin_read_revisions WHERE scope = 'linked_servers' AND revision >= 0", 1);
}

Result items_v16(Connection& c) {
  BRELLIX_CHECK(require_text_among(c, "table", "user_link_sync", accepted_forms().user_link_sync));
  BRELLIX_CHECK(require_text(c, "table", "ban_link_sync", sql::kBanLinkSync));
  BRELLIX_CHECK(require_columns(c, "user_link_sync",
                                {"user_id", "password_ciphertext", "downloads", "uploads", "last_seen",
                                 "state_bits", "created", "created_by", "last_set_by"}));
  BRELLIX_CHECK(require_columns(
      c, "ban_link_sync", {"ban_id", "admin", "banned_at", "expires_at", "last_attempt", "using_value", "tries"}));
  BRELLIX_CHECK(require_count(c,
                              "SELECT COUNT(*) FROM users LEFT JOIN user_link_sync ON user_link_sync.user_id = "
                              "users.id WHERE user_link_sync.user_id IS NULL",
                              0));
  return require_count(c,
                       "SELECT COUNT(*) FROM ban_entries LEFT JOIN ban_link_sync ON ban_link_sync.ban_id = "
                       "ban_entries.id WHERE ban_link_sync.ban_id IS NULL",
                       0);
}

Result items_v17(Connection& c) { return require_triggers(c, sql::kLinkSyncTriggers); }

Result items_v18(Connection& c) {
  BRELLIX_CHECK(require_text_among(c, "table", "linked_servers", accepted_forms().linked_servers));
  BRELLIX_CHECK(require_text_among(c, "table", "server_link_settings", accepted_forms().server_link_settings));
  return require_count(c, "SELECT COUNT(*) FROM server_link_settings WHERE id = 1", 1);
}

Result items_v19(Connection& c) {
  BRELLIX_CHECK(require_text(c, "table", "registration_presence", sql::kRegistrationPresence));
  BRELLIX_CHECK(require_triggers(c, sql::kRegistrationPresenceTriggers));
  BRELLIX_CHECK(require_count(c,
                              "SELECT COUNT(*) FROM users LEFT JOIN registration_presence ON "
                              "registration_presence.user_id = users.id WHERE registration_presence.user_id IS NULL",
                              0));
  BRELLIX_CHECK(require_count(c,
                              "SELECT COUNT(*) FROM registration_presence LEFT JOIN users ON users.id = "
                              "registration_presence.user_id WHERE users.id IS NULL",
                              0));
  return require_foreign_keys_hold(c);
}

// The points section must exist and hold a JSON object with members.
Result points_section_test(Connection& c) {
  auto statement = c.prepare("SELECT revision, json_value FROM app_settings WHERE section = ?1");
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (auto ok = statement->bind_text(1, "points"); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
  if (!*row) return invalid_schema();
  auto revision = statement->column_int64(0);
  if (!revision) return std::unexpected(PersistenceError::from(std::move(revision.error())));
  auto json = statement->column_text(1);
  if (!json) return std::unexpected(PersistenceError::from(std::move(json.error())));
  const auto document = nlohmann::json::parse(*json, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object() || document.empty()) return invalid_schema();
  BRELLIX_CHECK(require_count(c,
                              "SELECT COUNT(*) FROM users LEFT JOIN point_accounts ON point_accounts.user_id = "
                              "users.id WHERE point_accounts.user_id IS NULL",
                              0));
  BRELLIX_CHECK(require_count(c,
                              "SELECT COUNT(*) FROM point_accounts LEFT JOIN users ON users.id = "
                              "point_accounts.user_id WHERE users.id IS NULL",
                              0));
  if (*revision < 0) return invalid_schema();
  return {};
}

Result items_v23(Connection& c) {
  BRELLIX_CHECK(require_text(c, "table", "point_accounts", sql::kPointAccounts));
  BRELLIX_CHECK(require_count(c,
                              "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('point_transactions', "
                              "'point_transactions_from_history', 'point_transactions_to_history', "
                              "'point_history_revisions')",
                              0));
  return points_section_test(c);
}

Result items_v24(Connection& c) {
  BRELLIX_CHECK(require_columns(c, "registered_channels",
                                {"name", "topic", "is_private", "min_level", "sort_order", "member_limit",
                                 "operators_json"}));
  return require_column_definition(c, "registered_channels", "operators_json", "TEXT", 1, "'[]'");
}

Result items_v25(Connection& c) {
  BRELLIX_CHECK(require_columns(c, "channel_bans", {"channel_name", "ban", "sort_order"}));
  return require_text(c, "table", "channel_bans", sql::kChannelBans);
}

Result items_v26(Connection& c) {
  BRELLIX_CHECK(require_columns(c, "registered_channels",
                                {"name", "topic", "is_private", "min_level", "sort_order", "member_limit",
                                 "operators_json", "is_moderated", "is_topic_changeable"}));
  BRELLIX_CHECK(require_column_definition(c, "registered_channels", "is_moderated", "INTEGER", 1, "0"));
  return require_column_definition(c, "registered_channels", "is_topic_changeable", "INTEGER", 1, "0");
}

Result items_v27(Connection& c) {
  BRELLIX_CHECK(require_columns(c, "registered_channels", {"voices_json"}));
  return require_column_definition(c, "registered_channels", "voices_json", "TEXT", 1, "'[]'");
}

Result items_v28(Connection& c) {
  BRELLIX_CHECK(require_columns(c, "friend_accounts", {"account_id"}));
  return require_triggers(c, sql::kFriendAccountsTriggers);
}

Result items_v29(Connection& c) {
  const auto& forms = accepted_forms();
  // The linked_servers forms from version 29 on: all but the version-18 one.
  const std::span<const std::string> links(forms.linked_servers.data(), forms.linked_servers.size() - 1);
  const std::span<const std::string> settings(forms.server_link_settings.data(),
                                              forms.server_link_settings.size() - 1);
  BRELLIX_CHECK(require_text_among(c, "table", "linked_servers", links));
  return require_text_among(c, "table", "server_link_settings", settings);
}

Result items_v30(Connection& c) {
  const auto& forms = accepted_forms();
  const std::span<const std::string> texts(forms.user_link_sync.data(), 2);
  BRELLIX_CHECK(require_text_among(c, "table", "user_link_sync", texts));
  BRELLIX_CHECK(require_columns(c, "user_link_sync", {"credential_encoding"}));
  return require_column_definition(c, "user_link_sync", "credential_encoding", "TEXT", 1, "'raw'");
}

Result items_v31(Connection& c) {
  BRELLIX_CHECK(require_columns(c, "server_link_settings", {"accept_remote_users"}));
  return require_column_definition(c, "server_link_settings", "accept_remote_users", "INTEGER", 1, "1");
}

Result items_v32(Connection& c) {
  return require_columns(c, "announcement_delivery", {"subject_key", "sent_count", "last_sent_at"});
}

Result items_v33(Connection& c) {
  BRELLIX_CHECK(require_trigger_present(c, "users_announcement_sender_insert"));
  return require_trigger_present(c, "users_announcement_sender_update");
}

Result items_v36(Connection& c) {
  return require_columns(c, "client_software_stats", {"normalized_key", "display_name", "login_count"});
}

Result items_v37(Connection& c) {
  BRELLIX_CHECK(require_columns(c, "registered_channels", {"motd"}));
  return require_column_definition(c, "registered_channels", "motd", "TEXT", 1, "''");
}

Result items_v38(Connection& c) { return require_columns(c, "filename_block_rules", {"sort_order", "rule_text"}); }

Result items_v39(Connection& c) {
  return require_columns(c, "server_link_settings",
                         {"hub_mode", "sync_bans", "sync_registered", "redirect_enabled", "accept_remote_users",
                          "sync_blocks"});
}

Result items_v40(Connection& c) {
  return require_columns(c, "server_link_settings",
                         {"hub_mode", "sync_bans", "sync_registered", "redirect_enabled", "accept_remote_users",
                          "sync_blocks", "max_direct_links"});
}

Result items_v41(Connection& c) {
  return require_columns(c, "msgserv_messages",
                         {"id", "recipient", "unread", "stamp_date", "stamp_time", "sender", "body"});
}

Result items_v42(Connection& c) { return require_columns(c, "password_deny_entries", {"sort_order", "password_text"}); }

Result items_v43(Connection& c) { return require_columns(c, "user_id_deny_entries", {"sort_order", "fragment_text"}); }

Result items_v59(Connection& c) {
  BRELLIX_CHECK(require_columns(c, "registered_channels", {"is_anonymous", "anonymous_label"}));
  BRELLIX_CHECK(require_columns(c, "channel_runtime_policy", {"anonymous_leech_identity", "anonymous_user_cap"}));
  BRELLIX_CHECK(require_columns(c, "login_consent", {"subject_key", "approved_at", "mistyped", "banned_until"}));
  BRELLIX_CHECK(require_columns(c, "smtp_settings",
                                {"singleton", "host", "port", "transport_security", "auth_mode", "username",
                                 "password_ciphertext"}));
  BRELLIX_CHECK(require_columns(c, "access_control_rules", {"id", "value", "kind", "action", "enabled"}));
  BRELLIX_CHECK(require_columns(c, "access_ban_provenance", {"ban_id", "rule_id"}));
  BRELLIX_CHECK(require_columns(c, "generated_password_settings",
                                {"singleton", "enabled", "mark_consented", "secret_ciphertext", "updated_at"}));
  BRELLIX_CHECK(require_columns(c, "account_recovery_emails", {"user_id", "address", "updated_at", "updated_by"}));
  BRELLIX_CHECK(require_columns(c, "password_reissue_pending",
                                {"user_id", "temporary_hash", "issued_at", "expires_at", "issued_by"}));
  BRELLIX_CHECK(require_columns(c, "smtp_settings",
                                {"singleton", "host", "port", "transport_security", "auth_mode", "username",
                                 "password_ciphertext", "sender_address"}));
  BRELLIX_CHECK(require_columns(c, "server_link_settings",
                                {"hub_mode", "sync_bans", "sync_registered", "redirect_enabled",
                                 "accept_remote_users", "sync_blocks", "max_direct_links", "meta_ports"}));
  BRELLIX_CHECK(require_columns(c, "linked_servers",
                                {"hostname", "port", "enabled", "password_ciphertext", "lan_override_ip",
                                 "compression_mode", "auto_reconnect", "reconnect_seconds", "redirect_target",
                                 "comment", "auth_mode", "remote_password_ciphertext"}));
  BRELLIX_CHECK(require_columns(c, "linked_servers", {"alias"}));
  return require_columns(c, "linked_servers", {"network_build"});
}

Result items_v60(Connection& c) {
  auto statement = c.prepare("SELECT json_value FROM app_settings WHERE section = ?1");
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (auto ok = statement->bind_text(1, "points"); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
  if (!*row) return invalid_schema();
  auto json = statement->column_text(0);
  if (!json) return std::unexpected(PersistenceError::from(std::move(json.error())));
  auto settings = settings::read_point_settings_text(*json);
  if (!settings || !settings::point_settings_valid(*settings)) return invalid_schema();
  return {};
}

Result items_v61(Connection& c) { return require_text(c, "table", "guild_peers", sql::kGuildPeers); }

Result items_v62(Connection& c) {
  return require_text(c, "table", "admin_access_policy", sql::kAdminAccessPolicyFinal);
}

Result items_v63(Connection& c) {
  BRELLIX_CHECK(require_count(c, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'user_activity'", 0));
  BRELLIX_CHECK(require_text(c, "table", "user_link_sync", sql::kUserLinkSyncFinal));
  return require_column_definition(c, "user_link_sync", "last_ipv6", "TEXT", 0, std::nullopt);
}

Result items_v64(Connection& c) { return require_text(c, "table", "metric_buckets", sql::kMetricBucketsFinal); }

Result items_v65(Connection& c) { return require_text(c, "table", "user_online_rates", sql::kUserOnlineRates); }

// The cumulative check of the versions from 16 on: the previous check, then
// the version's own items.
Result cumulative_check(Connection& c, std::int64_t version) {
  switch (version) {
    case 16:
      BRELLIX_CHECK(items_v9(c));
      BRELLIX_CHECK(items_v10(c));
      return items_v16(c);
    case 17: BRELLIX_CHECK(cumulative_check(c, 16)); return items_v17(c);
    case 18: BRELLIX_CHECK(cumulative_check(c, 17)); return items_v18(c);
    case 19: BRELLIX_CHECK(cumulative_check(c, 18)); return items_v19(c);
    case 23: BRELLIX_CHECK(cumulative_check(c, 19)); return items_v23(c);
    case 24: BRELLIX_CHECK(cumulative_check(c, 23)); return items_v24(c);
    case 25: BRELLIX_CHECK(cumulative_check(c, 24)); return items_v25(c);
    case 26: BRELLIX_CHECK(cumulative_check(c, 25)); return items_v26(c);
    case 27: BRELLIX_CHECK(cumulative_check(c, 26)); return items_v27(c);
    case 28: BRELLIX_CHECK(cumulative_check(c, 27)); return items_v28(c);
    case 29: BRELLIX_CHECK(cumulative_check(c, 28)); return items_v29(c);
    case 30: BRELLIX_CHECK(cumulative_check(c, 29)); return items_v30(c);
    case 31: BRELLIX_CHECK(cumulative_check(c, 30)); return items_v31(c);
    case 32: BRELLIX_CHECK(cumulative_check(c, 31)); return items_v32(c);
    case 33:
    case 34:
    case 35: BRELLIX_CHECK(cumulative_check(c, 32)); return items_v33(c);
    case 36: BRELLIX_CHECK(cumulative_check(c, 35)); return items_v36(c);
    case 37: BRELLIX_CHECK(cumulative_check(c, 36)); return items_v37(c);
    case 38: BRELLIX_CHECK(cumulative_check(c, 37)); return items_v38(c);
    case 39: BRELLIX_CHECK(cumulative_check(c, 38)); return items_v39(c);
    case 40: BRELLIX_CHECK(cumulative_check(c, 39)); return items_v40(c);
    case 41: BRELLIX_CHECK(cumulative_check(c, 40)); return items_v41(c);
    case 42: BRELLIX_CHECK(cumulative_check(c, 41)); return items_v42(c);
    case 43: BRELLIX_CHECK(cumulative_check(c, 42)); return items_v43(c);
    case 59: BRELLIX_CHECK(cumulative_check(c, 43)); return items_v59(c);
    case 60: BRELLIX_CHECK(cumulative_check(c, 59)); return items_v60(c);
    case 61: BRELLIX_CHECK(cumulative_check(c, 60)); return items_v61(c);
    case 62: BRELLIX_CHECK(cumulative_check(c, 61)); return items_v62(c);
    case 63: BRELLIX_CHECK(cumulative_check(c, 62)); return items_v63(c);
    case 64: BRELLIX_CHECK(cumulative_check(c, 63)); return items_v64(c);
    case 65: BRELLIX_CHECK(cumulative_check(c, 64)); return items_v65(c);
    default: return {};
  }
}

#undef BRELLIX_CHECK

}  // namespace

PersistenceResult<void> verify_schema_after_version(Connection& connection, std::int64_t version) {
  switch (version) {
    case 1: return items_v1(connection);
    case 2: return items_v2(connection);
    case 4: return items_v4(connection);
    case 5: return items_v5(connection);
    case 6: return items_v6(connection);
    case 8: return items_v8(connection);
    case 9: return items_v9(connection);
    case 10: return items_v10(connection);
    case 12: return items_v12(connection);
    case 13: return items_v13(connection);
    case 14: return items_v14(connection);
    case 15: return items_v15(connection);
    default: return cumulative_check(connection, version);
  }
}

}  // namespace brellix::persistence
