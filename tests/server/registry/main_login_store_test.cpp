#include "registry/main_login_store.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/accounts/access_rules.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/offline_messages.h"
#include "persistence/accounts/passwords.h"
#include "persistence/change_observers.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix::registry {
namespace {

using persistence::Connection;

AccountId account_id(std::uint8_t n) {
  AccountId id{};
  id[15] = n;
  return id;
}

// The handle of a new, empty database file (connections after the start
// never create one).
persistence::MainDatabase created_main_database(const std::filesystem::path& path) {
  EXPECT_TRUE(persistence::open_main_database_file(path, persistence::MissingDatabase::Create));
  return persistence::make_main_database(path);
}

struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<persistence::MainConnectionPool> pool =
      std::make_shared<persistence::MainConnectionPool>(created_main_database(dir.path() / "main.sqlite"), 4);
  MainLoginStore store{pool};

  Fixture() {
    auto connection = pool->acquire().value();
    EXPECT_TRUE(persistence::run_main_migrations(*connection).has_value());
  }

  void exec(const std::string& sql, const AccountId& id, std::vector<std::string> texts = {}) {
    auto connection = pool->acquire().value();
    auto statement = connection->prepare(sql);
    ASSERT_TRUE(statement) << statement.error().description();
    ASSERT_TRUE(statement->bind_blob(1, id));
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(statement->bind_text(static_cast<int>(i + 2), texts[i]));
    auto ran = statement->run();
    ASSERT_TRUE(ran) << ran.error().description();
  }

  void add_account(const AccountId& id, const std::string& name, int level, const std::string& password,
                   std::int64_t state_bits = 0, bool present = true) {
    auto hash = persistence::hash_password(password).value();
    exec("INSERT INTO users (id, username, username_key, username_key_version, password_hash, password_kind, level, "
         "enabled, created_at, updated_at, created_by) VALUES (?1, ?2, ?3, 1, ?4, 'normal', " +
             std::to_string(level) + ", 1, 0, 0, 'test')",
         id, {name, name_key(name), hash});
    exec("INSERT INTO registration_presence (user_id, present) VALUES (?1, " + std::string(present ? "1" : "0") + ")",
         id);
    exec("INSERT INTO user_state (user_id, generic_wallop_preference) VALUES (?1, 'hidden')", id);
    exec("INSERT INTO user_link_sync (user_id, state_bits, created, created_by, last_set_by) VALUES (?1, " +
             std::to_string(state_bits) + ", 0, 'test', 'test')",
         id);
    // A registration seals the password with the application secret, so a
    // registered account implies one.
    EXPECT_TRUE(persistence::get_application_cipher(pool->database()).has_value());
  }

  void add_ban(std::uint8_t n, const char* name, const char* address, std::int64_t expires_at) {
    auto id = account_id(n);
    exec("INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, reason) VALUES (?1, ?2, ?3, "
         "'2024-01-01T00:00:00.000Z', 'flooding')",
         id, {name, address});
    exec("INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at) VALUES (?1, 'op', 100, " +
             std::to_string(expires_at) + ")",
         id);
  }
};

TEST(MainLoginStore, FindsRegisteredAccountsByKeyOnly) {
  Fixture f;
  f.add_account(account_id(1), "Alice", 2, "pw", 0x4008);
  f.add_account(account_id(2), "Gone", 1, "pw", 0, false);
  f.add_account(account_id(3), "Carl", 1, "pw");
  f.exec("UPDATE user_link_sync SET downloads = 3, uploads = 5 WHERE user_id = ?1", account_id(1));
  f.exec("DELETE FROM user_state WHERE user_id = ?1", account_id(3));
  // The account read alone, and the login's read of the account with the
  // rules, bans and mailbox, answer alike.
  using Read = std::function<std::optional<StoredAccount>(std::string_view)>;
  const Read reads[] = {
      [&](std::string_view key) { return f.store.find_registered_user_by_key(key).value(); },
      [&](std::string_view key) {
        return f.store.find_account_access_rules_and_bans(key, key, "192.0.2.1", key).value().account;
      }};
  for (const auto& read : reads) {
    auto alice = read("alice");
    ASSERT_TRUE(alice.has_value());
    EXPECT_EQ(alice->id, account_id(1));
    EXPECT_EQ(alice->username, "Alice");
    EXPECT_EQ(alice->level, 2u);
    EXPECT_EQ(alice->state_bits, 0x4008u);
    EXPECT_TRUE(alice->wallop_hidden);
    EXPECT_EQ(alice->downloads, 3u);
    EXPECT_EQ(alice->uploads, 5u);
    auto carl = read("carl");
    ASSERT_TRUE(carl.has_value());
    EXPECT_FALSE(carl->wallop_hidden);
    EXPECT_EQ(carl->downloads, 0u);
    EXPECT_FALSE(read("gone").has_value());
    EXPECT_FALSE(read("Alice").has_value());  // keys are exact
  }
  EXPECT_TRUE(f.store.is_account_enabled(account_id(1)).value());
  EXPECT_FALSE(f.store.is_account_enabled(account_id(2)).value());
  EXPECT_FALSE(f.store.is_friend_account(account_id(1)).value());
  f.exec("INSERT INTO friend_accounts (account_id) VALUES (?1)", account_id(1));
  EXPECT_TRUE(f.store.is_friend_account(account_id(1)).value());
}

TEST(MainLoginStore, PasswordsVerifyOrMismatch) {
  Fixture f;
  f.add_account(account_id(1), "bob", 1, "right");
  EXPECT_EQ(f.store.verify_login_password(account_id(1), "right").value(), LoginPasswordAnswer::Verified);
  EXPECT_EQ(f.store.verify_login_password(account_id(1), "wrong").value(), LoginPasswordAnswer::Mismatch);
  EXPECT_EQ(f.store.verify_login_password(account_id(9), "right").value(), LoginPasswordAnswer::Mismatch);
}

TEST(MainLoginStore, BansMatchByNameOrAddressUntilTheyExpire) {
  Fixture f;
  f.add_ban(1, "spammer*", "*", 0);
  f.add_ban(2, "*", "198.51.100.*", 1000);
  struct Case {
    const char* name;
    const char* address;
    std::uint64_t now;
    int expected;  // ban number, 0 for none
  };
  const Case cases[] = {
      {"SpammerX", "192.0.2.1", 5000, 1},  {"carol", "198.51.100.4", 999, 2}, {"carol", "198.51.100.4", 1000, 2},
      {"carol", "198.51.100.4", 1001, 0},  {"carol", "192.0.2.1", 10, 0},
  };
  for (const auto& c : cases) {
    auto ban = f.store.find_matching_ban(c.name, c.address, c.now).value();
    EXPECT_EQ(ban.has_value() ? ban->id[15] : 0, c.expected) << c.name << " " << c.address << " " << c.now;
  }
  auto found = f.store.find_matching_ban("carol", "198.51.100.4", 10).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->reason, "flooding");
  EXPECT_EQ(found->admin, "op");
}

// The check's combined read answers exactly what the two separate reads
// answer, and its snapshot ends with it: a ban another connection writes
// afterwards is seen by the next read, and the pooled connection is handed
// back outside any transaction.
TEST(MainLoginStore, TheAccountAndBanReadTogetherMatchTheSeparateReads) {
  Fixture f;
  f.add_account(account_id(1), "Alice", 2, "pw");
  f.add_ban(1, "spammer*", "*", 0);
  f.add_ban(2, "*", "198.51.100.*", 1000);
  struct Case {
    const char* key;
    const char* name;
    const char* address;
    std::uint64_t now;
  };
  const Case cases[] = {{"alice", "Alice", "192.0.2.1", 10},       {"alice", "Alice", "198.51.100.4", 10},
                        {"spammerx", "SpammerX", "192.0.2.1", 10}, {"carol", "carol", "198.51.100.4", 1001},
                        {"carol", "carol", "198.51.100.4", 999}};
  for (const auto& c : cases) {
    auto both = f.store.find_account_and_ban(c.key, c.name, c.address, c.now);
    ASSERT_TRUE(both.has_value()) << c.key;
    auto account = f.store.find_registered_user_by_key(c.key).value();
    auto ban = f.store.find_matching_ban(c.name, c.address, c.now).value();
    ASSERT_EQ(both->account.has_value(), account.has_value()) << c.key;
    if (account) {
      EXPECT_EQ(both->account->id, account->id);
    }
    ASSERT_TRUE(both->ban.has_value());
    ASSERT_EQ(both->ban->has_value(), ban.has_value()) << c.name << " " << c.address;
    if (ban) {
      EXPECT_EQ((*both->ban)->id, ban->id);
    }
  }

  auto first = f.store.find_account_and_ban("dave", "dave", "203.0.113.9", 10).value();
  EXPECT_FALSE(first.ban->has_value());
  {
    auto other = persistence::open_main_database(persistence::make_main_database(f.dir.path() / "main.sqlite"));
    ASSERT_TRUE(other.has_value());
    auto added = other->execute_batch(
        "INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, reason) VALUES "
        "(x'00000000000000000000000000000003', '', '203.0.113.*', '2024-01-01T00:00:00.000Z', 'later')");
    ASSERT_TRUE(added.has_value()) << added.error().description();
  }
  auto again = f.store.find_account_and_ban("dave", "dave", "203.0.113.9", 10).value();
  ASSERT_TRUE(again.ban->has_value());
  EXPECT_EQ((*again.ban)->reason, "later");
  auto lease = f.pool->acquire().value();
  EXPECT_FALSE(lease->in_transaction());
}

// The account lookup with the access rules: the same answers as the separate
// reads, the rules in id order; a rule another connection writes or disables
// is seen by the next read (nothing is remembered across calls); a rules read
// that fails leaves the account answer standing; the lease ends outside any
// transaction.
TEST(MainLoginStore, TheAccountAndAccessRulesReadTogetherFollowOtherConnections) {
  Fixture f;
  f.add_account(account_id(1), "Alice", 2, "pw");
  persistence::AccessRuleStore rules{
      std::make_shared<const persistence::MainDatabase>(persistence::make_main_database(f.dir.path() / "main.sqlite"))};
  ASSERT_TRUE(persistence::insert_access_rule(rules, "192.0.2.0/24", persistence::AccessRuleAction::DenyAlways, true));
  ASSERT_TRUE(persistence::insert_access_rule(rules, "198.51.100.7", persistence::AccessRuleAction::ClearConsent, true));
  EXPECT_TRUE(f.store.reads_access_rules_of(f.pool->database()));
  EXPECT_TRUE(f.store.reads_access_rules_of(*rules.database));
  auto elsewhere = persistence::make_main_database(f.dir.path() / "other.sqlite");
  EXPECT_FALSE(f.store.reads_access_rules_of(elsewhere));

  for (const char* key : {"alice", "nobody"}) {
    auto both = f.store.find_account_access_rules_and_bans(key, key, "192.0.2.1", std::nullopt);
    ASSERT_TRUE(both.has_value()) << key;
    auto account = f.store.find_registered_user_by_key(key).value();
    ASSERT_EQ(both->account.has_value(), account.has_value()) << key;
    if (account) {
      EXPECT_EQ(both->account->id, account->id);
    }
    ASSERT_TRUE(both->rules.has_value()) << key;
    EXPECT_EQ(*both->rules, persistence::list_access_rules(rules).value()) << key;
    ASSERT_EQ(both->rules->size(), 2u);
    EXPECT_LT((*both->rules)[0].id, (*both->rules)[1].id);
  }

  auto other = persistence::open_main_database(persistence::make_main_database(f.dir.path() / "main.sqlite"));
  ASSERT_TRUE(other.has_value());
  auto first_id = f.store.find_account_access_rules_and_bans("alice", "Alice", "192.0.2.1", std::nullopt)
                      .value()
                      .rules->front()
                      .id;
  auto changed = other->execute_batch("UPDATE access_control_rules SET enabled = 0 WHERE id = " +
                                      std::to_string(first_id) +
                                      "; INSERT INTO access_control_rules (value, kind, action, enabled) VALUES "
                                      "('203.0.113.9', 'ipv4', 'deny-bad-auth', 1)");
  ASSERT_TRUE(changed.has_value()) << changed.error().description();
  auto again = f.store.find_account_access_rules_and_bans("alice", "Alice", "192.0.2.1", std::nullopt).value();
  ASSERT_TRUE(again.rules.has_value());
  ASSERT_EQ(again.rules->size(), 3u);
  EXPECT_FALSE(again.rules->front().enabled);
  EXPECT_EQ(again.rules->back().value, "203.0.113.9");

  auto unreadable = other->execute_batch("PRAGMA ignore_check_constraints = 1; UPDATE access_control_rules SET action = 'no-such-action' WHERE id = " +
                                         std::to_string(first_id));
  ASSERT_TRUE(unreadable.has_value()) << unreadable.error().description();
  auto failed = f.store.find_account_access_rules_and_bans("alice", "Alice", "192.0.2.1", std::nullopt);
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(failed->account.has_value());
  EXPECT_EQ(failed->account->username, "Alice");
  EXPECT_FALSE(failed->rules.has_value());
  auto lease = f.pool->acquire().value();
  EXPECT_FALSE(lease->in_transaction());
}

// The bans read once with the account and the rules (for a name without an
// account) answer, at every later second, what the ban read of that second
// answers: the expiry is judged when the check asks, not when the rows were
// read; a matching row that cannot be read fails only a check that reaches it
// unexpired.
TEST(MainLoginStore, BansReadWithTheAccountAnswerAsTheBanReadOfTheChecksSecond) {
  Fixture f;
  f.add_account(account_id(1), "Alice", 2, "pw");
  f.add_ban(1, "*", "198.51.100.*", 50);
  f.add_ban(2, "carol", "", 100);
  f.add_ban(3, "", "198.51.100.4", 0);
  f.add_ban(4, "dave", "203.0.113.*", 0);
  struct Query {
    const char* key;
    const char* name;
    const char* address;
  };
  const Query queries[] = {{"carol", "carol", "198.51.100.4"}, {"carol", "carol", "192.0.2.1"},
                           {"alice", "Alice", "192.0.2.1"}};
  const std::uint64_t seconds[] = {10, 50, 51, 100, 101, 5000};
  for (const auto& q : queries) {
    auto read = f.store.find_account_access_rules_and_bans(q.key, q.name, q.address, std::nullopt);
    ASSERT_TRUE(read.has_value()) << q.name;
    if (std::string_view(q.key) == "alice") {
      // A registered login reads its ban in its own check.
      EXPECT_TRUE(read->account.has_value());
      EXPECT_FALSE(read->bans.has_value());
      continue;
    }
    EXPECT_FALSE(read->account.has_value());
    ASSERT_TRUE(read->bans.has_value() && read->bans->has_value()) << q.name;
    for (std::uint64_t now : seconds) {
      auto preread = (*read->bans)->first_unexpired(now);
      auto separate = f.store.find_matching_ban(q.name, q.address, now);
      ASSERT_TRUE(preread.has_value() && separate.has_value()) << q.name << " " << now;
      ASSERT_EQ(preread->has_value(), separate->has_value()) << q.name << " " << q.address << " " << now;
      if (*separate) {
        EXPECT_EQ((*preread)->id, (*separate)->id) << q.name << " " << now;
        EXPECT_EQ((*preread)->expires_at, (*separate)->expires_at);
        EXPECT_EQ((*preread)->reason, "flooding");
      }
    }
  }

  // A matching row whose id cannot be read, expiring at 60.
  f.exec("INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, reason) VALUES (?1, 'erin', '', "
         "'2024-01-01T00:00:00.000Z', 'broken')",
         AccountId{});
  f.exec("UPDATE ban_entries SET id = x'0102' WHERE id = ?1", AccountId{});
  f.exec("INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at) SELECT x'0102', 'op', 100, 60 WHERE ?1 "
         "IS NOT NULL",
         AccountId{});
  auto broken = f.store.find_account_access_rules_and_bans("erin", "erin", "192.0.2.1", std::nullopt).value();
  ASSERT_TRUE(broken.bans->has_value());
  for (std::uint64_t now : {10u, 61u}) {
    auto preread = (*broken.bans)->first_unexpired(now);
    auto separate = f.store.find_matching_ban("erin", "192.0.2.1", now);
    EXPECT_EQ(preread.has_value(), separate.has_value()) << now;
    EXPECT_EQ(preread.has_value(), now > 60) << now;
  }
  auto lease = f.pool->acquire().value();
  EXPECT_FALSE(lease->in_transaction());
}

// Asked for a mailbox, the same snapshot answers that name's unread
// messages, newest first, whatever the case of the name; not asked, none.
TEST(MainLoginStore, TheMailboxIsReadWithTheAccountWhenAskedFor) {
  Fixture f;
  const persistence::OfflineMessageStore messages{std::make_shared<const persistence::MainDatabase>(f.pool->database())};
  ASSERT_EQ(persistence::store_offline_message(messages, "rita", "amy", "2026/01/01", "10:00:00", "old", 100), true);
  ASSERT_EQ(persistence::store_offline_message(messages, "rita", "bo", "2026/01/02", "10:00:00", "one", 100), true);
  ASSERT_EQ(persistence::store_offline_message(messages, "rita", "cy", "2026/01/03", "10:00:00", "two", 100), true);
  ASSERT_EQ(persistence::store_offline_message(messages, "sam", "cy", "2026/01/03", "10:00:00", "not hers", 100), true);
  auto all = persistence::list_offline_messages(messages, "rita", false).value();
  ASSERT_EQ(all.size(), 3u);
  ASSERT_TRUE(persistence::mark_offline_message_read(messages, {all.back().id}));

  auto read = f.store.find_account_access_rules_and_bans("rita", "Rita", "192.0.2.1", "Rita").value();
  ASSERT_TRUE(read.unread_messages.has_value());
  std::vector<std::string> bodies;
  for (const auto& message : *read.unread_messages) bodies.push_back(message.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"two", "one"}));
  EXPECT_FALSE(f.store.find_account_access_rules_and_bans("rita", "Rita", "192.0.2.1", std::nullopt)
                   .value()
                   .unread_messages.has_value());
  auto lease = f.pool->acquire().value();
  EXPECT_FALSE(lease->in_transaction());
}

// A part of the login's read that fails fails only itself: with the mailbox
// gone, the account, the rules and the bans of the same read still answer.
TEST(MainLoginStore, AMailboxThatCannotBeReadFailsOnlyTheMailbox) {
  Fixture f;
  f.add_account(account_id(1), "Alice", 2, "pw");
  f.add_ban(1, "carol", "", 0);
  persistence::AccessRuleStore rules{std::make_shared<const persistence::MainDatabase>(f.pool->database())};
  ASSERT_TRUE(persistence::insert_access_rule(rules, "192.0.2.0/24", persistence::AccessRuleAction::DenyAlways, true));
  auto other = persistence::open_main_database(persistence::make_main_database(f.dir.path() / "main.sqlite"));
  ASSERT_TRUE(other.has_value());
  auto dropped = other->execute_batch("DROP TABLE msgserv_messages");
  ASSERT_TRUE(dropped.has_value()) << dropped.error().description();

  for (std::string_view key : {"alice", "carol"}) {
    auto read = f.store.find_account_access_rules_and_bans(key, key, "192.0.2.1", key);
    ASSERT_TRUE(read.has_value()) << key;
    EXPECT_EQ(read->account.has_value(), key == "alice") << key;
    ASSERT_TRUE(read->rules.has_value()) << key;
    EXPECT_EQ(read->rules->size(), 1u) << key;
    EXPECT_FALSE(read->unread_messages.has_value()) << key;
    if (key == "carol") {
      ASSERT_TRUE(read->bans.has_value() && read->bans->has_value());
      auto ban = (*read->bans)->first_unexpired(10);
      ASSERT_TRUE(ban.has_value() && ban->has_value());
      EXPECT_EQ((*ban)->user_pattern, "carol");
    }
  }
  auto lease = f.pool->acquire().value();
  EXPECT_FALSE(lease->in_transaction());
}

// The login check's account-and-ban read answered from reads already made:
// the same login gets the preread account and ban (a ban written since is
// not read again), another login goes to the store; a failed ban read fails
// only the ban.
TEST(MainLoginStore, APrereadStoreAnswersOnlyItsOwnLogin) {
  Fixture f;
  f.add_ban(1, "", "198.51.100.*", 0);
  auto inner = std::make_shared<MainLoginStore>(f.pool);
  auto read = f.store.find_account_access_rules_and_bans("carol", "carol", "192.0.2.1", std::nullopt).value();
  PrereadLoginStore preread(inner, "carol", "carol", "192.0.2.1", read.account, std::move(*read.bans));
  f.add_ban(2, "carol", "", 0);

  auto own = preread.find_account_and_ban("carol", "carol", "192.0.2.1", 10);
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own->account.has_value());
  ASSERT_TRUE(own->ban.has_value());
  EXPECT_FALSE(own->ban->has_value());
  auto other = preread.find_account_and_ban("carol", "carol", "198.51.100.4", 10);
  ASSERT_TRUE(other.has_value() && other->ban.has_value() && other->ban->has_value());
  EXPECT_EQ((*other->ban)->id, account_id(1));
  auto renamed = preread.find_account_and_ban("carol2", "carol2", "192.0.2.1", 10);
  ASSERT_TRUE(renamed.has_value() && renamed->ban.has_value());
  EXPECT_FALSE(renamed->ban->has_value());
  EXPECT_TRUE(preread.find_matching_ban("carol", "192.0.2.1", 10).value().has_value());

  StoredAccount account;
  account.username = "Carol";
  PrereadLoginStore failed(inner, "carol", "carol", "192.0.2.1", account,
                           std::unexpected(StoreFailure{"ban read failed"}));
  auto answer = failed.find_account_and_ban("carol", "carol", "192.0.2.1", 10);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->account.has_value());
  EXPECT_EQ(answer->account->username, "Carol");
  EXPECT_FALSE(answer->ban.has_value());
}

TEST(MainLoginStore, APendingReissueIsConsumedOrExpires) {
  Fixture f;
  f.add_account(account_id(1), "dave", 1, "old");
  auto temporary = persistence::hash_password("temp").value();
  f.exec("INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, expires_at, issued_by) VALUES "
         "(?1, ?2, 100, 1000, 'admin')",
         account_id(1), {temporary});
  EXPECT_EQ(f.store.complete_password_reissue(account_id(1), "old", 500).value(), ReissueAnswer::NotTemporary);
  EXPECT_EQ(f.store.complete_password_reissue(account_id(1), "temp", 500).value(), ReissueAnswer::Consumed);
  EXPECT_EQ(f.store.verify_login_password(account_id(1), "temp").value(), LoginPasswordAnswer::Verified);
  EXPECT_EQ(f.store.complete_password_reissue(account_id(1), "temp", 500).value(), ReissueAnswer::NonePending);

  f.exec("INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, expires_at, issued_by) VALUES "
         "(?1, ?2, 100, 1000, 'admin')",
         account_id(1), {temporary});
  EXPECT_EQ(f.store.complete_password_reissue(account_id(1), "temp", 1000).value(), ReissueAnswer::Expired);
  EXPECT_EQ(f.store.complete_password_reissue(account_id(1), "temp", 1000).value(), ReissueAnswer::NonePending);
}

// A reissue consumed at login is an account write like any other: it takes
// the revision clock, stores the new password as the link credential and
// tells the account observers, so the links hear of the new password.
TEST(MainLoginStore, AConsumedReissueIsAnAccountChangeTheLinksHear) {
  Fixture f;
  f.add_account(account_id(1), "dave", 1, "old");
  std::vector<persistence::AccountChange> heard;
  persistence::change_observers(f.pool->database())
      ->observe_accounts([&](const persistence::AccountChange& change) { heard.push_back(change); });
  auto temporary = persistence::hash_password("temp").value();
  f.exec("INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, expires_at, issued_by) VALUES "
         "(?1, ?2, 100, 1000, 'admin')",
         account_id(1), {temporary});
  auto& clock = f.pool->database().auth_revision_clock->value;
  const std::uint64_t before = clock.load();
  EXPECT_EQ(f.store.complete_password_reissue(account_id(1), "old", 500).value(), ReissueAnswer::NotTemporary);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(f.store.complete_password_reissue(account_id(1), "temp", 500).value(), ReissueAnswer::Consumed);
  EXPECT_GE(clock.load(), before + 2);
  ASSERT_EQ(heard.size(), 1u);
  const auto* id = std::get_if<std::vector<std::uint8_t>>(&heard[0].account);
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(std::ranges::equal(*id, account_id(1)));

  auto connection = f.pool->acquire().value();
  auto row = connection->prepare(
      "SELECT last_set_by, credential_encoding, length(password_ciphertext) > 0 FROM user_link_sync WHERE user_id = ?1");
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->bind_blob(1, account_id(1)));
  ASSERT_TRUE(row->step().value());
  EXPECT_EQ(row->column_text(0).value(), "password-reissue");
  EXPECT_EQ(row->column_text(1).value(), "raw");
  EXPECT_EQ(row->column_int64(2).value(), 1);
  auto sealed = connection->prepare("SELECT password_ciphertext FROM user_link_sync WHERE user_id = ?1");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sealed->bind_blob(1, account_id(1)));
  ASSERT_TRUE(sealed->step().value());
  auto cipher = persistence::get_application_cipher(f.pool->database()).value();
  auto plain = persistence::decrypt_with_application_secret(cipher, sealed->column_blob(0).value()).value();
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "temp");  // raw: the password itself

  clock = before + 101;  // odd and held by nobody: the guard refuses, nothing is consumed
  f.exec("INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, expires_at, issued_by) VALUES "
         "(?1, ?2, 100, 1000, 'admin')",
         account_id(1), {temporary});
  EXPECT_FALSE(f.store.complete_password_reissue(account_id(1), "temp", 500).has_value());
  EXPECT_EQ(heard.size(), 1u);
}

TEST(MainLoginStore, TransferTotalsAndTheCloakBit) {
  Fixture f;
  f.add_account(account_id(1), "erin", 2, "pw", 0x4001);
  ASSERT_TRUE(f.store.store_user_transfer_counts(account_id(1), 7, 9).has_value());
  ASSERT_TRUE(f.store.update_user_state_bits(account_id(1), true).has_value());
  auto found = f.store.find_registered_user_by_key("erin").value();
  ASSERT_TRUE(found.has_value());
  StoredAccount erin = *found;
  EXPECT_EQ(erin.downloads, 7u);
  EXPECT_EQ(erin.uploads, 9u);
  EXPECT_EQ(erin.state_bits, 0x4009u);
  ASSERT_TRUE(f.store.update_user_state_bits(account_id(1), false).has_value());
  EXPECT_EQ(f.store.find_registered_user_by_key("erin").value()->state_bits, 0x4001u);
  EXPECT_FALSE(f.store.store_user_transfer_counts(account_id(5), 1, 1).has_value());
  EXPECT_FALSE(f.store.store_user_transfer_counts(account_id(1), ~0ULL, 1).has_value());
}

}  // namespace
}  // namespace brellix::registry

namespace brellix::registry {
namespace {

// The session-end cloak write is an account write: it takes the
// authentication revision clock, and a clock that cannot be taken stores
// nothing.
TEST(MainLoginStore, TheCloakBitIsWrittenUnderTheRevisionGuard) {
  Fixture f;
  f.add_account(account_id(1), "erin", 2, "pw", 0x4001);
  auto& clock = f.pool->database().auth_revision_clock->value;
  const std::uint64_t before = clock.load();
  ASSERT_TRUE(f.store.update_user_state_bits(account_id(1), true).has_value());
  EXPECT_EQ(clock.load(), before + 2);
  EXPECT_EQ(f.store.find_registered_user_by_key("erin").value()->state_bits, 0x4009u);

  clock = before + 3;  // held by nobody yet odd: the guard refuses
  EXPECT_FALSE(f.store.update_user_state_bits(account_id(1), false).has_value());
  EXPECT_EQ(f.store.find_registered_user_by_key("erin").value()->state_bits, 0x4009u);
}

TEST(MainLoginStore, ExpiredBansAreDeletedAndAnswered) {
  Fixture f;
  f.add_ban(1, "old", "*", 100);
  f.add_ban(2, "forever", "*", 0);
  f.add_ban(3, "later", "*", 5000);
  auto removed = f.store.delete_expired_bans(1000).value();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].id[15], 1);
  EXPECT_EQ(removed[0].reason, "flooding");
  EXPECT_TRUE(f.store.delete_expired_bans(1000).value().empty());
  EXPECT_TRUE(f.store.find_matching_ban("forever", "192.0.2.1", 1000).value().has_value());
}

}  // namespace
}  // namespace brellix::registry
