// The administration users page (search, orders, both cursor forms), the
// small registered-user reads, login addresses, transfer totals, offline
// records and client software counts.
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/activity.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/user_listing.h"

namespace brellix::persistence {
namespace {

using testing::account_id;
using testing::blob_of;

class Listing : public testing::AccountDatabaseTest {
 protected:
  void SetUp() override {
    AccountDatabaseTest::SetUp();
    ids_ = {register_user("carol", "pw", 3), register_user("Alice", "pw", 1), register_user("bob", "pw", 2),
            register_user("a[1]", "pw", 4)};
    exec("UPDATE users SET level = 4 WHERE username = 'bob'");
    exec("UPDATE point_accounts SET balance = 5 WHERE user_id = (SELECT id FROM users WHERE username = 'carol')");
  }
  std::vector<std::string> names(const RegisteredUserPage& page) {
    std::vector<std::string> out;
    for (const auto& item : page.items) out.push_back(item.username);
    return out;
  }
  RegisteredUserPage page(RegisteredUsersPageRequest request) {
    auto result = list_registered_users_page(database_, request);
    EXPECT_TRUE(result) << (result ? "" : describe(result.error()));
    return result.value_or(RegisteredUserPage{});
  }
  std::vector<Blob> ids_;
};

TEST_F(Listing, KeysetPagesContinueAfterTheLastItem) {
  auto first = page({std::nullopt, std::nullopt, 1, std::nullopt});
  EXPECT_EQ(first.total, 4);
  EXPECT_EQ(names(first), (std::vector<std::string>{"a[1]", "Alice"}));
  EXPECT_TRUE(first.revision.starts_with("users:"));
  auto second = page({std::nullopt, first.items[0].cursor, 2, std::nullopt});
  EXPECT_EQ(names(second), (std::vector<std::string>{"Alice", "bob", "carol"}));
  EXPECT_EQ(list_registered_users_page(database_, {std::nullopt, "no-nul", 2, std::nullopt}).error().kind,
            PersistenceErrorKind::InvalidSchema);
}

TEST_F(Listing, SearchKeepsWildcardsAndEscapesBrackets) {
  EXPECT_EQ(names(page({"A*", std::nullopt, 10, std::nullopt})), (std::vector<std::string>{"a[1]", "Alice"}));
  EXPECT_EQ(names(page({"a[1]", std::nullopt, 10, std::nullopt})), std::vector<std::string>{"a[1]"});
  EXPECT_EQ(page({"?ob", std::nullopt, 10, std::nullopt}).total, 1);
}

TEST_F(Listing, SortedPagesUseOffsets) {
  auto by_level = page({std::nullopt, std::nullopt, 10, RegisteredUsersSort{"level", true}});
  EXPECT_EQ(names(by_level), (std::vector<std::string>{"bob", "a[1]", "Alice", "carol"}));
  EXPECT_EQ(by_level.items[2].cursor, "3");
  auto rest = page({std::nullopt, "+2", 10, RegisteredUsersSort{"level", true}});
  EXPECT_EQ(names(rest), (std::vector<std::string>{"Alice", "carol"}));
  EXPECT_EQ(rest.items[0].cursor, "3");
  // A negative offset counts as 0; equal balances keep the key order.
  EXPECT_EQ(names(page({std::nullopt, "-5", 1, RegisteredUsersSort{"points", false}})),
            (std::vector<std::string>{"carol", "a[1]"}));
  for (const char* key : {"visit", "rate", "ip", "uploads", "downloads", "username"}) {
    EXPECT_EQ(page({std::nullopt, std::nullopt, 10, RegisteredUsersSort{key, false}}).items.size(), 4u) << key;
  }
  EXPECT_EQ(list_registered_users_page(database_, {std::nullopt, std::nullopt, 10, RegisteredUsersSort{"Level", false}})
                .error()
                .kind,
            PersistenceErrorKind::InvalidSchema);
  EXPECT_EQ(
      list_registered_users_page(database_, {std::nullopt, "x", 10, RegisteredUsersSort{"level", false}}).error().kind,
      PersistenceErrorKind::InvalidSchema);
}

TEST_F(Listing, PageItemsShowTheStoredState) {
  const Blob unset = register_user("Zed", slavanap_encode_password(""), 9, /*encoded=*/true);
  exec(
      "UPDATE user_link_sync SET last_ipv4 = 16908480, last_ipv6 = '2001:db8::1', last_seen = 1, state_bits = 1 "
      "WHERE user_id = (SELECT id FROM users WHERE username = 'Zed')");
  exec("INSERT INTO friend_accounts (account_id) SELECT id FROM users WHERE username = 'Zed'");
  auto result = page({"zed", std::nullopt, 10, std::nullopt});
  ASSERT_EQ(result.items.size(), 1u);
  const auto& zed = result.items[0];
  EXPECT_TRUE(zed.password_unset);
  EXPECT_TRUE(zed.is_friend);
  EXPECT_TRUE(zed.muzzled);
  EXPECT_EQ(zed.last_address, "192.0.2.1 / 2001:db8::1");
  EXPECT_EQ(zed.last_visit, "1970-01-01T00:00:01Z");
  EXPECT_EQ(zed.point_balance, 10);
  EXPECT_EQ(zed.id_text, "42000000-0000-0000-0000-000000000009");

  exec("DELETE FROM point_accounts WHERE user_id = (SELECT id FROM users WHERE username = 'Zed')");
  EXPECT_EQ(list_registered_users_page(database_, {"zed", std::nullopt, 10, std::nullopt}).error().kind,
            PersistenceErrorKind::InvalidStoredAccount);
}

TEST_F(Listing, SmallReads) {
  EXPECT_EQ(registered_username_by_id(database_, ids_[1]).value(), "Alice");
  EXPECT_EQ(count_registered_users_below_console(database_), 4);
  exec("UPDATE users SET level = 5 WHERE username = 'carol'");
  EXPECT_EQ(count_registered_users_below_console(database_), 3);
  auto levels = list_registered_names_and_levels(database_);
  ASSERT_TRUE(levels);
  EXPECT_EQ(levels->front(), (std::pair<std::string, std::int64_t>{"a[1]", 1}));
  exec("UPDATE registration_presence SET present = 0 WHERE user_id = (SELECT id FROM users WHERE username = 'Alice')");
  EXPECT_EQ(registered_username_by_id(database_, ids_[1]).value(), std::nullopt);

  set_wide_name_mode(true);
  auto ipv6 = request("::1", "pw", 20);
  ipv6.level = 1;
  // The store takes any name; the login code refuses address-like ones.
  ASSERT_TRUE(register_account(database_, ipv6));
  register_user("a:b", "pw", 21);
  set_wide_name_mode(false);
  EXPECT_EQ(list_ipv6_shaped_usernames(database_).value(), std::vector<std::string>{"::1"});
}

using Activity = testing::AccountDatabaseTest;

TEST_F(Activity, LoginAddressesAndTotals) {
  const Blob id = register_user("Alice", "pw", 1);
  ASSERT_TRUE(record_login_address(database_, id, "192.0.2.1", 500));
  EXPECT_EQ(int_of("SELECT last_ipv4 FROM user_link_sync"), 16908480);
  ASSERT_TRUE(record_login_address(database_, id, "2001:DB8:0::1", 400));
  EXPECT_EQ(text_of("SELECT last_ipv4 || '|' || last_ipv6 || '|' || last_seen FROM user_link_sync"),
            "16908480|2001:db8::1|500");
  ASSERT_TRUE(record_login_address(database_, id, "::ffff:10.0.0.1", 600));
  EXPECT_EQ(text_of("SELECT last_ipv4 || '|' || last_ipv6 || '|' || last_seen FROM user_link_sync"),
            "16777226|2001:db8::1|600");
  EXPECT_EQ(record_login_address(database_, id, "1.2.3.4", ~std::uint64_t{0}).error().kind,
            PersistenceErrorKind::InvalidSchema);
  EXPECT_EQ(record_login_address(database_, blob_of(account_id(9)), "1.2.3.4", 1).error().kind,
            PersistenceErrorKind::AccountNotFound);

  exec("UPDATE user_link_sync SET last_ipv4 = 0");
  EXPECT_EQ(find_offline_user_record(database_, "alice").value(), (OfflineUserRecord{"Alice", 1, 0, 600}));
  EXPECT_EQ(find_offline_user_record(database_, "nobody").value(), std::nullopt);
}

TEST_F(Activity, ClientSoftwareCounts) {
  const std::string long_name = "  " + std::string(32, 'x') + "-one  ";
  const std::string other_long = std::string(32, 'X') + "-two";
  using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
  // One batch counts as its logins one by one would: the first form kept.
  ASSERT_TRUE(record_client_software_logins(
      database_, Counts{{"WinMX 3.31", 1}, {"winmx 3.31", 1}, {"Lopster", 1}, {long_name, 1}, {other_long, 1}, {"   ", 1}}));
  auto stats = list_client_software_stats(database_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (Counts{{"Lopster", 1}, {"", 1}, {"WinMX 3.31", 2}, {std::string(32, 'x'), 2}}));
  // A later batch adds its counts to the rows.
  ASSERT_TRUE(record_client_software_logins(database_, Counts{{"LOPSTER", 3}, {"new", 1}}));
  EXPECT_EQ(list_client_software_stats(database_).value(),
            (Counts{{"", 1}, {"new", 1}, {"WinMX 3.31", 2}, {std::string(32, 'x'), 2}, {"Lopster", 4}}));
}

}  // namespace
}  // namespace brellix::persistence
