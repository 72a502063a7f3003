// The periodic jobs' passes over a real registry, egress and main.sqlite:
// the announcement's claims and line breaks, the link statistics line with
// and without a link side, the statistics push and its disconnect, the
// minimum-share rules and the access rules' resolution.
#include "background/jobs.h"

#include <gtest/gtest.h>

#include <thread>

#include "background_fixture.h"
#include "features/command/privileged_command.h"
#include "persistence/accounts/access_rules.h"
#include "registry/session_registry.h"
#include "runtime/task_set.h"
#include "testkit/wait.h"

namespace brellix::background {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundTest;
using testing::drain_runtime;
using testing::ReceivedFrame;
using testing::RuntimeTerminal;

TEST(LineBreakTest, EveryBreakBecomesCrlf) {
  struct Case {
    std::string_view body;
    std::string_view expected;
  };
  const Case cases[] = {
      {"a\rb\r\nc", "a\r\nb\r\nc"}, {"a\nb", "a\r\nb"}, {"a\r\n", "a\r\n"}, {"\r\r\n\n", "\r\n\r\n\r\n"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_line_breaks(c.body), c.expected) << c.body;
}

TEST(LinkLineTest, TheSessionLimitIsCappedAndTheHubFlagLast) {
  EXPECT_EQ(link_statistics_line(3, 10, 2048, 100, false), "3 10 2048 100 0");
  EXPECT_EQ(link_statistics_line(0, 0, 0, 5'000'000'000, true), "0 0 0 2147483647 1");
}

class AnnouncementTest : public BackgroundTest {
 protected:
  void SetUp() override {
    exec("UPDATE app_settings SET json_value = json_set(json_value, '$.announcementEnabled', json('true'), "
         "'$.announcementBody', 'one\rtwo\r\nthree', '$.announcementRevision', 1) WHERE section = 'open_nap_runtime'");
    snapshot_->announcement_enabled = true;
    snapshot_->announcement_body = "one\rtwo\r\nthree";
    snapshot_->announcement_sender = "News";
    snapshot_->announcement_revision = 1;
    snapshot_->announcement_max_deliveries = 1;
    snapshot_->announcement_interval_days = 0;
  }
};

TEST_F(AnnouncementTest, EachUserGetsItOncePerChangeOnEveryTerminal) {
  auto first = log_in("Alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 7);
  auto second = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 7);
  auto declines = log_in("bob", 1, registry::kModeAnnounce);
  const ReceivedFrame expected{628, "News one\r\ntwo\r\nthree"};
  auto claimed = run(run_announcement_pass(context()));
  EXPECT_EQ(claimed.size(), 1u);
  EXPECT_EQ(drain_runtime(first), std::vector<ReceivedFrame>{expected});
  EXPECT_EQ(drain_runtime(second), std::vector<ReceivedFrame>{expected});
  EXPECT_TRUE(drain_runtime(declines).empty());
  EXPECT_TRUE(run(run_announcement_pass(context())).empty());
  EXPECT_TRUE(drain_runtime(first).empty());
}

TEST_F(AnnouncementTest, TheMaximumCountsPassesAndAnEmptyBodySendsNothing) {
  snapshot_->announcement_max_deliveries = 3;
  auto alice = log_in("alice", 1);
  for (int pass = 0; pass < 4; ++pass) {
    run(run_announcement_pass(context()));
    clock_.advance(60s);
    EXPECT_EQ(drain_runtime(alice).size(), pass < 3 ? 1u : 0u) << pass;
  }
  snapshot_->announcement_body.clear();
  auto carol = log_in("carol", 1);
  EXPECT_TRUE(run(run_announcement_pass(context())).empty());
  EXPECT_TRUE(drain_runtime(carol).empty());
}

TEST_F(AnnouncementTest, TheBodyIsCutAtACharacterBoundaryToThePayload) {
  snapshot_->announcement_body = "\xE3\x81\x82\xE3\x81\x84";  // two characters, 3 bytes each in UTF-8
  exec("UPDATE app_settings SET json_value = json_set(json_value, '$.announcementBody', 'x') "
       "WHERE section = 'open_nap_runtime'");
  auto raw = log_in("raw", 1, 0, protocol::Encoding::Utf8);
  auto ctx = context();
  ctx.runtime.max_payload = 5 + 4;  // "News " and four bytes
  run(run_announcement_pass(ctx));
  EXPECT_EQ(drain_runtime(raw), (std::vector<ReceivedFrame>{{628, "News \xE3\x81\x82"}}));
}

// The link side as the ban-expiry job sees it: the lines it was given.
class RecordingRelay final : public features::LinkedServersPort {
 public:
  runtime::Awaitable<std::vector<features::LinkAttachedUser>> list_link_attached_users() override {
    co_return std::vector<features::LinkAttachedUser>{};
  }
  runtime::Awaitable<bool> broadcast_privileged_command(std::uint16_t, std::string_view, protocol::SharedBytes, protocol::Encoding,
                                                        bool) override {
    co_return false;
  }
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_privileged_text(
      std::uint16_t type, std::string_view actor, std::string_view payload, bool has_origin) override {
    lines.push_back(std::to_string(type) + "|" + std::string(actor) + "|" + std::string(payload) + "|" +
                    (has_origin ? "1" : "0"));
    if (failing) co_return std::unexpected(features::LinkBroadcastError::RuntimeUnavailable);
    co_return std::expected<void, features::LinkBroadcastError>();
  }
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_privileged_target(
      std::string_view, std::string_view, std::uint32_t, std::uint8_t) override {
    co_return std::expected<void, features::LinkBroadcastError>();
  }
  std::vector<std::string> lines;
  bool failing = false;
};

TEST_F(BackgroundTest, TheLinkStatisticsLineCountsTheConsoleAndGoesOnlyToALinkSide) {
  auto console = log_in("Console-ab12cd34", registry::kLevelConsole);
  auto alice = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 5);
  auto alice_again = log_in("Alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 5);
  snapshot_->max_sessions = 100;
  auto ctx = context();
  ctx.hub_mode = [] { return true; };
  // Without a link side: no line, no failure.
  run(run_ban_expiry_pass(ctx));
  auto relay = std::make_shared<RecordingRelay>();
  ctx.runtime.link_relay = relay;
  run(run_ban_expiry_pass(ctx));
  EXPECT_EQ(relay->lines, (std::vector<std::string>{"214||2 0 0 100 1|0"}));
  relay->failing = true;
  ::testing::internal::CaptureStderr();
  run(run_ban_expiry_pass(ctx));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_LINK_STATS_DEGRADED error=RuntimeUnavailable\n");
}

TEST_F(BackgroundTest, TheStatisticsPushReachesClientsNotTheConsoleAndDropsAFullQueue) {
  auto console = log_in("Console-ab12cd34", registry::kLevelConsole);
  auto alice = log_in("alice", 1);
  auto full = log_in("full", 1, 0, protocol::Encoding::Cp932, /*byte_limit=*/8);
  // A budget in use refuses what takes it over its limit.
  ASSERT_TRUE(registry_->push_frame_to_session(full.key, protocol::SharedBytes::copy_of("x")));
  EXPECT_EQ(run(run_stats_push(context())), 1u);
  EXPECT_EQ(drain_runtime(alice), (std::vector<ReceivedFrame>{{214, "2 0 0"}, {751, "server"}}));
  EXPECT_TRUE(drain_runtime(console).empty());
  EXPECT_TRUE(full.close_requests.borrow());
  EXPECT_EQ(registry_->read_terminal_close_mark(full.key), (registry::CloseMark{65535, 0}));
}

// Pushes while another thread ends sessions (the thread-sanitizer build
// checks the locking): every session still online gets each push.
TEST_F(BackgroundTest, PushesRunAlongsideSessionEnds) {
  std::vector<RuntimeTerminal> staying;
  std::vector<RuntimeTerminal> leaving;
  for (int i = 0; i < 20; ++i) {
    staying.push_back(log_in("stay" + std::to_string(i), 1));
    leaving.push_back(log_in("leave" + std::to_string(i), 1));
  }
  std::thread ender([&] {
    for (const auto& terminal : leaving) EXPECT_TRUE(registry_->withdraw_terminal(terminal.key));
  });
  for (int round = 0; round < 5; ++round) EXPECT_GE(run(run_stats_push(context())), staying.size());
  ender.join();
  for (auto& terminal : staying) EXPECT_EQ(drain_runtime(terminal).size(), 10u);
}

TEST_F(BackgroundTest, ThePushFollowsItsPeriodAndEndsOnShutdown) {
  auto alice = log_in("alice", 1);
  snapshot_->stats_push_secs = 300;
  auto [settings_sender, settings_receiver] =
      runtime::make_watch<SettingsSnapshot>(std::make_shared<const settings::OpenNapSettings>(*snapshot_));
  auto [shutdown_sender, shutdown_receiver] = runtime::make_watch(false);
  runtime::TaskSet tasks(scheduler_.executor());
  tasks.spawn(stats_push_job(context(), shutdown_receiver, settings_receiver));
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  EXPECT_TRUE(drain_runtime(alice).empty());  // nothing at start
  clock_.advance(300s);
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  EXPECT_EQ(drain_runtime(alice).size(), 2u);
  // 300 to 15: the wait in course follows at once.
  clock_.advance(10s);
  snapshot_->stats_push_secs = 15;
  settings_sender.send(std::make_shared<const settings::OpenNapSettings>(*snapshot_));
  // The wait in course, due in 290 s, gives way to one due in 5 s.
  ASSERT_TRUE(clock_.wait_for_timer_due_within(5s, 5s));
  clock_.advance(5s);
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  EXPECT_EQ(drain_runtime(alice).size(), 2u);
  shutdown_sender.send(false);  // a change to false is no stop
  EXPECT_TRUE(brellix::testing::stays_false([&] { return tasks.try_join_next().has_value(); }));
  shutdown_sender.send(true);
  auto joined = scheduler_.block_on(tasks.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->completed, 1u);
}

class MinShareTest : public BackgroundTest {
 protected:
  JobContext sweep() {
    auto ctx = context();
    ctx.user_share_totals = [this](std::string_view key) -> std::optional<shares::ShareTotals> {
      auto found = shared_.find(std::string(key));
      return found == shared_.end() ? shares::ShareTotals{} : found->second;
    };
    ctx.share_tracking = std::make_shared<features::ShareTrackingTables>();
    return ctx;
  }
  std::map<std::string, shares::ShareTotals> shared_;
};

TEST_F(MinShareTest, LeechThresholdsTellAndCountUsersButNotLeechesOrModerators) {
  snapshot_->min_share_leech_bytes = 1ULL << 30;
  snapshot_->min_share_grace_secs = 60;
  auto user = log_in("user", registry::kLevelUser);
  auto leech = log_in("leech", registry::kLevelLeech);
  auto moderator = log_in("moderator", registry::kLevelModerator);
  shared_["user"] = {10, 500ULL << 20};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(run_min_share_pass(sweep())), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_MIN_SHARE_SWEEP removed=1\n");
  const auto told = drain_runtime(user);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].type, 404);
  EXPECT_NE(told[0].payload.find("500"), std::string::npos) << told[0].payload;
  EXPECT_NE(told[0].payload.find("1024"), std::string::npos) << told[0].payload;
  EXPECT_TRUE(drain_runtime(leech).empty());
  // The user, who has no account, is a Leech on its terminal now, and the
  // operators hear of the level change; the next pass leaves it alone.
  const auto heard = drain_runtime(moderator);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NE(heard[0].payload.find("Leech"), std::string::npos) << heard[0].payload;
  auto demoted = registry_->snapshot_session(user.key);
  ASSERT_TRUE(demoted && *demoted);
  EXPECT_EQ((*demoted)->identity().level, registry::kLevelLeech);
  EXPECT_EQ(run(run_min_share_pass(sweep())), 0u);
  EXPECT_TRUE(drain_runtime(user).empty());
}

TEST_F(MinShareTest, BanThresholdsCombineAndDisconnectEveryTerminal) {
  snapshot_->min_share_ban_files = 10;
  snapshot_->min_share_ban_bytes = 1000;
  snapshot_->min_share_ban_combination = settings::MinShareCombination::And;
  snapshot_->min_share_grace_secs = 60;
  auto stays = log_in("stays", 1);
  auto first = log_in("goes", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  auto second = log_in("goes", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  shared_["stays"] = {5, 5000};  // under the file count only
  shared_["goes"] = {5, 500};
  EXPECT_EQ(run(run_min_share_pass(sweep())), 1u);
  EXPECT_FALSE(stays.close_requests.borrow());
  EXPECT_TRUE(first.close_requests.borrow());
  EXPECT_TRUE(second.close_requests.borrow());
  // Nobody acted on: no line.
  snapshot_->min_share_ban_files.reset();
  snapshot_->min_share_ban_bytes.reset();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(run_min_share_pass(sweep())), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(BackgroundTest, HostNameRulesAreResolvedKeptAndPruned) {
  const persistence::AccessRuleStore store{database_};
  auto fixed = persistence::insert_access_rule(store, "fixed.example", persistence::AccessRuleAction::DenyAlways, true);
  auto flaky = persistence::insert_access_rule(store, "flaky.example", persistence::AccessRuleAction::DenyAlways, false);
  auto never = persistence::insert_access_rule(store, "never.example", persistence::AccessRuleAction::DenyAlways, true);
  auto address = persistence::insert_access_rule(store, "192.0.2.9", persistence::AccessRuleAction::DenyAlways, true);
  ASSERT_TRUE(fixed && flaky && never && address);
  auto answers = std::make_shared<std::map<std::string, std::vector<registry::PeerAddress>>>();
  (*answers)["fixed.example"] = {registry::PeerAddress::v4(198, 51, 100, 1)};
  (*answers)["flaky.example"] = {registry::PeerAddress::v4(198, 51, 100, 2)};
  auto ctx = context();
  ctx.runtime.access_rules = database_;
  ctx.resolved_rules = std::make_shared<features::ResolvedAddressCache>();
  ctx.resolve = [answers](std::string host) -> runtime::Awaitable<std::optional<std::vector<registry::PeerAddress>>> {
    std::optional<std::vector<registry::PeerAddress>> found;
    if (answers->contains(host)) found = answers->at(host);
    co_return found;
  };
  ::testing::internal::CaptureStderr();
  run(run_access_rule_resolution_pass(ctx));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_ACCESS_DNS_UNRESOLVED rule=" + std::to_string(never->id) + " keeping-previous\n");
  EXPECT_EQ(features::resolved_addresses(*ctx.resolved_rules, fixed->id).size(), 1u);
  EXPECT_EQ(features::resolved_addresses(*ctx.resolved_rules, flaky->id).size(), 1u);  // disabled, still resolved
  EXPECT_TRUE(features::resolved_addresses(*ctx.resolved_rules, never->id).empty());

  // A name that fails now keeps what it had; a deleted rule loses it.
  answers->erase("flaky.example");
  ASSERT_TRUE(persistence::delete_access_rule(store, fixed->id));
  run(run_access_rule_resolution_pass(ctx));
  EXPECT_EQ(features::resolved_addresses(*ctx.resolved_rules, flaky->id).size(), 1u);
  EXPECT_TRUE(features::resolved_addresses(*ctx.resolved_rules, fixed->id).empty());
}

}  // namespace
}  // namespace brellix::background
