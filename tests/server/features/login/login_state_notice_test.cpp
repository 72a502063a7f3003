#include "features/login/login_state_notice.h"

#include <gtest/gtest.h>

#include "testkit/database_runtime_fixture.h"

namespace brellix::features {
namespace {

using testing::DatabaseFrame;

struct RecordingWallops : LinkedServersPort {
  std::vector<std::pair<std::uint32_t, std::string>> relayed;
  runtime::Awaitable<bool> relay_wallop_to_links(std::uint32_t category, std::string text) override {
    relayed.emplace_back(category, std::move(text));
    co_return true;
  }
};

class LoginStateNoticeTest : public testing::HandlersTest {
 protected:
  std::vector<DatabaseFrame> notice(const testing::DatabaseTerminal& terminal) {
    return testing::split_database_frames(run(send_login_state_notice(runtime(), terminal.key, &links_)));
  }
  RecordingWallops links_;
};

TEST_F(LoginStateNoticeTest, ACloakedAdminHearsLevelThenCloakAndOperatorsAreTold) {
  auto op = log_in("op", registry::kLevelElite);
  next_login_cloaked_ = true;
  auto admin = log_in("boss", registry::kLevelAdmin);
  EXPECT_EQ(notice(admin), (std::vector<DatabaseFrame>{{404, "Server srv set your user level to Admin (3)."},
                                               {404, "You are now cloaked."}}));
  EXPECT_EQ(testing::drain_database(op), (std::vector<DatabaseFrame>{{404, "srv set boss to level 3 (Admin)"}, {404, "boss has cloaked"}}));
  ASSERT_EQ(links_.relayed.size(), 2u);
  EXPECT_EQ(links_.relayed[0], (std::pair<std::uint32_t, std::string>{7, "srv set boss to level 3 (Admin)"}));
  EXPECT_EQ(links_.relayed[1].first, 11u);
}

TEST_F(LoginStateNoticeTest, ALeechIsAnnouncedUnderLeechAndAUserNotAtAll) {
  auto op = log_in("op", registry::kLevelModerator);
  auto leech = log_in("leechy", registry::kLevelLeech);
  auto user = log_in("usr", registry::kLevelUser);
  EXPECT_TRUE(notice(user).empty());
  EXPECT_TRUE(links_.relayed.empty());
  EXPECT_TRUE(notice(leech).empty());
  EXPECT_EQ(testing::drain_database(op), (std::vector<DatabaseFrame>{{404, "srv set leechy to level 0 (Leech)"}}));
  ASSERT_EQ(links_.relayed.size(), 1u);
  EXPECT_EQ(links_.relayed[0].first, 22u);

  // An operator who switched LEECH off hears nothing of it.
  auto quiet = log_in("quiet", registry::kLevelModerator, 0x4000000);
  notice(leech);
  EXPECT_TRUE(testing::drain_database(quiet).empty());
}

// The login skips the notice when it is not due, so being due must match
// exactly the logins for which the notice sends or tells anything.
TEST_F(LoginStateNoticeTest, IsDueExactlyWhenItSendsOrTellsSomething) {
  auto op = log_in("op", registry::kLevelElite);
  struct Case {
    std::string nick;
    registry::UserLevel level;
    bool cloaked;
    bool due;
  };
  const Case cases[] = {
      {"leechy", registry::kLevelLeech, false, true},   {"usr", registry::kLevelUser, false, false},
      {"hidden", registry::kLevelUser, true, true},     {"mod", registry::kLevelModerator, false, true},
      {"boss", registry::kLevelAdmin, true, true},
  };
  for (const auto& c : cases) {
    next_login_cloaked_ = c.cloaked;
    auto terminal = log_in(c.nick, c.level);
    (void)testing::drain_database(op);
    const bool due = login_state_notice_due(runtime(), terminal.key);
    const auto relayed_before = links_.relayed.size();
    const bool own = !notice(terminal).empty();
    const bool told = !testing::drain_database(op).empty() || links_.relayed.size() != relayed_before;
    EXPECT_EQ(due, c.due) << c.nick;
    EXPECT_EQ(due, own || told) << c.nick;
  }
  // A session that is gone has nothing to hear.
  EXPECT_FALSE(login_state_notice_due(runtime(), registry::SessionKey{}));
}

}  // namespace
}  // namespace brellix::features
