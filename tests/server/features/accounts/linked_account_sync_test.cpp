// A registered account as a linked server knows it (8020): the store's four
// answers, the terminals that follow them, the Console refusal, the
// extended form behind its switch, and what goes back to the links.
#include <gtest/gtest.h>

#include "features/accounts/linked_account_changes.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/registration.h"
#include "testkit/linked_rules_fixture.h"

namespace brellix::features::testing {
namespace {

class LinkedAccountSyncTest : public LinkedRulesTest {
 protected:
  void SetUp() override {
    LinkedRulesTest::SetUp();
    link_owner("peer", kRoute, kGeneration);
    remote("far_user", 1);
    rebuild();
  }
  void rebuild() {
    auto ctx = context();
    ctx.link_settings = std::make_shared<const runtime::WatchSender<settings::LinkSettings>>(
        runtime::make_watch(link_settings_).first);
    use(std::move(ctx));
  }
  Out handle(Kind kind, std::string_view payload) { return apply(apply_registered_account, kind, 8020, payload); }

  static std::string account_sync(std::string_view nick, std::string_view password, int level,
                                  std::uint64_t last_seen, int state_bits = 0) {
    return std::string(nick) + " " + persistence::slavanap_encode_password(password) + " " + std::to_string(level) +
           " 3 4 0 " + std::to_string(last_seen) + " " + std::to_string(state_bits);
  }

  // An account as a link made it: credential "linkpw", last seen 100.
  void stored_account(std::string_view nick, int level, std::string_view password = "linkpw",
                      std::int64_t last_seen = 100) {
    persistence::LinkedUserRecord record;
    record.username = std::string(nick);
    record.password = persistence::slavanap_encode_password(password);
    record.password_encoded = true;
    record.level = level;
    record.last_seen = last_seen;
    ASSERT_TRUE(persistence::register_link_synced_account(*database_, record, true));
  }

  std::optional<std::int64_t> stored_level(std::string_view nick) {
    auto found = persistence::find_registered_user_by_key(*database_, registry::name_key(nick));
    EXPECT_TRUE(found);
    if (!found || !*found) return std::nullopt;
    return (*found)->level;
  }

  settings::LinkSettings link_settings_;
};

TEST_F(LinkedAccountSyncTest, AccountSyncFollowsTheStoreAndRefusesConsole) {
  link_settings_.accept_remote_users = false;
  rebuild();
  struct Case {
    Kind kind;
    std::string payload;
    Out expected;
    std::optional<std::int64_t> level;  // stored afterwards; none: no account
  };
  const Case cases[] = {
      // Console is never taken from a link, whatever the stamp.
      {Kind::Wrapped, account_sync("root", "pw", 5, 50), Out::Refused, std::nullopt},
      // A plain user is not created while remote users are not accepted,
      // yet the statement travels on.
      {Kind::Wrapped, account_sync("plain", "pw", 1, 50), Out::Handled, std::nullopt},
      {Kind::Direct, account_sync("plain", "pw", 1, 50), Out::NotPassedOn, std::nullopt},
      // A muzzled user or another level is created.
      {Kind::Wrapped, account_sync("muzzled", "pw", 1, 50, 1), Out::Handled, 1},
      {Kind::Direct, account_sync("mod", "pw", 2, 50), Out::NotPassedOn, 2},
      // Same stamp and credential: accepted, nothing changes.
      {Kind::Wrapped, account_sync("mod", "pw", 3, 50), Out::Handled, 2},
      {Kind::Wrapped, "short 1 2", Out::Refused, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle(c.kind, c.payload), c.expected) << c.payload;
    const auto nick = c.payload.substr(0, c.payload.find(' '));
    EXPECT_EQ(stored_level(nick), c.level) << c.payload;
  }
  EXPECT_TRUE(links_->take_sent().empty());
}

TEST_F(LinkedAccountSyncTest, ExtendedAccountSyncNeedsTheSwitchPlainOneDoesNot) {
  links_->set_dialect(kGeneration, 1);  // Brellix
  const auto extended = account_sync("ext", "pw", 2, 50) + " brellix-ext1 ext@example.org";
  EXPECT_EQ(handle(Kind::Direct, extended), Out::NotPassedOn);
  EXPECT_EQ(stored_level("ext"), std::nullopt);
  EXPECT_EQ(handle(Kind::Direct, account_sync("ext", "pw", 2, 50)), Out::NotPassedOn);
  EXPECT_EQ(stored_level("ext"), 2);
}

TEST_F(LinkedAccountSyncTest, OlderAccountSendsTheStoredOneBack) {
  stored_account("alice", 2, "linkpw", 100);
  EXPECT_EQ(handle(Kind::Wrapped, account_sync("alice", "oldpw", 3, 40)), Out::NotPassedOn);
  EXPECT_EQ(stored_level("alice"), 2);
  const std::vector<Sent> expected{
      {Way::Account, 0, 0, 8020, "alice " + persistence::slavanap_encode_password("linkpw") + " 2"}};
  EXPECT_EQ(links_->take_sent(), expected);
}

TEST_F(LinkedAccountSyncTest, NewerPasswordClosesTheTerminalsAndTravelsEverywhere) {
  stored_account("alice", 1, "loginpw1", 100);
  auto alice = log_in("alice", 1);
  EXPECT_EQ(handle(Kind::Wrapped, account_sync("alice", "changed", 1, 200)), Out::NotPassedOn);
  EXPECT_NE(frames_with(alice, "You were killed by server 7.").size(), 0u);
  const std::vector<Sent> expected{
      {Way::Account, 0, 0, 8020, "alice " + persistence::slavanap_encode_password("changed") + " 1"}};
  EXPECT_EQ(links_->take_sent(), expected);
  auto matched = persistence::match_link_credential(*database_, "alice", persistence::slavanap_encode_password("changed"));
  ASSERT_TRUE(matched);
  EXPECT_TRUE(*matched);
}

TEST_F(LinkedAccountSyncTest, HigherSyncedLevelRaisesTheOnlineUserOnce) {
  stored_account("alice", 0, "loginpw1", 100);
  auto alice = log_in("alice", 0);
  auto watcher = log_in("watcher", 3);
  EXPECT_EQ(handle(Kind::Wrapped, account_sync("alice", "loginpw1", 1, 200)), Out::Handled);
  EXPECT_EQ(frames_with(alice, "Server 7 set your user level to User (1).").size(), 1u);
  EXPECT_EQ(frames_with(watcher, "7 set alice to level 1 (User)").size(), 1u);
  auto snapshot = registry_->snapshot_session(alice.key);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->identity().level, 1);
  // The wallop goes to every link as an error notice of category 7.
  const std::vector<Sent> expected{{Way::Notice, 0, 0, 8015, "7 7 set alice to level 1 (User)"}};
  EXPECT_EQ(links_->take_sent(), expected);

  // The same level again announces nothing.
  EXPECT_EQ(handle(Kind::Wrapped, account_sync("alice", "loginpw1", 1, 300)), Out::Handled);
  EXPECT_TRUE(frames_with(alice, "set your user level").empty());
  EXPECT_TRUE(links_->take_sent().empty());
}

}  // namespace
}  // namespace brellix::features::testing
