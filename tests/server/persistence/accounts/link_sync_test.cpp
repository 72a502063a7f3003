// The link sync's merge: skipped and duplicate rows, re-registration of
// removed accounts, the ban phase, transfer counts, the deadline and the
// all-or-nothing transaction.
#include "persistence/accounts/link_sync.h"

#include <gtest/gtest.h>

#include <chrono>

#include "account_fixture.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/registered_accounts.h"
#include "runtime/scheduler.h"
#include "support/crypto.h"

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

  // As the inbound synchronisation applies a batch: the rows are prepared,
  // then merged with the bans and the counters.
  PersistenceResult<void> sync(std::optional<std::vector<LinkedBanRecord>> bans,
                               std::optional<std::vector<LinkedUserRecord>> users,
                               std::vector<LinkedTransferCounts> counts = {}) {
    std::optional<PreparedLinkedUsers> prepared;
    if (users) {
      auto made = prepare_linked_users(database_, std::move(*users), far());
      if (!made) return std::unexpected(std::move(made.error()));
      prepared = std::move(*made);
    }
    return merge_linked_user_sync(database_, bans, prepared ? &*prepared : nullptr, far(), nullptr, counts);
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

TEST_F(LinkSync, ListedUsersAreWrittenAndSkippedRowsChangeNothing) {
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
  EXPECT_EQ(registered(), "Friend,Kept,Local,NEW");  // Local, not listed, stays registered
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
    auto result = sync(std::vector{ban("y", std::nullopt)}, users);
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
  // Nothing is lifted: the unlisted ban stays, and a resent copy replaces
  // its pair rather than doubling it.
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
            "v4!*=NULL/n/a,*!2001:db8::/64=1970-01-01T01:23:20Z/n/a,dup!*=NULL/first,never!*=NULL/n/a");
  EXPECT_EQ(int_of("SELECT count(*) FROM ban_link_sync"), 4);
  EXPECT_EQ(int_of("SELECT count(*) FROM ban_link_sync WHERE admin = '?'"), 4);

  ASSERT_TRUE(sync(std::vector<LinkedBanRecord>{}, std::nullopt));
  EXPECT_EQ(int_of("SELECT count(*) FROM ban_entries"), 4);  // an empty list lifts nothing
}

// What a peer lists is merged: nothing it leaves out is unregistered or
// lifted, a listed ban replaces only the ban of the same pair, and a row at
// the console's level is refused while the rest goes in.
TEST_F(LinkSync, MergeNeverRemovesAndRefusesConsoleLevelRows) {
  register_user("Local", "pw", 1);
  register_user("Shared", "old", 2);
  ASSERT_TRUE(sync(std::vector{ban("kept", std::nullopt), ban("renewed", std::nullopt)}, std::nullopt));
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

// A relinking peer's rows keep the hashes already stored for them; only a
// changed password, a new name, or an account whose password was last set
// here (not in the link form) is hashed, on several threads.
TEST_F(LinkSync, ARelinkKeepsTheStoredHashesAndHashesOnlyWhatChanged) {
  runtime::BlockingPool pool;
  const LinkedUserHashing hashing{&pool, 4};
  const auto list = [](std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<LinkedUserRecord> rows;
    for (int i = 0; i < 12; ++i) rows.push_back(user("peer" + std::to_string(i), "pw" + std::to_string(i)));
    for (auto& [name, password] : extra) rows.push_back(user(name, password));
    return rows;
  };
  const auto stored_hashes = [&] {
    return text_of("SELECT group_concat(password_hash, ',') FROM (SELECT password_hash FROM users ORDER BY "
                   "username_key)");
  };

  auto first = prepare_linked_users(database_, list({{"peer3", "again"}}), far(), nullptr, hashing);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hashed, 12u);  // the duplicate is hashed once, as its last row
  ASSERT_TRUE(merge_linked_user_sync(database_, std::nullopt, &*first, far()));
  EXPECT_EQ(login("peer3", "again"), LoginPasswordCheck::Match);
  const std::string hashes = stored_hashes();

  auto relink = prepare_linked_users(database_, list({{"peer3", "again"}}), far(), nullptr, hashing);
  ASSERT_TRUE(relink);
  EXPECT_EQ(relink->hashed, 0u);
  ASSERT_TRUE(merge_linked_user_sync(database_, std::nullopt, &*relink, far()));
  EXPECT_EQ(stored_hashes(), hashes);
  EXPECT_EQ(login("peer7", "pw7"), LoginPasswordCheck::Match);

  register_user("Local", "same", 40);  // its password stored raw
  auto changed = prepare_linked_users(database_, list({{"peer3", "changed"}, {"fresh", "new"}, {"local", "same"}}),
                                      far(), nullptr, hashing);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->hashed, 3u);
  ASSERT_TRUE(merge_linked_user_sync(database_, std::nullopt, &*changed, far()));
  EXPECT_EQ(login("peer3", "changed"), LoginPasswordCheck::Match);
  EXPECT_EQ(login("peer3", "again"), LoginPasswordCheck::Mismatch);
  EXPECT_EQ(login("fresh", "new"), LoginPasswordCheck::Match);
  EXPECT_EQ(login("local", "same"), LoginPasswordCheck::Match);
}

// A large relink fits a link's time limit: every row finds its stored hash.
TEST_F(LinkSync, ALargeRelinkFinishesWithoutHashing) {
  constexpr int kRows = 3000;
  auto cipher = get_application_cipher(database_);
  ASSERT_TRUE(cipher);
  // Stored as an earlier merge leaves them; the hash text is never read back
  // by the preparation, so a stand-in saves the seeding 3,000 hashes.
  PreparedLinkedUsers seeded;
  std::vector<LinkedUserRecord> rows;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back(user("many" + std::to_string(i), "pw" + std::to_string(i)));
    auto sealed = encrypt_with_application_secret(*cipher, support::as_bytes(rows.back().password));
    ASSERT_TRUE(sealed);
    PreparedLinkedUser prepared{rows.back(), "many" + std::to_string(i), "$argon2id$seeded", std::move(*sealed)};
    prepared.record.password.clear();
    seeded.users.push_back(std::move(prepared));
  }
  ASSERT_TRUE(merge_linked_user_sync(database_, std::nullopt, &seeded, far()));
  const auto started = std::chrono::steady_clock::now();
  auto relink = prepare_linked_users(database_, std::move(rows), started + std::chrono::seconds(30));
  ASSERT_TRUE(relink);
  EXPECT_EQ(relink->hashed, 0u);
  EXPECT_EQ(relink->users.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(relink->users.back().hash, "$argon2id$seeded");
}

// The deadline is checked before every hash, not only between rows: the
// link that set it is over, and hashing on would only take processors from
// logins. What was hashed before it is kept for the peer's next attempt,
// which hashes only the rest; the merge's names leave the cache.
TEST_F(LinkSync, PreparationStopsHashingAtTheDeadlineAndTheNextAttemptGoesOn) {
  LinkedHashCache kept(16);
  const LinkedUserHashing hashing{nullptr, 1, &kept};
  const auto rows = [] { return std::vector{user("a", "1"), user("b", "2"), user("c", "3")}; };
  SteppingClock clock;
  // Reads: start (1), one per row (2 to 4), then one before each hash.
  auto late = prepare_linked_users(database_, rows(), runtime::SteadyTime{} + seconds(6), &clock, hashing);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, PersistenceErrorKind::SyncDeadlineExceeded);
  EXPECT_EQ(clock.reads_, 6);
  EXPECT_TRUE(kept.find("a")) << "the one hash made before the deadline is kept";
  EXPECT_FALSE(kept.find("b"));
  EXPECT_FALSE(kept.find("c"));

  auto changed = rows();
  changed[0].password = slavanap_encode_password("other");  // a kept hash of another password is not taken
  auto next = prepare_linked_users(database_, changed, far(), nullptr, hashing);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->hashed, 3u);
  auto last = prepare_linked_users(database_, rows(), far(), nullptr, hashing);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->hashed, 1u);  // a's kept hash is now the other password's
  auto again = prepare_linked_users(database_, rows(), far(), nullptr, hashing);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hashed, 0u);
  ASSERT_TRUE(merge_linked_user_sync(database_, std::nullopt, &*last, far()));
  EXPECT_EQ(login("a", "1"), LoginPasswordCheck::Match);
  kept.forget(*last);
  for (const char* name : {"a", "b", "c"}) EXPECT_FALSE(kept.find(name)) << name;

  // A full cache lets its oldest name go.
  LinkedHashCache small(2);
  small.keep("x", {"hx", {}});
  small.keep("y", {"hy", {}});
  small.keep("z", {"hz", {}});
  EXPECT_FALSE(small.find("x"));
  EXPECT_EQ(small.find("z")->hash, "hz");
}

TEST_F(LinkSync, DeadlineRollsBackTheBanPhase) {
  ASSERT_TRUE(sync(std::vector{ban("keep", std::nullopt)}, std::nullopt));
  SteppingClock clock;
  std::vector<LinkedBanRecord> bans = {ban("a", std::nullopt), ban("b", std::nullopt), ban("c", std::nullopt)};
  // Checks: start (1), then one per ban: "a" and "b" are written, "c" fails.
  auto result = merge_linked_user_sync(database_, bans, nullptr, runtime::SteadyTime{} + seconds(4), &clock);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PersistenceErrorKind::SyncDeadlineExceeded);
  EXPECT_EQ(clock.reads_, 4);
  EXPECT_EQ(text_of("SELECT group_concat(username) FROM ban_entries"), "keep");
  auto late = merge_linked_user_sync(database_, bans, nullptr, std::chrono::steady_clock::now());
  EXPECT_EQ(late.error().kind, PersistenceErrorKind::SyncDeadlineExceeded);
}

}  // namespace
}  // namespace brellix::persistence
