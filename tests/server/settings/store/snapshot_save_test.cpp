#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "settings/store/session_settings_watch.h"
#include "settings/store/settings_setters.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"
#include "store_fixture.h"

namespace brellix::settings {
namespace {

using Kind = OpenNapSettingsErrorKind;

class SnapshotSaveTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto record = load_or_bootstrap_settings_snapshot(database_, "server.example");
    ASSERT_TRUE(record);
    record_ = *record;
    control_ = std::make_unique<OpenNapSettingsControl>(record_);
  }

  SettingsResult<OpenNapSettingsRecord> save(const OpenNapSettings& settings, std::uint64_t revision,
                                             std::string_view updater = "admin") {
    return save_settings_snapshot(*control_, database_, revision, settings, updater);
  }

  OpenNapSettingsRecord record_;
  std::unique_ptr<OpenNapSettingsControl> control_;
};

TEST_F(SnapshotSaveTest, SavesOnceAgainstTheRevisionRead) {
  auto changed = clone_settings_snapshot(record_.settings);
  changed.motd = "hello";
  auto saved = save(changed, record_.revision);
  ASSERT_TRUE(saved) << describe(saved.error());
  EXPECT_EQ(saved->revision, 2u);
  EXPECT_EQ(saved->server_id, record_.server_id);
  EXPECT_EQ(section_revision("open_nap_listeners"), 2);
  EXPECT_EQ(section_revision("open_nap_runtime"), 2);
  EXPECT_EQ(section_revision("server_identity"), 1);
  EXPECT_EQ(text("SELECT updated_by FROM app_settings WHERE section = 'open_nap_runtime'"), "admin");

  changed.motd = "again";
  auto repeated = save(changed, record_.revision);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(describe(repeated.error()), "OpenNap settings revision conflict");
  auto loaded = load_settings_snapshot(database_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->settings.motd, "hello");
  EXPECT_EQ(loaded->revision, 2u);
  EXPECT_EQ(control_->published_revision(), 2u);
}

TEST_F(SnapshotSaveTest, RefusesBeforeTouchingTheDatabase) {
  struct Case {
    std::string_view updater;
    std::string_view server_name;
    std::uint64_t revision;
    Kind expected;
  };
  const Case cases[] = {
      {"", "server", 1, Kind::InvalidUpdater},
      {"ad\tmin", "server", 1, Kind::InvalidUpdater},
      {"admin", "", 1, Kind::InvalidSettings},
      {"admin", "bad\x01name", 1, Kind::InvalidSettings},
      {"admin", "server", UINT64_MAX, Kind::RevisionOverflow},
  };
  for (const auto& c : cases) {
    auto changed = clone_settings_snapshot(record_.settings);
    changed.server_fqdn = c.server_name;
    auto saved = save(changed, c.revision, c.updater);
    ASSERT_FALSE(saved) << c.updater << c.server_name;
    EXPECT_EQ(saved.error().kind, c.expected) << c.updater << c.server_name;
  }
  EXPECT_EQ(section_revision("open_nap_runtime"), 1);
  auto spaced = clone_settings_snapshot(record_.settings);
  spaced.server_fqdn = " ";
  EXPECT_TRUE(save(spaced, 1));
}

// A snapshot changed past the setters: what the next load would refuse, or
// replace by its built-in value, is refused and nothing is written.
TEST_F(SnapshotSaveTest, RefusesWhatTheNextLoadWouldNotGiveBack) {
  struct Case {
    std::string_view what;
    std::function<void(OpenNapSettings&)> change;
  };
  const Case cases[] = {
      {"console name with a blank", [](OpenNapSettings& s) { s.console_username = "bad name"; }},
      {"console speed 11", [](OpenNapSettings& s) { s.console_speed = 11; }},
      {"statistics push every 5 s", [](OpenNapSettings& s) { s.stats_push_secs = 5; }},
      {"consent kept for 0 days", [](OpenNapSettings& s) { s.consent.retention_days = 0; }},
      {"announcement every 0 days", [](OpenNapSettings& s) { s.announcement_interval_days = 0; }},
  };
  for (const auto& c : cases) {
    auto changed = clone_settings_snapshot(record_.settings);
    c.change(changed);
    auto saved = save(changed, record_.revision);
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error().kind, Kind::InvalidSettings) << c.what;
    EXPECT_EQ(section_revision("open_nap_runtime"), 1) << c.what;
  }
  EXPECT_EQ(control_->published_revision(), 1u);
  auto loaded = load_settings_snapshot(database_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->settings.console_username, record_.settings.console_username);
  EXPECT_TRUE(save(clone_settings_snapshot(record_.settings), record_.revision));
}

TEST_F(SnapshotSaveTest, AnnouncementRevisionFollowsTheBodyOnly) {
  exec("INSERT INTO announcement_delivery VALUES (x'01', 1, 5)");
  auto sender_only = clone_settings_snapshot(record_.settings);
  sender_only.announcement_sender = "Herald";
  sender_only.announcement_revision = 40;  // ignored: the stored value holds
  auto first = save(sender_only, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->settings.announcement_revision, 1u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM announcement_delivery"), 1);
  EXPECT_EQ(text("SELECT json_extract(json_value, '$.announcementSenderKey') FROM app_settings "
                 "WHERE section = 'open_nap_runtime'"),
            "herald");

  auto body = clone_settings_snapshot(first->settings);
  body.announcement_body = "x";
  auto second = save(body, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->settings.announcement_revision, 2u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM announcement_delivery"), 0);
  auto held = control_->announcement.read();
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)->revision, 2u);
  EXPECT_EQ((*held)->body, "x");
}

TEST_F(SnapshotSaveTest, NameCollisionsRefuseTheSave) {
  add_user("Operator", "operator");
  auto console = clone_settings_snapshot(record_.settings);
  console.console_username = "OPERATOR";
  auto refused = save(console, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::InvalidSettings);

  auto labels = apply_role_display_names(clone_settings_snapshot(record_.settings),
                                         {"Leech", "User", "Operator", "Admin", "Elite", "Console"});
  ASSERT_TRUE(labels);
  auto refused_labels = save(*labels, 1);
  ASSERT_FALSE(refused_labels);
  EXPECT_EQ(refused_labels.error().kind, Kind::InvalidSettings);
  EXPECT_EQ(section_revision("open_nap_runtime"), 1);
}

TEST_F(SnapshotSaveTest, OneFlagChangesWriteTheirSectionsAndRaiseTheRevision) {
  auto changed = clone_settings_snapshot(record_.settings);
  changed.listen_ipv6 = false;
  changed.multi_login_enabled = true;
  auto saved = save(changed, 1, "op");
  ASSERT_TRUE(saved);
  EXPECT_EQ(section_json("network_ipv6"), R"({"listenIpv6":false})");
  EXPECT_EQ(section_json("multi_login"), R"({"enabled":true})");
  EXPECT_EQ(text("SELECT updated_by FROM app_settings WHERE section = 'multi_login'"), "op");
  EXPECT_EQ(section_json("open_nap_tls"), std::nullopt);
  EXPECT_EQ(section_revision("open_nap_runtime"), 2);

  exec(R"(UPDATE app_settings SET json_value = '{"enabled":true,"note":"x"}' WHERE section = 'multi_login')");
  auto back = clone_settings_snapshot(saved->settings);
  back.multi_login_enabled = false;
  ASSERT_TRUE(save(back, 2));
  EXPECT_EQ(section_json("multi_login"), R"({"enabled":false,"note":"x"})");
  EXPECT_EQ(section_revision("multi_login"), 2);
}

TEST_F(SnapshotSaveTest, PublicationFillsTheCellsAndLinks) {
  std::uint64_t sessions = 0;
  std::uint64_t timeout = 0;
  bool channel_log = true;
  std::uint64_t local2global = 0;
  OpenNapSettings consumed;
  control_->listener_link.lock_ignoring_poison()->emplace(
      ListenerLink{[&](std::uint64_t v) { sessions = v; }, [&](std::uint64_t v) { timeout = v; }});
  *control_->channel_log_link.lock_ignoring_poison() = [&](bool v) { channel_log = v; };
  *control_->local2global_link.lock_ignoring_poison() = [&](std::uint64_t v) { local2global = v; };
  *control_->snapshot_link.lock_ignoring_poison() = [&](const OpenNapSettings& s) { consumed = s; };

  auto changed = clone_settings_snapshot(record_.settings);
  changed.max_sessions = 77;
  changed.login_timeout = LoginTimeout{1, 500000000};
  changed.channel_log_enabled = false;
  changed.local2global_external_address = Ipv4Address{{8, 8, 4, 4}};
  changed.local2global_moderator_only = true;
  changed.password_minimum_length_enabled = false;
  changed.console_username = "Operator1";
  changed.browse_max_results.reset();
  changed.min_share_ban_bytes = 3 * 1048576 + 5;
  auto saved = save(changed, 1);
  ASSERT_TRUE(saved) << describe(saved.error());

  EXPECT_EQ(sessions, 77u);
  EXPECT_EQ(timeout, 1500u);
  EXPECT_FALSE(channel_log);
  EXPECT_EQ(local2global, (std::uint64_t{1} << 32) | 0x08080404u);
  EXPECT_EQ(consumed, saved->settings);
  EXPECT_EQ(control_->minimum_password_length.load(), 0);
  EXPECT_EQ(**control_->console_name.read(), "Operator1");
  EXPECT_EQ(control_->console_name_changes.load(), 1u);
  EXPECT_EQ((*control_->search_limits.read())->browse_max_results, UINT64_MAX);
  EXPECT_TRUE((*control_->search_limits.read())->browse_unlimited);
  const auto session = control_->session_settings();
  EXPECT_EQ(session->revision, 2u);
  EXPECT_EQ(session->min_share_size, "3");
  EXPECT_EQ(session->max_share, "0");

  // Saving the same console name again counts no change.
  ASSERT_TRUE(save(saved->settings, 2));
  EXPECT_EQ(control_->console_name_changes.load(), 1u);
}

TEST_F(SnapshotSaveTest, OperatorNoticeVariantWritesItsSection) {
  std::vector<bool> linked;
  *control_->operator_notice_link.lock_ignoring_poison() = [&](bool on) { linked.push_back(on); };
  auto saved = save_settings_snapshot_with_operator_notices(*control_, database_, 1, record_.settings,
                                                            StoredOperatorNoticeSettings{false}, "admin");
  ASSERT_TRUE(saved);
  EXPECT_EQ(section_json("operator_notices"), R"({"wallopServerBans":false})");
  EXPECT_EQ(section_revision("operator_notices"), 1);
  EXPECT_EQ(linked, std::vector<bool>{false});

  // The plain save does not touch the switch; a refused save publishes nothing.
  ASSERT_TRUE(save(saved->settings, 2));
  EXPECT_FALSE(save_settings_snapshot_with_operator_notices(*control_, database_, 2, record_.settings,
                                                            StoredOperatorNoticeSettings{true}, "admin"));
  EXPECT_EQ(linked, std::vector<bool>{false});
  ASSERT_TRUE(save_settings_snapshot_with_operator_notices(*control_, database_, 3, record_.settings,
                                                           StoredOperatorNoticeSettings{true}, "admin"));
  EXPECT_EQ(linked, (std::vector<bool>{false, true}));
}

// The switch's section keeps the other keys of its stored object; a stored
// text that is not an object is left as it is and fails the whole save, and
// an unusable updater is refused before anything is written.
TEST_F(SnapshotSaveTest, OperatorNoticeSectionKeepsOtherKeysAndRefusesANonObject) {
  exec("INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
       "VALUES ('operator_notices', 4, '{\"zz\":1,\"wallopServerBans\":false}', 'then', 'someone')");
  ASSERT_TRUE(save_settings_snapshot_with_operator_notices(*control_, database_, 1, record_.settings,
                                                           StoredOperatorNoticeSettings{true}, "admin"));
  EXPECT_EQ(section_json("operator_notices"), R"({"wallopServerBans":true,"zz":1})");
  EXPECT_EQ(section_revision("operator_notices"), 5);

  exec("UPDATE app_settings SET json_value = '5' WHERE section = 'operator_notices'");
  ::testing::internal::CaptureStderr();
  auto refused = save_settings_snapshot_with_operator_notices(*control_, database_, 2, record_.settings,
                                                              StoredOperatorNoticeSettings{false}, "admin");
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_NE(lines.find("BRELLIX_OPERATOR_NOTICE_SETTINGS_DEGRADED save error=operator notice settings document is "
                       "invalid"),
            std::string::npos)
      << lines;
  EXPECT_EQ(section_json("operator_notices"), "5");
  EXPECT_EQ(section_revision("open_nap_runtime"), 2) << "the settings of the refused save are rolled back";

  for (std::string_view updater : {"", "a\nb", "a\u0085b"}) {
    EXPECT_FALSE(save_settings_snapshot_with_operator_notices(*control_, database_, 2, record_.settings,
                                                              StoredOperatorNoticeSettings{false}, updater));
  }
  EXPECT_EQ(section_json("operator_notices"), "5");
}

TEST_F(SnapshotSaveTest, PoisonedRuntimeLimitsCellKeepsItsRecord) {
  SearchLimits fresh;
  fresh.combined_query_rate_limit = 42;
  publish_runtime_limits(control_->search_limits, fresh);
  EXPECT_EQ(**control_->search_limits.read(), fresh);

  try {
    auto guard = control_->search_limits.write();
    ASSERT_TRUE(guard);
    throw std::runtime_error("a writer fails halfway");
  } catch (const std::runtime_error&) {
  }
  SearchLimits other;
  other.combined_query_rate_limit = 7;
  publish_runtime_limits(control_->search_limits, other);  // no effect, no failure
  auto changed = clone_settings_snapshot(record_.settings);
  changed.combined_query_rate_limit = 9;
  ASSERT_TRUE(save(changed, 1));  // the save goes on past the poisoned cell
  EXPECT_FALSE(control_->search_limits.read());
  EXPECT_EQ(*control_->search_limits.read_ignoring_poison(), fresh);
  EXPECT_EQ(control_->published_revision(), 2u);
}

TEST_F(SnapshotSaveTest, ClientTlsStatusComesThroughItsLink) {
  EXPECT_EQ(current_client_tls_certificate_status(*control_, 100), ClientTlsCertificateStatus{});
  std::int64_t asked = 0;
  *control_->client_tls_link.lock_ignoring_poison() = [&](std::int64_t now) {
    asked = now;
    return ClientTlsCertificateStatus{"disabled", std::nullopt};
  };
  EXPECT_EQ(current_client_tls_certificate_status(*control_, 100).state, "disabled");
  EXPECT_EQ(asked, 100);
}

TEST_F(SnapshotSaveTest, ChannelPolicyVariantGuardsBothRevisions) {
  const auto policy_revision = static_cast<std::uint64_t>(
      number("SELECT revision FROM channel_runtime_policy WHERE singleton = 1"));
  ChannelPolicyUpdate expected{policy_revision, ChannelPolicyValues{false, 3, 100, 512, true, 4}};
  ChannelPolicyUpdate adopted;
  AdoptChannelPolicy adopt = [&](const ChannelPolicyUpdate& p) {
    adopted = p;
    return true;
  };
  auto stale = expected;
  stale.revision += 1;
  auto conflict =
      save_settings_snapshot_with_channel_policy(*control_, database_, 1, record_.settings, stale, adopt, "admin");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, Kind::RevisionConflict);
  EXPECT_EQ(section_revision("open_nap_runtime"), 1);

  auto bad = expected;
  bad.values.anonymous_user_cap = 1;
  EXPECT_EQ(save_settings_snapshot_with_channel_policy(*control_, database_, 1, record_.settings, bad, adopt, "a")
                .error()
                .kind,
            Kind::InvalidSettings);

  auto forced = clone_settings_snapshot(record_.settings);
  forced.force_enter.rules.push_back(ForceEnterRule{"#lobby", {ForceEnterLevel::User}});
  auto unregistered =
      save_settings_snapshot_with_channel_policy(*control_, database_, 1, forced, expected, adopt, "admin");
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().kind, Kind::InvalidSettings);

  exec("INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order) VALUES ('#lobby', '', 0, 0, 0)");
  auto saved = save_settings_snapshot_with_channel_policy(*control_, database_, 1, forced, expected, adopt, "admin");
  ASSERT_TRUE(saved) << describe(saved.error());
  EXPECT_EQ(saved->channel_policy.revision, policy_revision + 1);
  EXPECT_EQ(adopted, saved->channel_policy);
  EXPECT_EQ(number("SELECT anonymous_user_cap FROM channel_runtime_policy"), 4);
  EXPECT_EQ(control_->published_revision(), 2u);

  AdoptChannelPolicy refuse = [](const ChannelPolicyUpdate&) { return false; };
  expected.revision += 1;
  auto refused = save_settings_snapshot_with_channel_policy(*control_, database_, 2, forced, expected, refuse, "admin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::InvalidSettings);
  EXPECT_EQ(control_->published_revision(), 2u) << "a refused adoption must not raise the published revision";
}

TEST_F(SnapshotSaveTest, StoreOnlySaveLeavesTheControlAlone) {
  auto changed = clone_settings_snapshot(record_.settings);
  changed.motd = "quiet";
  auto written = write_settings_snapshot(database_, 1, changed, "import");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->revision, 2u);
  EXPECT_EQ(control_->published_revision(), 1u);
  EXPECT_EQ(control_->session_settings()->motd, "");
}

// Concurrent writers each load, change one field and save, retrying on a
// conflict. Whatever order they publish in, the session settings and the
// published revision end at the last stored revision.
TEST_F(SnapshotSaveTest, ConcurrentSavesNeverLeaveTheSessionSettingsBehind) {
  constexpr int kThreads = 4;
  constexpr int kSavesEach = 6;
  std::atomic<int> conflicts{0};
  auto receiver = control_->session_settings_watch().subscribe();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSavesEach;) {
        auto loaded = load_settings_snapshot(database_);
        ASSERT_TRUE(loaded) << describe(loaded.error());
        auto changed = clone_settings_snapshot(loaded->settings);
        changed.motd = "writer " + std::to_string(t) + " save " + std::to_string(i);
        auto saved = save_settings_snapshot(*control_, database_, loaded->revision, changed, "writer");
        if (saved) {
          ++i;
        } else {
          ASSERT_EQ(saved.error().kind, Kind::RevisionConflict) << describe(saved.error());
          ++conflicts;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::uint64_t final_revision = 1 + kThreads * kSavesEach;
  EXPECT_EQ(static_cast<std::uint64_t>(section_revision("open_nap_runtime")), final_revision);
  EXPECT_EQ(control_->published_revision(), final_revision);
  EXPECT_EQ(control_->session_settings()->revision, final_revision);
  EXPECT_EQ(receiver.borrow()->revision, final_revision);
  auto loaded = load_settings_snapshot(database_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(control_->session_settings()->motd, loaded->settings.motd);
}

TEST(SessionSettingsWatch, AcceptsOnlyNewerRevisions) {
  OpenNapSettingsRecord record;
  record.settings.server_fqdn = "s";
  record.revision = 5;
  OpenNapSettingsControl control(record);
  OpenNapSessionSettings older;
  older.revision = 4;
  EXPECT_FALSE(control.offer_session_settings(older));
  older.revision = 5;
  EXPECT_FALSE(control.offer_session_settings(older));
  OpenNapSessionSettings newer;
  newer.revision = 6;
  newer.motd = "n";
  EXPECT_TRUE(control.offer_session_settings(newer));
  EXPECT_EQ(control.session_settings()->motd, "n");
  control.raise_published_revision(9);
  control.raise_published_revision(7);
  EXPECT_EQ(control.published_revision(), 9u);
}

}  // namespace
}  // namespace brellix::settings
