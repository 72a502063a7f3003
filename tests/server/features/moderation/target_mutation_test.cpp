#include "features/moderation/target_mutation.h"

#include <gtest/gtest.h>

#include "testkit/database_runtime_fixture.h"

namespace brellix::features {
namespace {

using testing::DatabaseFrame;
using testing::DatabaseTerminal;

class TargetMutationTest : public testing::HandlersTest {
 protected:
  std::vector<DatabaseFrame> send(const DatabaseTerminal& actor, std::string actor_name, registry::UserLevel level,
                          std::uint16_t type, std::string payload) {
    auto parsed = protocol::parse_port_or_speed_change({type, protocol::SharedBytes::copy_of(payload)});
    EXPECT_TRUE(parsed);
    TargetMutationRequest request{actor.key, level, std::move(actor_name), protocol::Encoding::Cp932, std::move(*parsed)};
    auto rt = runtime();
    return testing::split_database_frames(run(run_privileged_target_mutation(rt, std::move(request), nullptr)).frames);
  }

  registry::SessionSnapshot snapshot(const DatabaseTerminal& terminal) {
    return registry_->snapshot_session(terminal.key)->value();
  }
};

TEST_F(TargetMutationTest, RefusalsInTheirOrder) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto admin = log_in("admin", registry::kLevelAdmin);
  auto peer = log_in("peer", registry::kLevelAdmin);
  log_in("user", registry::kLevelUser);
  struct Case {
    const DatabaseTerminal* actor;
    std::string name;
    registry::UserLevel level;
    std::uint16_t type;
    std::string payload;
    std::string reply;
  };
  const Case cases[] = {
      {&mod, "mod", registry::kLevelModerator, 613, "user 6699", "alter_port(): permission denied"},
      {&mod, "mod", registry::kLevelModerator, 625, "nobody 11", "Invalid speed"},
      {&admin, "admin", registry::kLevelAdmin, 625, "user", "Invalid arguments"},
      {&admin, "admin", registry::kLevelAdmin, 613, " 6699", "Invalid arguments"},
      {&admin, "admin", registry::kLevelAdmin, 613, "nobody 6699", "user nobody is not online"},
      {&admin, "admin", registry::kLevelAdmin, 613, "peer 6699", "alter port failed: permission denied"},
      {&admin, "admin", registry::kLevelAdmin, 625, "peer 3", "permission denied"},
      {&admin, "admin", registry::kLevelAdmin, 613, "user port", "port is an invalid port"},
      {&admin, "admin", registry::kLevelAdmin, 613, "\x81 6699", "invalid arguments"},
      {&mod, "mod", registry::kLevelModerator, 625, "user 0", "user's speed is already 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(*c.actor, c.name, c.level, c.type, c.payload), (std::vector<DatabaseFrame>{{404, c.reply}})) << c.payload;
  }
  (void)peer;
}

TEST_F(TargetMutationTest, AnActorWithoutErrorNoticesGetsNoRefusals) {
  auto admin = log_in("admin", registry::kLevelAdmin, registry::kModeError);
  log_in("user", registry::kLevelUser);
  EXPECT_TRUE(send(admin, "admin", registry::kLevelAdmin, 613, "nobody 1").empty());
  EXPECT_TRUE(send(admin, "admin", registry::kLevelAdmin, 625, "user 12").empty());
}

TEST_F(TargetMutationTest, ASpeedChangeIsAppliedAndToldToChangeOperators) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto watcher = log_in("watcher", registry::kLevelAdmin);
  auto deaf = log_in("deaf", registry::kLevelAdmin, 0x100);
  auto user = log_in("user", registry::kLevelUser);
  EXPECT_TRUE(send(mod, "mod", registry::kLevelModerator, 625, "user 0x3").empty());
  EXPECT_EQ(snapshot(user).identity().link_speed, 3);
  auto notices = testing::drain_database(watcher);
  EXPECT_NE(std::find(notices.begin(), notices.end(), DatabaseFrame{404, "mod changed user's speed to 0x3."}), notices.end());
  EXPECT_TRUE(testing::drain_database(deaf).empty());
}

TEST_F(TargetMutationTest, ADataPortChangeReachesEveryTerminalAndNamesTheComment) {
  auto admin = log_in("admin", registry::kLevelAdmin);
  auto first = log_in("user", registry::kLevelUser, 0, protocol::Encoding::Cp932, 1);
  auto second = log_in("user", registry::kLevelUser, 0, protocol::Encoding::Cp932, 1);
  EXPECT_TRUE(send(admin, "admin", registry::kLevelAdmin, 613, "user 6699 moved to the new router").empty());
  EXPECT_EQ(snapshot(first).identity().data_port, 6699);
  EXPECT_EQ(snapshot(second).identity().data_port, 6699);
  EXPECT_EQ(testing::drain_database(first), (std::vector<DatabaseFrame>{{613, "6699"}}));
  EXPECT_EQ(testing::drain_database(second), (std::vector<DatabaseFrame>{{613, "6699"}}));
  auto notices = testing::drain_database(admin);
  EXPECT_NE(std::find(notices.begin(), notices.end(),
                      DatabaseFrame{404, "admin changed user's data port to 6699: moved to the new router"}),
            notices.end());

  // Without a third field the comment is empty.
  EXPECT_TRUE(send(admin, "admin", registry::kLevelAdmin, 613, "user 7000").empty());
  notices = testing::drain_database(admin);
  EXPECT_NE(std::find(notices.begin(), notices.end(), DatabaseFrame{404, "admin changed user's data port to 7000: "}),
            notices.end());
}

TEST_F(TargetMutationTest, AUserOfALinkedServerIsNotChanged) {
  auto admin = log_in("admin", registry::kLevelAdmin);
  registry::RemoteUserRecord far;
  far.nick = "far";
  far.link_generation = 1;
  far.route_id = 1;
  ASSERT_TRUE(remote_users_->register_remote_user(far));
  EXPECT_TRUE(send(admin, "admin", registry::kLevelAdmin, 613, "far 6699").empty());
  EXPECT_TRUE(testing::drain_database(admin).empty());
}

}  // namespace
}  // namespace brellix::features
