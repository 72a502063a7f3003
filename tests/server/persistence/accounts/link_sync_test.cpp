// The whole-batch link sync: skipped and duplicate rows, protected keys,
// re-registration of removed accounts, the ban phase, transfer counts, the
// deadline and the all-or-nothing transaction.
#include "persistence/accounts/link_sync.h"

#include <gtest/gtest.h>

#include <chrono>

#include "account_fixture.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/registered_accounts.h"

namespace brellix::persistence {
namespace {

using std::chrono::seconds;
using testing::account_id;
using testing::blob_of;

// Each reading of the time moves one second on, so a deadline N seconds
// away passes at the (N+1)-th check.
class SteppingClock final : public runtime::Clock {
 public:
  runtime::SteadyTime now() const override { return runtime::SteadyTime{} + seconds(++reads_); }
  runtime::SystemTime system_now() const override { return {}; }
  runtime::TimerRegistration schedule(runtime::SteadyTime, runtime::Waker) override { return {}; }
  mutable int reads_ = 0;
};

class LinkSync : public testing::AccountDatabaseTest {
 protected:
  static LinkedUserRecord user(std::string_view name, std::string_view password, std::int64_t downloads = 1) {
    LinkedUserRecord r;
    r.level = 1;
    r.username = name;
    r.password = slavanap_encode_password(password);
    r.downloads = downloads;
    r.last_seen = 100;
    r.password_encoded = true;
    return r;
  }
  static LinkedBanRecord ban(std::optional<std::string> name, std::optional<std::string> address,
                             std::int64_t expires_at = 0) {
    return LinkedBanRecord{"", "", "", std::move(name), std::move(address), 10, expires_at, 0, 0};
  }
  static runtime::SteadyTime far() { return std::chrono::steady_clock::now() + std::chrono::hours(1); }

  PersistenceResult<void> sync(std::optional<std::vector<LinkedBanRecord>> bans,
                               std::optional<std::vector<LinkedUserRecord>> users,
                               std::vector<LinkedTransferCounts> counts = {}, bool replace_all = false) {
    return apply_linked_user_sync(database_, replace_all, bans, std::move(users), counts, far());
  }
  std::string registered() {
    return text_of(
        "SELECT group_concat(username, ',') FROM (SELECT username FROM users JOIN registration_presence "
        "ON user_id = id WHERE present = 1 ORDER BY username)");
  }
  LoginPasswordCheck login(std::string_view name, std::string_view password) {
    auto c = connect();
    auto id = find_user_id_by_key(c, name);
    if (!id) return LoginPasswordCheck::Mismatch;
    return verify_login_password(database_, *id, password).value_or(LoginPasswordCheck::Mismatch);
  }
};

TEST_F(LinkSync, UserListDecidesWhoIsRegistered) {
  register_user("Local", "pw", 1);
  register_user("Kept", "pw", 2);
  register_user("Friend", "pw", 3);
  exec("INSERT INTO friend_accounts (account_id) SELECT id FROM users WHERE username = 'Friend'");
  exec("UPDATE point_accounts SET balance = 77 WHERE user_id = (SELECT id FROM users WHERE username = 'Friend')");

  auto empty_password = user("Kept", "");
  empty_password.password.clear();
  auto second = user("NEW", "second", 2);
  second.point_balance = 40;
  std::vector<LinkedUserRecord> users = {
      user("new", "first"),
      empty_password,  // skipped, and its account stays registered
      user("Friend", "pw"),
      second,                  // same key as "new": replaces it in its place
      user("bad name", "pw"),  // refused in strict mode
  };
  ASSERT_TRUE(sync(std::nullopt, users));
  EXPECT_EQ(registered(), "Friend,Kept,NEW");  // Local is unregistered, its row kept
  EXPECT_EQ(int_of("SELECT count(*) FROM users"), 4);
  EXPECT_EQ(text_of("SELECT downloads || '|' || user_link_sync.created_by || '|' || last_set_by FROM user_link_sync "
                    "JOIN users ON id = user_id WHERE username = 'NEW'"),
            "2|server-link-sync|server-link-sync");
  EXPECT_EQ(int_of("SELECT balance FROM point_accounts JOIN users ON id = user_id WHERE username = 'NEW'"), 40);
  EXPECT_EQ(login("new", "second"), LoginPasswordCheck::Match);
  EXPECT_EQ(login("kept", "pw"), LoginPasswordCheck::Match);  // unchanged by its skipped row
  // A registered account named again keeps its friend mark and balance.
  EXPECT_EQ(int_of("SELECT count(*) FROM friend_accounts"), 1);
  EXPECT_EQ(int_of("SELECT balance FROM point_accounts JOIN users ON id = user_id WHERE username = 'Friend'"), 77);
}

TEST_F(LinkSync, RemovedAccountIsResetThenOverwritten) {
  register_user("Gone", "old", 1);
  exec("UPDATE registration_presence SET present = 0");
  exec("INSERT INTO friend_accounts (account_id) SELECT id FROM users");
  exec("UPDATE point_accounts SET balance = 99");
  auto extended = user("gone", "new", 3);
  extended.extended = true;
  extended.created = 1234;
  extended.created_by = "peer-admin";
  extended.last_set_by = "peer-setter";
  ASSERT_TRUE(sync(std::nullopt, std::vector{extended}));
  EXPECT_EQ(registered(), "gone");
  EXPECT_EQ(int_of("SELECT count(*) FROM friend_accounts"), 0);
  EXPECT_EQ(int_of("SELECT balance FROM point_accounts"), 10);
  EXPECT_EQ(
      text_of("SELECT created || '|' || created_by || '|' || last_set_by || '|' || downloads FROM user_link_sync"),
      "1234|peer-admin|peer-setter|3");
  EXPECT_EQ(text_of("SELECT created_by FROM users"), "peer-admin");
  EXPECT_EQ(login("gone", "new"), LoginPasswordCheck::Match);
}

TEST_F(LinkSync, BatchFailuresChangeNothing) {
  register_user("Local", "pw", 1);
  ASSERT_TRUE(sync(std::vector{ban("x", std::nullopt)}, std::nullopt));
  const std::string before = registered();
  struct Case {
    void (*edit)(std::vector<LinkedUserRecord>&);
    PersistenceErrorKind error;
  };
  const Case cases[] = {
      {[](std::vector<LinkedUserRecord>& u) { u[1].password_encoded = false; },
       PersistenceErrorKind::InvalidAccountInput},
      {[](std::vector<LinkedUserRecord>& u) { u[1].created = -1; }, PersistenceErrorKind::InvalidAccountInput},
      {[](std::vector<LinkedUserRecord>& u) { u[1].level = 9; }, PersistenceErrorKind::Storage},
  };
  for (const auto& c : cases) {
    std::vector<LinkedUserRecord> users = {user("a", "pw"), user("b", "pw")};
    c.edit(users);
    auto result = sync(std::vector<LinkedBanRecord>{}, users, {}, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.error);
    EXPECT_EQ(registered(), before);
    EXPECT_EQ(int_of("SELECT count(*) FROM ban_entries"), 1);
  }
  const std::array<std::uint8_t, 16> unknown = account_id(99);
  auto counts = sync(std::nullopt, std::nullopt, {LinkedTransferCounts{unknown, 1, 1}});
  EXPECT_EQ(counts.error().kind, PersistenceErrorKind::InvalidStoredAccount);
}

TEST_F(LinkSync, TransferCountsAloneNeedNoGuard) {
  const Blob id = register_user("Local", "pw", 1);
  std::array<std::uint8_t, 16> raw{};
  std::copy(id.begin(), id.end(), raw.begin());
  database_.auth_revision_clock->value = 1;  // held elsewhere
  ASSERT_TRUE(sync(std::nullopt, std::nullopt, {LinkedTransferCounts{raw, 7, 8}}));
  EXPECT_EQ(text_of("SELECT downloads || '/' || uploads FROM user_link_sync"), "7/8");
  EXPECT_EQ(sync(std::nullopt, std::nullopt, {LinkedTransferCounts{raw, -1, 8}}).error().kind,
            PersistenceErrorKind::InvalidStoredAccount);
  EXPECT_EQ(sync(std::nullopt, std::vector<LinkedUserRecord>{}).error().kind,
            PersistenceErrorKind::AuthRevisionClockExhausted);
}

TEST_F(LinkSync, BanPhase) {
  ASSERT_TRUE(sync(std::vector{ban(std::nullopt, "2001:db8::/64"), ban("v4", std::nullopt)}, std::nullopt));
  // Not replacing everything: the IPv6 ban survives the deletion and a resent
  // copy replaces it rather than doubling it.
  std::vector<LinkedBanRecord> incoming = {
      ban(std::nullopt, "2001:DB8::/64", 5000),
      ban("", ""),  // both sides "*": dropped silently
      ban("Dup", std::nullopt),
      ban("dup", "*"),                // the same pair: first wins
      ban("late", std::nullopt, -1),  // invalid: counted
      ban("never", std::nullopt, 0),
  };
  incoming[2].reason = "first";
  ASSERT_TRUE(sync(incoming, std::nullopt));
  EXPECT_EQ(text_of("SELECT group_concat(username || '!' || ip_address || '=' || COALESCE(expires_at_utc, 'NULL') || "
                    "'/' || reason, ',') FROM (SELECT * FROM ban_entries ORDER BY rowid)"),
            "*!2001:db8::/64=1970-01-01T01:23:20Z/n/a,dup!*=NULL/first,never!*=NULL/n/a");
  EXPECT_EQ(text_of("SELECT group_concat(admin, ',') FROM ban_link_sync"), "?,?,?");

  ASSERT_TRUE(sync(std::vector<LinkedBanRecord>{}, std::nullopt));
  EXPECT_EQ(int_of("SELECT count(*) FROM ban_entries"), 1);  // the IPv6 ban is kept
  ASSERT_TRUE(sync(std::vector<LinkedBanRecord>{}, std::nullopt, {}, /*replace_all=*/true));
  EXPECT_EQ(int_of("SELECT count(*) FROM ban_entries") + int_of("SELECT count(*) FROM ban_link_sync"), 0);
}

// What a peer lists is merged: nothing it leaves out is unregistered or
// lifted, a listed ban replaces only the ban of the same pair, and a row at
// the console's level is refused while the rest goes in.
TEST_F(LinkSync, MergeNeverRemovesAndRefusesConsoleLevelRows) {
  register_user("Local", "pw", 1);
  register_user("Shared", "old", 2);
  ASSERT_TRUE(sync(std::vector{ban("kept", std::nullopt), ban("renewed", std::nullopt)}, std::nullopt, {}, true));
  auto console = user("Root", "rootpw");
  console.level = 5;
  auto prepared = prepare_linked_users(database_, {user("shared", "new"), console, user("Fresh", "pw")}, far());
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->users.size(), 2u);
  auto renewed = ban("Renewed", std::nullopt, 5000);
  renewed.reason = "again";
  ASSERT_TRUE(merge_linked_user_sync(database_, std::vector{renewed, ban("added", std::nullopt)}, &*prepared, far()));
  EXPECT_EQ(registered(), "Fresh,Local,shared");
  EXPECT_EQ(login("shared", "new"), LoginPasswordCheck::Match);
  EXPECT_EQ(int_of("SELECT count(*) FROM users WHERE username_key = 'root'"), 0);
  EXPECT_EQ(text_of("SELECT group_concat(username || '/' || reason, ',') FROM (SELECT * FROM ban_entries ORDER BY "
                    "username)"),
            "added/n/a,kept/n/a,renewed/again");

  // An empty list is a list with nothing to add.
  auto none = prepare_linked_users(database_, {}, far());
  ASSERT_TRUE(none);
  ASSERT_TRUE(merge_linked_user_sync(database_, std::vector<LinkedBanRecord>{}, &*none, far()));
  EXPECT_EQ(registered(), "Fresh,Local,shared");
  EXPECT_EQ(int_of("SELECT count(*) FROM ban_entries"), 3);

  // A passed deadline changes nothing.
  auto late = merge_linked_user_sync(database_, std::vector{ban("late", std::nullopt)}, nullptr,
                                     std::chrono::steady_clock::now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, PersistenceErrorKind::SyncDeadlineExceeded);
  EXPECT_EQ(int_of("SELECT count(*) FROM ban_entries"), 3);
}

TEST_F(LinkSync, DeadlineRollsBackTheBanPhase) {
  ASSERT_TRUE(sync(std::vector{ban("keep", std::nullopt)}, std::nullopt));
  SteppingClock clock;
  std::vector<LinkedBanRecord> bans = {ban("a", std::nullopt), ban("b", std::nullopt), ban("c", std::nullopt)};
  // Checks: start (1), before the transaction (2), then one per ban.
  auto result =
      apply_linked_user_sync(database_, true, bans, std::nullopt, {}, runtime::SteadyTime{} + seconds(4), &clock);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PersistenceErrorKind::SyncDeadlineExceeded);
  EXPECT_EQ(text_of("SELECT group_concat(username) FROM ban_entries"), "keep");
  auto late = apply_linked_user_sync(database_, true, bans, std::nullopt, {}, std::chrono::steady_clock::now());
  EXPECT_EQ(late.error().kind, PersistenceErrorKind::SyncDeadlineExceeded);
}

}  // namespace
}  // namespace brellix::persistence
