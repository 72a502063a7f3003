// The details a linked server forwards of its own users (703 and 8017 in an
// envelope): the remote-user table takes them from the owning link only,
// the link goes on whatever the payload, and the guild hears of a change of
// the shared files or the link speed; and what such a user states of itself
// (700, 8112).
#include "features/whois/linked_user_details.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/scheduler.h"
#include "testkit/command_runtime_fixture.h"
#include "testkit/command_services_stand_ins.h"
#include "testkit/recording_linked_servers.h"

namespace brellix::features {
namespace {

using Kind = LinkOriginKind;
using Out = LinkHandlerOutcome;

constexpr std::uint32_t kRoute = 7;
constexpr std::uint64_t kGeneration = 11;

class LinkedUserDetailsTest : public testing::EffectsTest {
 protected:
  void SetUp() override {
    remote("far_user", kRoute);
    remote("elsewhere", 8);
    // No store is opened: the details touch none.
    auto context = brellix::testing::stand_in_relayed_context(delivered(builder()), scheduler_.clock(),
                                                              scheduler_.executor(), scheduler_.blocking_pool(),
                                                              persistence::MainDatabase{"unopened.sqlite"});
    context.links = links_;
    context_ = std::make_shared<const RelayedContext>(std::move(context));
  }

  void remote(std::string nick, std::uint32_t route) {
    registry::RemoteUserRecord record;
    record.nick = std::move(nick);
    record.level = 1;
    record.route_id = route;
    record.link_generation = kGeneration;
    ASSERT_TRUE(remote_users_->register_remote_user(record));
  }

  registry::RemoteUserRecord record(std::string_view nick) {
    auto found = remote_users_->lookup_remote_user(nick);
    EXPECT_TRUE(found && *found) << nick;
    return found && *found ? **found : registry::RemoteUserRecord{};
  }

  LinkHandlerOutcome handle(Kind kind, std::uint16_t type, std::string_view payload) {
    LinkMessageOrigin origin{kind, 0, static_cast<std::int32_t>(kRoute), kGeneration};
    auto step = type == 700 || type == 8112 ? apply_relayed_own_figures : apply_relayed_user_details;
    auto applying = step(context_, origin, protocol::Message{type, protocol::SharedBytes::copy_of(payload)});
    auto outcome = scheduler_.block_on(std::move(applying));
    EXPECT_TRUE(outcome);
    return outcome ? *outcome : LinkHandlerOutcome::Fatal;
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<testing::RecordingLinkedServers> links_ = std::make_shared<testing::RecordingLinkedServers>();
  LinkedContext context_;
};

TEST_F(LinkedUserDetailsTest, TheOwningLinksDetailsAreStoredAndTheLinkGoesOn) {
  EXPECT_EQ(handle(Kind::Wrapped, 8017, "far_user 11 12 -3 14 15 16 dsl 420"), Out::Handled);
  auto user = record("far_user");
  EXPECT_EQ(user.status_figure_1, 11u);
  EXPECT_EQ(user.status_figure_2, 12u);
  EXPECT_EQ(user.uploads, -3);
  EXPECT_EQ(user.downloads, 14);
  EXPECT_EQ(user.reported_value_a, 15);
  EXPECT_EQ(user.reported_value_b, 16);
  EXPECT_EQ(user.link_speed, 8);
  EXPECT_EQ(user.status_figure_3, 420u);

  // A field that is no number leaves its figure as it was.
  EXPECT_EQ(handle(Kind::Wrapped, 8017, "far_user x 12 -3 14 15 16 dsl 420"), Out::Handled);
  EXPECT_EQ(record("far_user").status_figure_1, 11u);

  // Another link's user is not this link's to change.
  EXPECT_EQ(handle(Kind::Wrapped, 8017, "elsewhere 1 2 3 4 5 6 7 99"), Out::Handled);
  EXPECT_EQ(record("elsewhere").status_figure_3, 0u);
  EXPECT_EQ(handle(Kind::Wrapped, 8017, "nobody 1 2 3 4 5 6 7 99"), Out::Handled);

  struct Bad {
    std::string_view payload;
    std::string_view line;
  };
  const Bad bad[] = {
      {"far_user 1 2 3", "BRELLIX_LINKED_USER_UPDATE_DEGRADED link-payload"},
      {"\x81 1 2 3 4 5 6 7 8", "BRELLIX_LINKED_USER_UPDATE_DEGRADED link-encoding"},
  };
  for (const auto& c : bad) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(handle(Kind::Wrapped, 8017, c.payload), Out::Handled) << c.payload;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(c.line), std::string::npos) << c.payload;
  }
  EXPECT_EQ(record("far_user").status_figure_3, 420u);
}

// 703 of a user of the delivering link: the port is a 16-bit literal, so
// hexadecimal and signed forms read as they do from a client.
TEST_F(LinkedUserDetailsTest, DataPortTakesTheSixteenBitLiteral) {
  struct Case {
    std::string_view payload;
    std::uint16_t port;  // as stored afterwards
  };
  const Case cases[] = {
      {"far_user 6699", 6699},  {"far_user 0x1A2B", 0x1A2B}, {"far_user +80", 80},
      {"far_user -0", 0},       {"far_user 65536", 0},       {"far_user -1", 0},
      {"far_user ", 0},         {"far_user", 0},             {" far_user 7", 0},
  };
  for (const auto& c : cases) {
    remote_users_->set_remote_user_data_port("far_user", registry::OwningLink{kGeneration, kRoute}, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(handle(Kind::Wrapped, 703, c.payload), Out::Handled) << c.payload;
    const auto lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(record("far_user").data_port, c.port) << c.payload;
    const bool refused = c.port == 0 && c.payload != "far_user -0";
    EXPECT_EQ(lines.find("BRELLIX_DATA_PORT_CHANGE_DEGRADED link-payload") != std::string::npos, refused)
        << c.payload;
  }
}

TEST_F(LinkedUserDetailsTest, OnlySharedFilesOrSpeedAreToldToTheGuild) {
  ASSERT_EQ(handle(Kind::Wrapped, 8017, "far_user 1 2 3 4 5 6 0 0"), Out::Handled);
  links_->take_changes();

  EXPECT_EQ(handle(Kind::Wrapped, 8017, "far_user 9 9 9 9 9 9 0 0"), Out::Handled);
  EXPECT_TRUE(links_->take_changes().empty());

  EXPECT_EQ(handle(Kind::Wrapped, 8017, "far_user 9 9 9 9 9 9 0 25"), Out::Handled);
  auto changes = links_->take_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first.status_figure_3, 0u);
  EXPECT_EQ(changes[0].second.status_figure_3, 25u);

  EXPECT_EQ(handle(Kind::Wrapped, 8017, "far_user 9 9 9 9 9 9 t1 25"), Out::Handled);
  changes = links_->take_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].second.link_speed, 9);
  EXPECT_TRUE(links_->take_sent().empty());
}

// 700 and 8112 of the sending user itself, from an envelope of its own link.
TEST_F(LinkedUserDetailsTest, RemoteUsersOwnSpeedAndCounters) {
  EXPECT_EQ(handle(Kind::Wrapped, 700, "far_user  7 "), Out::Handled);
  EXPECT_EQ((*remote_users_->lookup_remote_user("far_user"))->link_speed, 7);
  EXPECT_EQ(handle(Kind::Wrapped, 700, "far_user 11"), Out::Handled);
  EXPECT_EQ(handle(Kind::Wrapped, 700, "far_user -1"), Out::Handled);
  EXPECT_EQ((*remote_users_->lookup_remote_user("far_user"))->link_speed, 7);

  EXPECT_EQ(handle(Kind::Wrapped, 8112, "far_user 1 2 3"), Out::Handled);
  EXPECT_EQ((*remote_users_->lookup_remote_user("far_user"))->reported_value_a, -1);
  EXPECT_EQ(handle(Kind::Wrapped, 8112, "far_user 5 x 7 +8 9"), Out::Handled);
  auto counted = record("far_user");
  EXPECT_EQ(counted.downloads, 5);
  EXPECT_EQ(counted.uploads, 0);
  EXPECT_EQ(counted.reported_value_a, 7);
  EXPECT_EQ(counted.reported_value_b, 8);
  EXPECT_EQ(handle(Kind::Wrapped, 8112, "far_user 1 1 123456789012345678901 1"), Out::Handled);
  EXPECT_EQ((**remote_users_->lookup_remote_user("far_user")).reported_value_a, -1);

  // Outside an envelope, or from another link's user, nothing changes.
  EXPECT_EQ(handle(Kind::Direct, 700, "far_user 3"), Out::Refused);
  EXPECT_EQ(handle(Kind::Routed, 8112, "far_user 1 2 3 4"), Out::Refused);
  EXPECT_EQ(handle(Kind::Wrapped, 700, "elsewhere 3"), Out::Refused);
  EXPECT_EQ(handle(Kind::Wrapped, 700, "nobody 3"), Out::Refused);
  EXPECT_EQ(record("far_user").link_speed, 7);
  EXPECT_EQ(record("elsewhere").link_speed, 0);
  EXPECT_EQ(record("far_user").downloads, 1);
}

}  // namespace
}  // namespace brellix::features
