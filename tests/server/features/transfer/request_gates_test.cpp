// The request gates of transfer brokering: the points gate over the stored
// settings and balances (limit, missing account or row, unreadable store),
// the channel-membership gate by kind, origin, level, settings and joined
// channels, and the consent gate by the consent settings and the stored
// consent.
#include "features/transfer/request_gates.h"

#include <gtest/gtest.h>

#include "channels/channel_join.h"
#include "persistence/consent_store.h"
#include "points/point_repository.h"
#include "server/channels/channel_fixture.h"
#include "testkit/operation_fixture.h"

namespace brellix::features {
namespace {

using channels::testing::TestMember;

class PointsGateTest : public testing::OperationTest {
 protected:
  void set_points(bool enabled, std::int64_t negative_limit) {
    auto current = points::read_points_settings(*database_);
    ASSERT_TRUE(current);
    auto changed = current->settings;
    changed.enabled = enabled;
    changed.negative_limit = negative_limit;
    changed.channel_message_credit = 7;
    ASSERT_TRUE(points::write_points_settings(*database_, static_cast<std::uint64_t>(current->revision), changed));
  }
  void exec(const std::string& sql) {
    auto connection = persistence::open_main_database(*database_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch(sql));
  }
  PointsGateAnswer check(std::shared_ptr<const persistence::MainDatabase> database, std::string name) {
    PointsTransferGate gate(std::move(database), login_auth_, scheduler_.blocking_pool());
    return run(gate.check(std::move(name)));
  }
};

TEST_F(PointsGateTest, ShortageAtTheNegativeLimit) {
  add_account("dora", 1, 1);
  add_account("rowless", 1, 2);
  exec("DELETE FROM point_accounts WHERE user_id = (SELECT id FROM users WHERE username = 'rowless')");
  struct Case {
    bool enabled;
    std::int64_t limit;
    std::int64_t balance;
    std::string_view name;
    bool shortage;
  };
  const Case cases[] = {
      {true, 0, 0, "dora", true},        {true, 0, 1, "dora", false},      {true, 50, -50, "dora", true},
      {true, 50, -49, "dora", false},    {true, 0, -5, "DORA", true},      {false, 0, -5, "dora", false},
      {true, 0, 0, "nobody", false},     {true, 0, 0, "rowless", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " limit " << c.limit << " balance " << c.balance);
    set_points(c.enabled, c.limit);
    exec("UPDATE point_accounts SET balance = " + std::to_string(c.balance));
    const auto answer = check(database_, std::string(c.name));
    EXPECT_EQ(answer.shortage, c.shortage);
    if (c.shortage) {
      EXPECT_EQ(answer.credit, 7);
    }
  }
}

TEST_F(PointsGateTest, UnreadableStoreLetsTheUserThrough) {
  auto missing = std::make_shared<const persistence::MainDatabase>(
      persistence::make_main_database(dir_.path() / "missing" / "main.sqlite"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(check(missing, "dora"), PointsGateAnswer{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_POINTS_DEGRADED error_id=transfer-gate-settings\n");

  // Settings readable, the account store not: the lookup step fails.
  add_account("dora", 1, 1);
  set_points(true, 0);
  exec("UPDATE point_accounts SET balance = 0");
  exec("DROP TABLE point_accounts");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(check(database_, "dora").shortage);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_POINTS_DEGRADED error_id=transfer-gate-balance\n");
}

class MembershipGateTest : public testing::EffectsTest {
 protected:
  void set_force_enter(bool gate, bool exclude, std::vector<std::string> rules) {
    auto cell = settings_->forced_entry.write();
    ASSERT_TRUE(cell);
    (*cell)->membership_gate_enabled = gate;
    (*cell)->exclude_from_membership_gate = exclude;
    (*cell)->rules.clear();
    for (auto& name : rules) (*cell)->rules.push_back(settings::ForceEnterRule{std::move(name), {}});
  }
  void join(TestMember& member, std::string_view channel) {
    (void)channels::register_channel_session(channels_, member.member.session_key);
    auto outcome = channels::join_channel(channels_, snapshot_, policy_,
                                          channels::JoinRequest{channel, &member.member, false, "", true, false});
    ASSERT_TRUE(outcome && std::holds_alternative<channels::JoinedChannel>(*outcome));
  }

  channels::ChannelContext channels_ = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  channels::RegisteredChannelSnapshot snapshot_;
  channels::ChannelRuntimePolicy policy_{1, true, 15, 100, 8192, true, 1000};
};

TEST_F(MembershipGateTest, AnswersByKindOriginLevelAndJoinedChannels) {
  TestMember idle(1, "idle", 1);
  TestMember lobby_only(2, "lobby", 1);
  TestMember both(3, "both", 1);
  join(lobby_only, "#lobby");
  join(both, "#lobby");
  join(both, "#music");
  const MembershipGate gate(delivered(builder()), channels_);
  const MembershipGate no_registry(delivered(builder()), std::nullopt);

  using enum GateAnswer;
  struct Case {
    const char* what;
    bool gate_on;
    bool exclude;
    std::vector<std::string> rules;
    MembershipRequest request;
    std::uint8_t kind;
    GateAnswer expected;
  };
  const Case cases[] = {
      {"gate off", false, false, {}, {false, idle.member.session_key, 1}, 0, Allowed},
      {"in no channel", true, false, {}, {false, idle.member.session_key, 1}, 0, Refused},
      {"firewalled kind gated too", true, false, {}, {false, idle.member.session_key, 0}, 1, Refused},
      {"answer kinds pass", true, false, {}, {false, idle.member.session_key, 1}, 2, Allowed},
      {"in a channel", true, false, {}, {false, lobby_only.member.session_key, 1}, 0, Allowed},
      {"moderator", true, false, {}, {false, idle.member.session_key, 2}, 0, Allowed},
      {"user of a linked server", true, false, {}, {true, std::nullopt, 1}, 0, Allowed},
      {"no session to look at", true, false, {}, {false, std::nullopt, 1}, 0, Unreadable},
      {"only in a forced channel", true, true, {"#lobby"}, {false, lobby_only.member.session_key, 1}, 0, Refused},
      {"also in another channel", true, true, {"#lobby"}, {false, both.member.session_key, 1}, 0, Allowed},
      {"rule names differ in case", true, true, {"#LOBBY"}, {false, lobby_only.member.session_key, 1}, 0, Allowed},
      {"excluded but no rules", true, true, {}, {false, lobby_only.member.session_key, 1}, 0, Allowed},
      {"excluded, in no channel", true, true, {}, {false, idle.member.session_key, 1}, 0, Refused},
      {"moderator in no channel", true, true, {"#lobby"}, {false, idle.member.session_key, 2}, 0, Allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_force_enter(c.gate_on, c.exclude, c.rules);
    EXPECT_EQ(gate.check(c.request, c.kind), c.expected);
    EXPECT_EQ(no_registry.check(c.request, c.kind), Allowed) << "without a channel registry";
  }
}

class ConsentGateTest : public testing::OperationTest {
 protected:
  void set_consent(bool enabled, bool transfer_block) {
    auto current = *settings_->session_settings();
    current.revision += 1;
    current.consent.enabled = enabled;
    current.consent.transfer_block = transfer_block;
    current.consent.accept_phrase = "I agree";
    ASSERT_TRUE(settings_->offer_session_settings(current));
  }
  bool blocks(std::shared_ptr<const persistence::MainDatabase> database, std::string name) {
    TransferConsentGate gate(delivered(builder().accounts(login_auth_, std::move(database))), scheduler_.blocking_pool());
    return run(gate.blocks(std::move(name)));
  }
};

TEST_F(ConsentGateTest, BlocksOnlyWhileTransfersNeedAcceptedTerms) {
  EXPECT_FALSE(blocks(database_, "alice")) << "consent off";
  set_consent(true, false);
  EXPECT_FALSE(blocks(database_, "alice")) << "consent on, transfers not blocked";
  set_consent(true, true);
  EXPECT_TRUE(blocks(database_, "alice")) << "terms not accepted yet";

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  settings::ConsentDocument document;
  document.enabled = true;
  document.accept_phrase = "I agree";
  ASSERT_TRUE(persistence::record_consent_attempt(persistence::LoginConsentStore{*database_, {}}, document, "alice",
                                                  "I agree", now));
  EXPECT_FALSE(blocks(database_, "Alice")) << "accepted";
  EXPECT_TRUE(blocks(database_, "bob"));

  auto missing = std::make_shared<const persistence::MainDatabase>(
      persistence::make_main_database(dir_.path() / "missing" / "main.sqlite"));
  EXPECT_FALSE(blocks(missing, "bob")) << "an unreadable consent lets the user through";
}

}  // namespace
}  // namespace brellix::features
