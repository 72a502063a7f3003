#include <gtest/gtest.h>

#include <functional>

#include "settings/store/section_store.h"
#include "settings/store/snapshot_load.h"
#include "store_fixture.h"
#include "texts/protocol_text.h"
#include "testkit/runtime_document_text.h"

namespace brellix::settings {
namespace {

using testing::StoreTest;
using Kind = OpenNapSettingsErrorKind;

class SectionStoreTest : public StoreTest {};

TEST_F(SectionStoreTest, ReadsUpdatesAndGuardsTheRevision) {
  auto connection = connect();
  auto absent = read_settings_section(connection, "management_ui");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  exec("INSERT INTO app_settings VALUES ('s', 8, '{}', 'then', 'someone')");
  auto stale = update_settings_section_if_revision(connection, "s", 7, 8, "{\"a\":1}", "writer");
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, 0);
  EXPECT_EQ(text("SELECT updated_at || updated_by FROM app_settings WHERE section = 's'"), "thensomeone");

  auto overflow = update_settings_section_if_revision(connection, "s", 9223372036854775808ULL, 1, "{}", "w");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(describe(overflow.error()), "OpenNap settings revision overflow");

  auto done = update_settings_section_if_revision(connection, "s", 8, 9, "{\"a\":1}", "writer");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 1);
  auto row = read_settings_section(connection, "s");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, (SettingsSectionRow{9, "{\"a\":1}"}));
  EXPECT_EQ(text("SELECT updated_by FROM app_settings WHERE section = 's'"), "writer");
  EXPECT_NE(text("SELECT updated_at FROM app_settings WHERE section = 's'"), "then");
}

class SnapshotLoadTest : public StoreTest {
 protected:
  OpenNapSettingsRecord bootstrap() {
    auto record = load_or_bootstrap_settings_snapshot(database_, "server.example");
    EXPECT_TRUE(record) << (record ? "" : describe(record.error()));
    return record ? *record : OpenNapSettingsRecord{};
  }
  void set_runtime(std::string_view extra) {
    const auto document = brellix::testing::runtime_document_with(extra);
    exec("UPDATE app_settings SET json_value = ?1 WHERE section = 'open_nap_runtime'", {std::string_view(document)});
  }
};

TEST_F(SnapshotLoadTest, FirstRunCreatesTheThreeSectionsOnce) {
  auto before = load_settings_snapshot(database_);
  ASSERT_FALSE(before);
  EXPECT_EQ(describe(before.error()), "OpenNap settings are not initialized");
  auto nothing = read_settings_snapshot(database_);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  const auto first = bootstrap();
  EXPECT_EQ(first.revision, 1u);
  EXPECT_EQ(first.settings.server_fqdn, "server.example");
  EXPECT_EQ(number("SELECT COUNT(*) FROM app_settings WHERE revision = 1 AND updated_by = 'system-bootstrap' AND "
                   "section IN ('open_nap_listeners', 'open_nap_runtime', 'server_identity')"),
            3);
  EXPECT_EQ(section_json("server_identity"), "{\"serverId\":\"" + format_server_id(first.server_id) + "\"}");
  EXPECT_EQ(section_json("open_nap_listeners"), R"({"endpoints":[{"address":"0.0.0.0","port":8888}]})");

  auto loaded = load_settings_snapshot(database_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, first);
  auto read = read_settings_snapshot(database_);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, first);
  auto again = load_or_bootstrap_settings_snapshot(database_, "other.example");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first);
}

TEST_F(SnapshotLoadTest, SomeRuntimeSectionsMissing) {
  bootstrap();
  exec("DELETE FROM app_settings WHERE section = 'server_identity'");
  EXPECT_EQ(load_or_bootstrap_settings_snapshot(database_, "x").error().kind, Kind::InvalidStoredSettings);
  EXPECT_EQ(read_settings_snapshot(database_).error().kind, Kind::InvalidStoredSettings);
  EXPECT_EQ(load_settings_snapshot(database_).error().kind, Kind::SettingsNotInitialized);
}

TEST_F(SnapshotLoadTest, LoadKeepsTheAnnouncementSenderReservedWithoutARevisionChange) {
  bootstrap();
  set_runtime(R"("announcementSender":"Herald","announcementSenderKey":"stale")");
  ASSERT_TRUE(load_settings_snapshot(database_));
  EXPECT_EQ(text("SELECT json_extract(json_value, '$.announcementSenderKey') FROM app_settings "
                 "WHERE section = 'open_nap_runtime'"),
            "herald");
  EXPECT_EQ(section_revision("open_nap_runtime"), 1);
  // The reserved-name guard on accounts now refuses the sender's name.
  auto connection = connect();
  auto inserted = execute_bound(connection,
                                "INSERT INTO users (id, username, username_key, username_key_version, password_hash, "
                                "password_kind, level, enabled, created_at, updated_at, created_by) VALUES "
                                "(x'01', 'HERALD', 'herald', 1, 'x', 'normal', 1, 1, 0, 0, 't')",
                                {});
  EXPECT_FALSE(inserted);
}

TEST_F(SnapshotLoadTest, RoleLabelsAreWrittenBackWithTheirReservedKeys) {
  bootstrap();
  set_runtime(R"("roleDisplayNames":["Leech","User","Moderator","Op","Elite","Console"],"roleReservedKeys":[])");
  auto loaded = load_settings_snapshot(database_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->settings.role_display_names[3], "Op");
  EXPECT_EQ(text("SELECT json_extract(json_value, '$.roleReservedKeys') FROM app_settings "
                 "WHERE section = 'open_nap_runtime'"),
            R"(["leech","user","moderator","admin","elite","console","op"])");
}

TEST_F(SnapshotLoadTest, RoleLabelKeyHeldByARegisteredUserFallsBackAtEveryLoad) {
  add_user("Console", "console");
  add_user("Op", "op", /*present=*/false);
  bootstrap();
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    auto loaded = load_settings_snapshot(database_);
    const auto lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded);
    EXPECT_NE(lines.find("OPENNAP_ROLE_LABELS_DEGRADED error_id=reserved-name-collision\n"), std::string::npos);
    EXPECT_EQ(loaded->settings.role_display_names, canonical_role_labels());
  }
}

struct FallbackCase {
  std::string_view extra;
  std::string_view line;  // empty: no event line
  std::function<bool(const OpenNapSettings&)> holds;
};

TEST_F(SnapshotLoadTest, OutOfRangeValuesFallBackWithTheirEventLines) {
  bootstrap();
  const FallbackCase cases[] = {
      {R"("statsPushSecs":14)", "BRELLIX_SETTINGS_DEGRADED error_id=stats-push-out-of-range",
       [](const OpenNapSettings& s) { return s.stats_push_secs == 60; }},
      {R"("statsPushSecs":301)", "BRELLIX_SETTINGS_DEGRADED error_id=stats-push-out-of-range",
       [](const OpenNapSettings& s) { return s.stats_push_secs == 60; }},
      {R"("statsPushSecs":15)", "", [](const OpenNapSettings& s) { return s.stats_push_secs == 15; }},
      {R"("tcpKeepalive":{"timeSecs":0,"intervalSecs":20})",
       "BRELLIX_SETTINGS_DEGRADED error_id=tcp-keepalive-out-of-range",
       [](const OpenNapSettings& s) { return s.tcp_keepalive == TcpKeepaliveSettings{60, 10}; }},
      {R"("clientPayloadLimits":{"defaultMaxPayload":0,"brellixClientMaxPayload":5})",
       "BRELLIX_SETTINGS_DEGRADED error_id=client-payload-limits-invalid",
       [](const OpenNapSettings& s) { return s.client_payload_limits == ClientPayloadLimitSettings{8192, 65535}; }},
      {R"("serverLivenessProbe":{"replyTimeoutMs":10001})",
       "BRELLIX_SETTINGS_DEGRADED error_id=server-liveness-probe-invalid field=replyTimeoutMs",
       [](const OpenNapSettings& s) { return s.server_liveness_probe.reply_timeout_ms == 5000; }},
      {R"("qebHashProof":{"intervalSecs":0,"replyTimeoutSecs":0})",
       "BRELLIX_SETTINGS_DEGRADED error_id=qeb-hash-proof-invalid field=intervalSecs\n"
       "BRELLIX_SETTINGS_DEGRADED error_id=qeb-hash-proof-invalid field=replyTimeoutSecs",
       [](const OpenNapSettings& s) { return s.qeb_hash_proof == QebHashProofSettings{60, 10}; }},
      {R"("qebCompression":{"minBytes":0})", "BRELLIX_SETTINGS_DEGRADED error_id=qeb-compression-invalid field=minBytes",
       [](const OpenNapSettings& s) { return s.qeb_compression.min_bytes == 512; }},
      {R"("defaultBanTimeoutSecs":59)", "BRELLIX_SETTINGS_DEGRADED error_id=default-ban-timeout-out-of-range",
       [](const OpenNapSettings& s) { return s.default_ban_timeout_secs == 2678400; }},
      {R"("defaultBanTimeoutSecs":2147483648)", "BRELLIX_SETTINGS_DEGRADED error_id=default-ban-timeout-out-of-range",
       [](const OpenNapSettings& s) { return s.default_ban_timeout_secs == 2678400; }},
      {R"("defaultBanTimeoutSecs":2147483647)", "",
       [](const OpenNapSettings& s) { return s.default_ban_timeout_secs == 2147483647; }},
      {R"("local2globalExternalAddress":"172.31.255.255","local2globalModeratorOnly":true)",
       "OPENNAP_LOCAL2GLOBAL_DEGRADED error_id=invalid-stored-settings",
       [](const OpenNapSettings& s) { return !s.local2global_external_address && s.local2global_moderator_only; }},
      {R"("local2globalExternalAddress":"172.32.0.1")", "",
       [](const OpenNapSettings& s) { return s.local2global_external_address.has_value(); }},
      {R"("local2globalExternalAddress":"100.64.0.1")", "",
       [](const OpenNapSettings& s) { return s.local2global_external_address.has_value(); }},
      {R"("consent":{"enabled":true,"acceptPhrase":"   "})", "OPENNAP_CONSENT_DEGRADED error_id=invalid-stored-settings",
       [](const OpenNapSettings& s) { return !s.consent.enabled; }},
      {R"("announcementIntervalDays":0,"announcementBody":"kept")",
       "OPENNAP_ANNOUNCEMENT_DEGRADED error_id=invalid-stored-settings",
       [](const OpenNapSettings& s) {
         return s.announcement_interval_days == 6 && s.announcement_body == "kept" && !s.announcement_enabled;
       }},
      {R"("roleDisplayNames":["Leech","User","ADMIN","Admin","Elite","Console"])",
       "OPENNAP_ROLE_LABELS_DEGRADED error_id=invalid-stored-settings",
       [](const OpenNapSettings& s) { return s.role_display_names == canonical_role_labels(); }},
      {R"("roleDisplayNames":["Leech","User","Moderator","Admin","Admin ","Console"])", "",
       [](const OpenNapSettings& s) { return s.role_display_names[4] == "Admin "; }},
      {R"("maxNewLoginsPerSecond":1093)", "", [](const OpenNapSettings& s) { return s.max_new_logins_per_minute == 65535; }},
      {R"("maxNewLoginsPerSecond":1092,"maxNewLoginsPerMinute":7)", "",
       [](const OpenNapSettings& s) { return s.max_new_logins_per_minute == 65520; }},
      {R"("maxNewLoginsPerMinute":7)", "", [](const OpenNapSettings& s) { return s.max_new_logins_per_minute == 7; }},
      {R"("announcementRevision":0)", "", [](const OpenNapSettings& s) { return s.announcement_revision == 1; }},
      {R"("allowShare":false,"shareSearchPaused":false)", "",
       [](const OpenNapSettings& s) { return s.share_search_paused; }},
      {R"("extendedReportPort":0)", "", [](const OpenNapSettings& s) { return s.extended_report_port == 1228; }},
      {R"("displayName":"has \"quote\"")", "", [](const OpenNapSettings& s) { return s.display_name.empty(); }},
      {R"("forceInviteCommand":"summon")", "", [](const OpenNapSettings& s) { return s.invite_alias == "summon"; }},
      {R"("inviteAliases":[],"forceInviteCommand":"summon")", "",
       [](const OpenNapSettings& s) { return s.invite_alias.empty(); }},
      {R"("combinedQueryRateLimit":20)", "", [](const OpenNapSettings& s) { return s.combined_query_rate_limit == 20u; }},
      // Without a stored alias, body or phrase: the protocol texts of the
      // document's locale.
      {R"("consent":{"enabled":true})", "",
       [](const OpenNapSettings& s) {
         return s.invite_alias == "\xE6\x8B\x9B\xE5\xBE\x85" &&
                s.consent.body == texts::builtin_protocol_text(texts::Key::CONSENT_DEFAULT_BODY, ProtocolLocale::JaJp) &&
                s.consent.accept_phrase ==
                    "\xE5\x90\x8C\xE6\x84\x8F\xE3\x81\x97\xE3\x81\xBE\xE3\x81\x99";
       }},
  };
  for (const auto& c : cases) {
    set_runtime(c.extra);
    ::testing::internal::CaptureStderr();
    auto loaded = load_settings_snapshot(database_);
    const auto lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << c.extra << ": " << describe(loaded.error());
    EXPECT_TRUE(c.holds(loaded->settings)) << c.extra;
    if (c.line.empty()) {
      EXPECT_EQ(lines.find("DEGRADED"), std::string::npos) << c.extra << " wrote " << lines;
    } else {
      EXPECT_NE(lines.find(std::string(c.line) + "\n"), std::string::npos) << c.extra << " wrote " << lines;
    }
  }
}

TEST_F(SnapshotLoadTest, FatalChecksFailEveryLoad) {
  bootstrap();
  const std::string_view runtime_cases[] = {
      R"("combinedQueryRateLimit":21)",
      R"("consoleSpeed":11)",
      R"("maxConnectionsPerIp":257)",
      R"("unregisteredLevel":2)",
      R"("searchDefaultResults":0)",
      R"("retentionDays":0)",
      R"("chatFloodMuteMinutes":0)",
      R"("sharePerUserCap":0)",
      R"("inviteAlias":"ban")",
      R"("updateCheckEndpoint":"HTTPS://x")",
      R"("retainedCommonPasswordHash":"plain")",
      R"("maxIgnoreListEntries":257)",
      R"("maxHotlistEntries":257)",
      R"("remoteAdminPasswordHash":"$argon2id$v=19$m=4096,t=3,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGg")",
      R"("transferRequestCount":0)",
      R"("passwordMinimumLength":0)",
      R"("privateMessageByteLimit":0)",
      R"("channelLogRetentionDays":0)",
      R"("consoleUsername":"two words")",
      R"("loginMessageSender":"")",
      R"("browseMaxResults":0)",
      R"("remoteBrowseMaxResults":0)",
      R"("searchOwnerResultCap":0)",
      R"("remoteSearchMaxResults":0)",
      R"("combinedQueryRateLimit":0)",
      R"("shareServerTotalCap":0)",
  };
  for (auto extra : runtime_cases) {
    set_runtime(extra);
    auto loaded = load_settings_snapshot(database_);
    ASSERT_FALSE(loaded) << extra;
    EXPECT_EQ(describe(loaded.error()), "invalid stored OpenNap settings") << extra;
  }
  // The required keys, changed in place.
  const std::pair<std::string_view, std::string_view> required_cases[] = {
      {R"("maxSessions":100)", R"("maxSessions":0)"},
      {R"("maxSessions":100)", R"("maxSessions":65536)"},
      {R"("maxPayload":8192)", R"("maxPayload":0)"},
      {R"("loginTimeoutMillis":30000)", R"("loginTimeoutMillis":0)"},
      {R"("serverFqdn":"a")", R"("serverFqdn":"a\nb")"},
      {R"("unregisteredLevel":1)", R"("unregisteredLevel":-1)"},
      {R"("commonPassword":{"mode":"disabled"})", R"("commonPassword":{"mode":"required","password_hash":"x"})"},
  };
  for (const auto& [from, to] : required_cases) {
    std::string document(brellix::testing::kRequiredOnlyRuntimeDocument);
    const auto at = document.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    document.replace(at, from.size(), to);
    exec("UPDATE app_settings SET json_value = ?1 WHERE section = 'open_nap_runtime'", {std::string_view(document)});
    auto loaded = load_settings_snapshot(database_);
    ASSERT_FALSE(loaded) << to;
    EXPECT_EQ(loaded.error().kind, Kind::InvalidStoredSettings) << to;
  }
  set_runtime("");
  struct RowCase {
    std::string_view sql;
  };
  const RowCase row_cases[] = {
      {"UPDATE app_settings SET revision = 5 WHERE section = 'open_nap_runtime'"},
      {"UPDATE app_settings SET revision = 2 WHERE section = 'server_identity'"},
      {R"(UPDATE app_settings SET json_value = '{"serverId":"00000000-0000-0000-0000-000000000000"}' WHERE section = 'server_identity')"},
      {R"(UPDATE app_settings SET json_value = '{"endpoints":[{"address":"localhost","port":1}]}' WHERE section = 'open_nap_listeners')"},
      {R"(UPDATE app_settings SET json_value = '{"endpoints":[{"address":"::1","port":0}]}' WHERE section = 'open_nap_listeners')"},
      {R"(UPDATE app_settings SET json_value = '{"endpoints":[]}' WHERE section = 'open_nap_listeners')"},
      {R"(UPDATE app_settings SET json_value = '{"endpoints":[{"address":"::1","port":5},{"address":"::1","port":5}]}' WHERE section = 'open_nap_listeners')"},
  };
  const std::string listeners = *section_json("open_nap_listeners");
  const std::string identity = *section_json("server_identity");
  for (const auto& c : row_cases) {
    exec(c.sql);
    auto loaded = load_settings_snapshot(database_);
    ASSERT_FALSE(loaded) << c.sql;
    EXPECT_EQ(loaded.error().kind, Kind::InvalidStoredSettings) << c.sql;
    exec("UPDATE app_settings SET revision = 1, json_value = ?1 WHERE section = 'open_nap_listeners'",
         {std::string_view(listeners)});
    exec("UPDATE app_settings SET revision = 1 WHERE section = 'open_nap_runtime'");
    exec("UPDATE app_settings SET revision = 1, json_value = ?1 WHERE section = 'server_identity'",
         {std::string_view(identity)});
  }
}

TEST_F(SnapshotLoadTest, OneFlagSectionsFillTheSnapshot) {
  bootstrap();
  exec(R"(INSERT INTO app_settings VALUES ('network_ipv6', 1, '{"listenIpv6":false}', 'x', 'x'))");
  exec(R"(INSERT INTO app_settings VALUES ('multi_login', 1, '[true]', 'x', 'x'))");
  exec(R"(INSERT INTO app_settings VALUES ('open_nap_tls', 1, '{"enabled":1}', 'x', 'x'))");
  ::testing::internal::CaptureStderr();
  auto loaded = load_settings_snapshot(database_);
  const auto lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->settings.listen_ipv6);
  EXPECT_TRUE(loaded->settings.multi_login_enabled);
  EXPECT_TRUE(loaded->settings.open_nap_tls_enabled);
  EXPECT_NE(lines.find("BRELLIX_OPEN_NAP_TLS_SETTINGS_DEGRADED error_id=invalid-document\n"), std::string::npos);
}

}  // namespace
}  // namespace brellix::settings
