// The details a linked server forwards of its own users (8017 in an
// envelope): the remote-user table takes them from the owning link only,
// the link goes on whatever the payload, and the guild hears of a change of
// the shared files or the link speed.
#include <gtest/gtest.h>

#include "links/linked_user_notices.h"
#include "relayed_fixture.h"

namespace brellix::links::relayed::testing {
namespace {

using Kind = LinkOriginKind;
using Out = LinkHandlerOutcome;

class RecordingUserNotices final : public LinkedUserNotices {
 public:
  void user_arrived(const registry::RemoteUserRecord&) override {}
  void user_changed(const registry::RemoteUserRecord& before, const registry::RemoteUserRecord& after) override {
    changes.emplace_back(before, after);
  }
  void user_gone(std::string_view) override {}
  void membership_changed(bool, std::string_view, std::string_view) override {}

  std::vector<std::pair<registry::RemoteUserRecord, registry::RemoteUserRecord>> changes;
};

class RelayedUserDetailsTest : public RelayedHandlerTest {
 protected:
  void SetUp() override {
    RelayedHandlerTest::SetUp();
    remote("far_user", 1);
    remote("elsewhere", 1, {}, 8);
    auto ctx = context();
    ctx.links = make_linked_servers_port(links_, notices_);
    handler_ = make_link_message_handler(std::move(ctx));
  }

  registry::RemoteUserRecord record(std::string_view nick) {
    auto found = remote_users_->lookup_remote_user(nick);
    EXPECT_TRUE(found && *found) << nick;
    return found && *found ? **found : registry::RemoteUserRecord{};
  }

  std::shared_ptr<RecordingUserNotices> notices_ = std::make_shared<RecordingUserNotices>();
};

TEST_F(RelayedUserDetailsTest, TheOwningLinksDetailsAreStoredAndTheLinkGoesOn) {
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
TEST_F(RelayedUserDetailsTest, DataPortTakesTheSixteenBitLiteral) {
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
    remote_users_->set_remote_user_data_port("far_user", registry::OwningLink{kGeneration, static_cast<std::uint32_t>(kRoute)}, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(handle(Kind::Wrapped, 703, c.payload), Out::Handled) << c.payload;
    const auto lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(record("far_user").data_port, c.port) << c.payload;
    const bool refused = c.port == 0 && c.payload != "far_user -0";
    EXPECT_EQ(lines.find("BRELLIX_DATA_PORT_CHANGE_DEGRADED link-payload") != std::string::npos, refused)
        << c.payload;
  }
}

TEST_F(RelayedUserDetailsTest, OnlySharedFilesOrSpeedAreToldToTheGuild) {
  ASSERT_EQ(handle(Kind::Wrapped, 8017, "far_user 1 2 3 4 5 6 0 0"), Out::Handled);
  notices_->changes.clear();

  EXPECT_EQ(handle(Kind::Wrapped, 8017, "far_user 9 9 9 9 9 9 0 0"), Out::Handled);
  EXPECT_TRUE(notices_->changes.empty());

  EXPECT_EQ(handle(Kind::Wrapped, 8017, "far_user 9 9 9 9 9 9 0 25"), Out::Handled);
  ASSERT_EQ(notices_->changes.size(), 1u);
  EXPECT_EQ(notices_->changes[0].first.status_figure_3, 0u);
  EXPECT_EQ(notices_->changes[0].second.status_figure_3, 25u);

  EXPECT_EQ(handle(Kind::Wrapped, 8017, "far_user 9 9 9 9 9 9 t1 25"), Out::Handled);
  ASSERT_EQ(notices_->changes.size(), 2u);
  EXPECT_EQ(notices_->changes[1].second.link_speed, 9);
}

}  // namespace
}  // namespace brellix::links::relayed::testing
