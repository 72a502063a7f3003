// Wallops, announcements and cloak changes relayed by linked servers, and
// the ban messages of linked servers.
#include "features/moderation/linked_commands.h"

#include <gtest/gtest.h>

#include "features/command/bans.h"
#include "testkit/operation_fixture.h"
#include "registry/terminal_preferences.h"
#include "persistence/accounts/ban_store.h"

namespace brellix::features {
namespace {

using testing::drain_runtime;
using testing::OperationTest;
using testing::ReceivedFrame;

class LinkedCommands : public OperationTest {
 protected:
  bool apply(std::uint16_t type, std::string_view payload, registry::OwningLink link = {5, 1}) {
    return apply_linked_privileged_command(runtime(), protocol::Message{type, protocol::SharedBytes::copy_of(payload)},
                                           link, protocol::Encoding::Cp932);
  }
  void add_remote(std::string nick, std::uint64_t flags = 0) {
    registry::RemoteUserRecord remote;
    remote.nick = std::move(nick);
    remote.flags = flags;
    remote.link_generation = 5;
    remote.route_id = 1;
    ASSERT_TRUE(remote_users_->register_remote_user(remote));
  }
  std::optional<persistence::BanEntry> stored(std::string_view mask) {
    auto found = persistence::find_ban_by_mask(*database_, mask);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
};

TEST_F(LinkedCommands, WallopsAndAnnouncements) {
  install_relay();
  auto op = log_in("op", 2);
  auto user = log_in("user", 1);
  EXPECT_FALSE(apply(627, "lonely"));
  EXPECT_TRUE(apply(627, "farop hello there"));
  EXPECT_TRUE(apply(628, "faradmin news"));
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{627, "farop hello there"}, {628, "faradmin news"}}));
  EXPECT_EQ(drain_runtime(user), (std::vector<ReceivedFrame>{{628, "faradmin news"}}));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(apply(627, "farop "));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "OPENNAP_LINKED_PRIVILEGED_COMMAND_DEGRADED error_id=payload-too-large message_type=627\n");
  EXPECT_FALSE(apply(700, "x y"));
  EXPECT_TRUE(relay_->broadcasts.empty());
}

TEST_F(LinkedCommands, CloakChanges) {
  add_remote("faruser");
  auto op = log_in("op", 2);
  auto fan = log_in("fan", 1);
  ASSERT_TRUE(registry::add_hotlist_entry(*registry_, fan.key, "faruser", "faruser", 0));
  EXPECT_FALSE(apply(652, "faruser 1", {6, 1}));  // another link owns the user
  EXPECT_FALSE(apply(652, "faruser"));
  EXPECT_TRUE(apply(652, "faruser 1"));
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "faruser has cloaked"}}));
  EXPECT_EQ(drain_runtime(fan), (std::vector<ReceivedFrame>{{210, "faruser"}}));
  EXPECT_EQ(live_->calls, (std::vector<std::string>{"remote channels cloak faruser 0 on"}));
  // Already cloaked: consumed, nothing sent.
  EXPECT_TRUE(apply(652, "faruser 1"));
  EXPECT_TRUE(drain_runtime(op).empty());
  // Two characters toggle.
  EXPECT_TRUE(apply(652, "faruser xx"));
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "faruser has uncloaked"}}));
}

TEST_F(LinkedCommands, BanMessages) {
  auto op = log_in("op", 2);
  const auto now = std::to_string(std::time(nullptr));
  EXPECT_TRUE(run(apply_linked_ban_message(runtime(), 8021, "synced hubop " + now + " 0 long reason here")));
  EXPECT_EQ(stored("synced")->reason, "long reason here");
  EXPECT_TRUE(run(apply_linked_ban_message(runtime(), 8021, "synced hubop " + now + " 0 again")));
  EXPECT_EQ(stored("synced")->reason, "long reason here");
  EXPECT_TRUE(run(apply_linked_ban_message(runtime(), 8021, "expired hubop 100 200 old")));
  EXPECT_FALSE(stored("expired"));
  EXPECT_FALSE(run(apply_linked_ban_message(runtime(), 8021, "short hubop 100")));
  EXPECT_FALSE(run(apply_linked_ban_message(runtime(), 8021, "bad hubop -1 0 x")));
  EXPECT_TRUE(drain_runtime(op).empty());

  EXPECT_TRUE(run(apply_linked_ban_message(runtime(), 8022, "zero hub 0 why")));
  EXPECT_TRUE(run(apply_linked_ban_message(runtime(), 8022, "minus hub -5 why")));
  EXPECT_FALSE(stored("zero"));
  EXPECT_FALSE(stored("minus"));
  auto sban = log_in("sbanop", 2);
  EXPECT_TRUE(run(apply_linked_ban_message(runtime(), 8022, "flooder hub 60 flood")));
  auto entry = stored("flooder");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->admin, "server: hub");
  EXPECT_EQ(drain_runtime(sban), (std::vector<ReceivedFrame>{{404, "<server hub> banned flooder for 0h 1m 0s: flood"}}));

  auto off = std::make_shared<std::atomic<bool>>(false);
  auto quiet = runtime();
  quiet.wallop_server_bans = off;
  EXPECT_TRUE(run(apply_linked_ban_message(quiet, 8022, "quiet hub 60 flood")));
  EXPECT_TRUE(stored("quiet"));
  EXPECT_TRUE(drain_runtime(sban).empty());

  EXPECT_TRUE(run(apply_linked_ban_message(runtime(), 8030, "nobody 10.0.0.9")));
  EXPECT_TRUE(run(apply_linked_ban_message(runtime(), 8030, "flooder 10.0.0.9")));
  EXPECT_EQ(stored("flooder")->tries, 1);
  EXPECT_FALSE(run(apply_linked_ban_message(runtime(), 8030, "alone")));
}

}  // namespace
}  // namespace brellix::features
