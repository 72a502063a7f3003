#include "features/points/points.h"

#include <gtest/gtest.h>

#include <thread>

#include "points/point_repository.h"
#include "testkit/database_runtime_fixture.h"

namespace brellix::features {
namespace {

using testing::DatabaseFrame;

class PointsTest : public testing::HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    add_account("alice", 1, 1);
    add_account("bob", 1, 2);
    set_settings([](settings::PointSettings& s) { s.enabled = true; });
  }

  static persistence::Blob id_of(std::uint8_t byte) {
    persistence::Blob id(16, 0);
    id[0] = 0x42;
    id[15] = byte;
    return id;
  }

  template <typename Change>
  void set_settings(Change change) {
    auto stored = points::read_points_settings(*database_);
    ASSERT_TRUE(stored);
    auto settings = stored->settings;
    change(settings);
    ASSERT_TRUE(points::write_points_settings(*database_, stored->revision, settings));
  }

  void set_balance(std::uint8_t id, std::int64_t balance) {
    ASSERT_TRUE(points::set_point_balance_if_changed(*database_, id_of(id), balance));
  }
  std::int64_t balance(std::uint8_t id) {
    auto read = points::read_point_balance(*database_, id_of(id));
    EXPECT_TRUE(read && *read);
    return read && *read ? (*read)->balance : -1;
  }

  std::optional<std::string> transfer(const testing::DatabaseTerminal& sender, std::string target,
                                      std::optional<std::string> amount, std::optional<std::string> reason = {}) {
    auto rt = runtime();
    auto snapshot = registry_->snapshot_session(sender.key);
    EXPECT_TRUE(snapshot && *snapshot);
    auto settings = points::read_points_settings(*database_);
    EXPECT_TRUE(settings);
    return run(transfer_points(rt, **snapshot, settings->settings, std::move(target), std::move(amount),
                               std::move(reason)));
  }

  std::vector<DatabaseFrame> point_command(const testing::DatabaseTerminal& sender, std::string_view text) {
    auto rt = runtime();
    auto snapshot = registry_->snapshot_session(sender.key);
    EXPECT_TRUE(snapshot && *snapshot);
    return testing::split_database_frames(
        run(run_point_command(rt, **snapshot, "#room", protocol::SharedBytes::copy_of(text), protocol::Encoding::Cp932)));
  }
};

TEST_F(PointsTest, TransferMovesTheAmountAndTellsTheReceiver) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  set_balance(1, 100);
  set_balance(2, 5);
  // "$10" is hexadecimal: 16 points.
  EXPECT_EQ(transfer(alice, "BOB", " $10", "\"thanks a lot\""),
            "Points transferred    alice: 84  bob: 21");
  EXPECT_EQ(balance(1), 84);
  EXPECT_EQ(balance(2), 21);
  EXPECT_EQ(testing::drain_database(bob), (std::vector<DatabaseFrame>{{205, "alice [Point transfer]"},
                                                     {205, "alice alice transferred 16 points to you"},
                                                     {205, "alice Reason: \"thanks a lot\""}}));
  EXPECT_TRUE(testing::drain_database(alice).empty());
}

TEST_F(PointsTest, TransferRefusalsAndSilences) {
  auto alice = log_in("alice", registry::kLevelUser);
  log_in("bob", registry::kLevelUser);
  log_in("carol", registry::kLevelUser);  // online without an account
  set_balance(1, 20);
  set_balance(2, 0);
  struct Case {
    std::string target;
    std::optional<std::string> amount;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {"bob", "-1", "Invalid value"},
      {"bob", "21", "Not enough points"},
      {"bob", std::nullopt, std::nullopt},
      {"bob", "ten", std::nullopt},
      {"nobody", "-1", std::nullopt},  // the target is resolved first
      {"carol", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer(alice, c.target, c.amount), c.reply) << c.target << " " << c.amount.value_or("-");
  }
  EXPECT_EQ(balance(1), 20);
  EXPECT_EQ(balance(2), 0);

  set_settings([](settings::PointSettings& s) { s.user_transfer_mod_plus_only = true; });
  EXPECT_EQ(transfer(alice, "bob", "1"), "Only moderators and above can use this.");
  EXPECT_EQ(transfer(alice, "bob", "-1"), "Invalid value");
}

TEST_F(PointsTest, TransferToOneselfKeepsTheBalance) {
  auto alice = log_in("alice", registry::kLevelUser);
  set_balance(1, 30);
  EXPECT_EQ(transfer(alice, "alice", "30"), "Points transferred    alice: 30  alice: 30");
  EXPECT_EQ(testing::drain_database(alice).size(), 2u);
  EXPECT_EQ(transfer(alice, "alice", "31"), "Not enough points");
  EXPECT_EQ(balance(1), 30);
}

TEST_F(PointsTest, PointCommandAnswersInTheChannel) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto carol = log_in("carol", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  set_balance(1, 7);
  const DatabaseFrame help{403, "#room Server >point <user> <point> [reason]\t\t- give points to user"};
  EXPECT_EQ(point_command(alice, ">point"), (std::vector<DatabaseFrame>{help, {403, "#room Server <current point>  alice: 7"}}));
  EXPECT_EQ(point_command(carol, ">point"), (std::vector<DatabaseFrame>{help}));
  EXPECT_EQ(point_command(alice, ">point bob 2 for the files"),
            (std::vector<DatabaseFrame>{{403, "#room Server Points transferred    alice: 5  bob: 12"}}));
  EXPECT_EQ(testing::drain_database(bob).size(), 3u);
  EXPECT_TRUE(point_command(alice, ">point bob").empty());

  set_settings([](settings::PointSettings& s) { s.enabled = false; });
  EXPECT_EQ(point_command(alice, ">point bob 1"),
            (std::vector<DatabaseFrame>{{403, "#room Server This feature is currently disabled"}}));
}

TEST_F(PointsTest, LoginRaisesTheBalanceToTheInitialGrant) {
  auto alice = log_in("alice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 1);
  set_settings([](settings::PointSettings& s) { s.initial_grant = 10; });
  set_balance(1, 3);
  auto rt = runtime();
  auto frame = run(apply_login_point_floor(rt, alice.key, id_of(1)));
  ASSERT_TRUE(frame);
  EXPECT_EQ(testing::split_database_frames({*frame}), (std::vector<DatabaseFrame>{{404, "Current points:  10 point"}}));
  EXPECT_EQ(balance(1), 10);

  set_balance(1, 25);
  frame = run(apply_login_point_floor(rt, alice.key, id_of(1)));
  ASSERT_TRUE(frame);
  EXPECT_EQ(testing::split_database_frames({*frame}), (std::vector<DatabaseFrame>{{404, "Current points:  25 point"}}));

  // Disabled: the floor still applies, but nothing is said.
  set_settings([](settings::PointSettings& s) { s.enabled = false; });
  set_balance(1, 2);
  EXPECT_FALSE(run(apply_login_point_floor(rt, alice.key, id_of(1))));
  EXPECT_EQ(balance(1), 10);
}

TEST_F(PointsTest, FinishedTransfersChargeAndReward) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelLeech);
  set_settings([](settings::PointSettings& s) {
    s.transfer_requester_cost = 10;
    s.transfer_sharer_reward = 3;
    s.negative_limit = 0;
  });
  set_balance(1, 15);
  set_balance(2, 15);
  auto rt = runtime();
  run(apply_transfer_completion_points(rt, 219, alice.key));
  EXPECT_EQ(balance(1), 5);
  run(apply_transfer_completion_points(rt, 219, alice.key));
  EXPECT_EQ(balance(1), 0);  // never below the floor
  run(apply_transfer_completion_points(rt, 221, alice.key));
  EXPECT_EQ(balance(1), 3);
  run(apply_transfer_completion_points(rt, 220, alice.key));
  EXPECT_EQ(balance(1), 3);
  run(apply_transfer_completion_points(rt, 219, bob.key));  // a Leech pays nothing
  EXPECT_EQ(balance(2), 15);
}

TEST_F(PointsTest, WhoisSuffixShowsAKnownBalanceWhileEnabled) {
  set_balance(2, 12);
  auto rt = runtime();
  EXPECT_EQ(run(render_whois_point_suffix(rt, "Bob")), "   Point: 12");
  EXPECT_EQ(run(render_whois_point_suffix(rt, "nobody")), "");
  set_settings([](settings::PointSettings& s) { s.enabled = false; });
  EXPECT_EQ(run(render_whois_point_suffix(rt, "bob")), "");
}


TEST_F(PointsTest, ConcurrentTransfersBetweenTwoAccountsKeepTheTotal) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  set_balance(1, 100);
  set_balance(2, 100);
  auto rt = runtime();
  auto settings = points::read_points_settings(*database_);
  ASSERT_TRUE(settings);
  auto alice_snapshot = **registry_->snapshot_session(alice.key);
  auto bob_snapshot = **registry_->snapshot_session(bob.key);
  auto send_many = [&](const registry::SessionSnapshot& from, std::string to) {
    for (int i = 0; i < 15; ++i) {
      auto done = scheduler_.block_on(transfer_points(rt, from, settings->settings, to, "3", std::nullopt));
      EXPECT_TRUE(done && *done);
    }
  };
  std::thread one([&] { send_many(alice_snapshot, "bob"); });
  std::thread two([&] { send_many(bob_snapshot, "alice"); });
  one.join();
  two.join();
  EXPECT_EQ(balance(1), 100);
  EXPECT_EQ(balance(2), 100);
}

}  // namespace
}  // namespace brellix::features
